// Where packet files may be written and read: never inside the data
// directory or the web directory, and never the open database file or its
// -wal, -shm or -journal file, so a packet can neither overwrite nor leak
// the server's own files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::db::sync {

struct PacketPathRules {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> web_dir;
  std::filesystem::path db_file;
};

inline constexpr std::string_view kPacketPathRefused = "Sync packet path is not allowed";

// The path to use for `path`: its folder's real path (links followed; for
// folders that do not exist yet, the nearest existing one resolved and the
// rest appended) and its own name, so that a caller can still tell a link
// there. "Sync packet path is not allowed" (forbidden) when what it names,
// links followed to the end, lies where `rules` refuse.
Result<std::filesystem::path> checked_packet_path(const PacketPathRules& rules, const std::string& path);

// A packet is written only as a regular file: "Sync packet path is not
// allowed" (forbidden) when `path` names something else (a device, a pipe,
// a socket, a folder) or a link, whatever it points to. A path naming
// nothing yet is fine. `path` comes from checked_packet_path.
Status check_packet_target(const std::filesystem::path& path);

// Writes a packet file: after check_packet_target and before anything else,
// the folders it needs, then the text to a temporary file beside `path`
// renamed over it (never a partial packet under its name). Temporary files
// of this same target that an earlier export cut off by a kill left
// (".<name>.tmpXXXXXX", a minute old or more) go first; nothing else beside
// it is touched. `path` comes from checked_packet_path.
Status write_packet_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tavrin::db::sync

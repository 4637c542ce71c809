// Attachment files by content hash: which of a peer's hashes this server
// has rows for but no file, the bytes of one file as a payload, and a
// payload stored as the file of its row. Rows travel in packets; files
// follow here, only for rows already present and only when the bytes hash
// to the requested value. Assets whose import source is "url" or "local"
// are never transferred.
//
// Each operation takes the connection lock itself, only while it looks
// rows up: files are read, hashed and written without it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"

namespace tavrin::db {
class DatabaseHandle;
}

namespace tavrin::db::sync {

struct SyncAssetPayload {
  std::string sha256;
  std::string bytes_base64;
};
const jsonr::RecordShape<SyncAssetPayload>& record_shape(const SyncAssetPayload*);
Result<SyncAssetPayload> parse_sync_asset_payload_value(const json& value);

// The hashes (trimmed, blanks skipped) whose asset row exists here, is
// transferable and has no file; sorted, each once.
Result<std::vector<std::string>> list_missing_asset_hashes(DatabaseHandle& handle,
                                                           const std::vector<std::string>& hashes);
// "Missing asset hash", "Asset hash not found: <h>", "URL and local-path
// assets are not transferred by asset sync", "Asset file is missing",
// "Asset hash mismatch: expected <h>, got <actual>".
Result<SyncAssetPayload> export_asset_by_hash(DatabaseHandle& handle, std::string_view sha256);
// True when the file was written, false when nothing needed writing (not
// transferable, or a file is already there: never replaced). "Missing asset
// hash", "Asset metadata not found for hash: <h>", the base64 decoder's
// texts, "Asset hash mismatch: ...", "Unsafe attachment path in bootstrap
// archive". The bytes go to a temporary file beside the destination and
// are renamed into place, so a failure leaves no partial file.
Result<bool> import_asset_by_hash(DatabaseHandle& handle, const SyncAssetPayload& payload);

// The destination of an attachment written on a peer's word:
// join_safe_relative_path, and the path must begin with the segment
// "assets", name a file below it, and its existing folders must resolve
// inside <data>/assets (no link leads out of it); kUnsafeAttachmentPath
// otherwise. The check alone writes nothing; the full form then creates the
// missing folders and checks the whole way again.
Result<std::filesystem::path> check_attachment_destination(const std::filesystem::path& data_dir,
                                                           std::string_view relative);
Result<std::filesystem::path> safe_attachment_destination(const std::filesystem::path& data_dir,
                                                          std::string_view relative);

}  // namespace tavrin::db::sync

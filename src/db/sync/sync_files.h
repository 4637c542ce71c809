// File helpers that the bootstrap archive, its import, the attachment
// transfer and the bootstrap download share: content digests as 64
// lower-case hexadecimal characters (compared everywhere as exact text), the
// join of a folder and a relative path taken from outside input, and the
// atomic placement of a file copied into a folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/status.h"

namespace tavrin::db::sync {

inline constexpr std::string_view kUnsafeAttachmentPath = "Unsafe attachment path in bootstrap archive";

// A failed filesystem call as an error with the system's text.
inline Status file_system_error(const std::error_code& ec) { return Status::internal(ec.message()); }

// SHA-256 of the whole file, read in pieces of 65,536 bytes (constant
// memory), as 64 lower-case hex digits; the system's text when it cannot be
// opened or read.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// `base` joined with `relative`, whose segments are split at "/" and "\"
// alike (a "\" becomes "/"). Refused with kUnsafeAttachmentPath when it
// begins with a separator or with a drive prefix (a letter and ":"), or
// has a ".." segment. "." and empty segments change nothing; the empty
// text gives `base` itself. Looks at the text only, not at the disk.
Result<std::filesystem::path> join_safe_relative_path(const std::filesystem::path& base, std::string_view relative);

// Whether `name` is that of the temporary copy the bootstrap import makes
// beside an attachment file it places: "bootstrap-", the snapshot id,
// ".tmp".
bool is_bootstrap_copy_temp_name(std::string_view name);

// Copies `source` into `temp` (created exclusively, mode 0600, never through
// a link; a file of that name left by an earlier attempt is removed first),
// flushes it and returns its digest; on failure the temporary file is gone.
// The caller renames it into place once the digest is checked.
Result<std::string> copy_to_temp_file(const std::filesystem::path& source, const std::filesystem::path& temp);

}  // namespace tavrin::db::sync

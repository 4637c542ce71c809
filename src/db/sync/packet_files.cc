// The packet file path check.
#include "db/sync/packet_files.h"

#include <system_error>

#include "platform/files.h"

namespace tavrin::db::sync {

namespace {

namespace fs = std::filesystem;

// Resolved as far as it exists; a failure leaves the path absolute and
// lexically normal, which compares the same way.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) return fs::absolute(p, ec).lexically_normal();
  return out;
}

// The folder resolved, the name kept; a path that ends in a separator
// names its last folder.
fs::path place_of(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec).lexically_normal();
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  if (!abs.has_filename()) return abs;  // the root
  return resolved(abs.parent_path()) / abs.filename();
}

bool within(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // a trailing separator
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

// The temporary file is "." + the target's name + ".tmp" + six letters or
// digits, beside the target.
platform::ReplaceOptions packet_replace_options() { return {.temp_prefix = "", .what = "sync packet"}; }

}  // namespace

Status check_packet_target(const std::filesystem::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  // Nothing there yet, or a folder above it missing: the writing says which.
  if (ec || st.type() == fs::file_type::not_found) return Status();
  // Renamed over, a device or a pipe would be replaced by the packet; a
  // link, the file it names would not be written at all.
  if (st.type() != fs::file_type::regular) return Status::forbidden(std::string(kPacketPathRefused));
  return Status();
}

Status write_packet_file(const std::filesystem::path& path, std::string_view text) {
  TAVRIN_RETURN_IF_ERROR(check_packet_target(path));
  if (path.has_parent_path()) TAVRIN_RETURN_IF_ERROR(platform::create_private_dirs(path.parent_path()));
  const platform::ReplaceOptions options = packet_replace_options();
  (void)platform::remove_stale_replacement_files(path, options, platform::kStaleTemporaryFileAge);
  return platform::replace_file_atomically(path, text, options);
}

Result<std::filesystem::path> checked_packet_path(const PacketPathRules& rules, const std::string& path) {
  const fs::path place = place_of(path);
  const fs::path target = resolved(place);
  const Status refused = Status::forbidden(std::string(kPacketPathRefused));
  if (within(target, resolved(rules.data_dir))) return refused;
  if (rules.web_dir && within(target, resolved(*rules.web_dir))) return refused;
  const fs::path db = resolved(rules.db_file);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (target == fs::path(db.string() + suffix)) return refused;
  }
  return place;
}

}  // namespace tavrin::db::sync

// The packet file path check.
#include "db/sync/packet_files.h"

#include <system_error>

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

bool within(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // a trailing separator
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> checked_packet_path(const PacketPathRules& rules, const std::string& path) {
  const fs::path target = resolved(path);
  const Status refused = Status::forbidden(std::string(kPacketPathRefused));
  if (within(target, resolved(rules.data_dir))) return refused;
  if (rules.web_dir && within(target, resolved(*rules.web_dir))) return refused;
  const fs::path db = resolved(rules.db_file);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (target == fs::path(db.string() + suffix)) return refused;
  }
  return target;
}

}  // namespace tavrin::db::sync

// The sweep of the bootstrap staging folder.
#include "db/sync/bootstrap_staging.h"

#include <system_error>

#include "platform/files.h"

namespace tavrin::db::sync {

size_t remove_bootstrap_staging(const std::filesystem::path& data_dir, std::optional<std::string_view> keep) {
  namespace fs = std::filesystem;
  const auto folder = platform::anchored_folder(data_dir, kBootstrapStagingFolder);
  if (!folder) return 0;
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (keep && entry.path().filename() == *keep) continue;
    // Only the folders a bootstrap makes here; remove_all takes links
    // inside away as links, never what they point to.
    std::error_code entry_ec;
    if (!fs::is_directory(fs::symlink_status(entry.path(), entry_ec))) continue;
    // A folder that cannot be removed only takes space.
    if (fs::remove_all(entry.path(), entry_ec) > 0 && !entry_ec) ++removed;
  }
  return removed;
}

}  // namespace tavrin::db::sync

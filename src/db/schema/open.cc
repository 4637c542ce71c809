// Opening the shared database at start-up, and the sweep of what
// interrupted work left in the data directory.
#include "db/schema/open.h"

#include <string_view>
#include <system_error>

#include "db/assets/assets.h"
#include "db/schema/installer.h"
#include "db/sync/bootstrap_archive.h"
#include "db/sync/bootstrap_staging.h"
#include "db/sync/devices.h"
#include "db/sync/sync_files.h"
#include "db/wal_keeper.h"
#include "platform/files.h"

namespace tavrin::db::schema {

namespace {

namespace fs = std::filesystem;

// Attachment files are written by atomic replacement (imports, transfer by
// hash) and by the bootstrap import's copies.
bool is_attachment_temp(std::string_view name) {
  return platform::is_replacement_temp_name(name, "") || sync::is_bootstrap_copy_temp_name(name);
}

// In every folder of the assets tree, the links in it not followed.
size_t remove_attachment_temps(const fs::path& data_dir) {
  const auto assets = platform::anchored_folder(data_dir, assets::kAssetsFolder);
  if (!assets) return 0;
  const auto match = [](std::string_view name) { return is_attachment_temp(name); };
  size_t removed = platform::remove_stale_files(*assets, match, platform::kStaleTemporaryFileAge);
  std::error_code ec;
  fs::recursive_directory_iterator it(*assets, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!fs::is_directory(it->symlink_status(entry_ec))) continue;
    removed += platform::remove_stale_files(it->path(), match, platform::kStaleTemporaryFileAge);
  }
  return removed;
}

}  // namespace

Result<std::shared_ptr<DatabaseHandle>> open_database(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& db_file) {
  // A failure shows when the file opens.
  (void)platform::create_private_dirs(data_dir);

  auto conn = open_group_commit_connection(db_file);
  if (!conn.ok()) return conn.status();
  auto handle = std::make_shared<DatabaseHandle>(data_dir, db_file, std::move(*conn));
  {
    std::lock_guard<std::mutex> lock(handle->connection_mutex());
    Status st = install_schema(handle->connection());
    if (!st.ok()) return st;
    // Only a help to the query planner: a file that cannot take them opens
    // all the same.
    (void)refresh_planner_statistics(handle->connection());
    auto device = sync::register_sync_device(handle->connection());
    if (!device.ok()) return Status::database("Invalid parameter name: " + device.status().message());
  }
  return handle;
}

size_t remove_interrupted_work(const fs::path& data_dir) {
  size_t removed = remove_attachment_temps(data_dir);
  removed += sync::remove_stale_bootstrap_archives(data_dir, sync::ArchiveSweep::kAtStart);
  removed += sync::remove_bootstrap_staging(data_dir, std::nullopt);
  return removed;
}

}  // namespace tavrin::db::schema

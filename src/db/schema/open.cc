// Opening the shared database at start-up.
#include "db/schema/open.h"

#include "db/schema/installer.h"
#include "db/sync/devices.h"
#include "platform/files.h"

namespace tavrin::db::schema {

Result<std::shared_ptr<DatabaseHandle>> open_database(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& db_file) {
  // A failure shows when the file opens.
  (void)platform::create_private_dirs(data_dir);

  auto conn = Database::open(db_file, ConnectionOptions{.group_commit = true});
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

}  // namespace tavrin::db::schema

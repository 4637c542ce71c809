// Opening the shared database at start-up.
#include "db/handle.h"

#include <sys/stat.h>

#include <system_error>

#include "db/schema/installer.h"
#include "db/sync/devices.h"

namespace tavrin::db {

Result<std::shared_ptr<DatabaseHandle>> open_database(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& db_file) {
  std::error_code ec;
  bool existed = std::filesystem::exists(data_dir, ec);
  std::filesystem::create_directories(data_dir, ec);  // a failure shows when the file opens
  if (!existed && !ec) ::chmod(data_dir.c_str(), 0700);

  auto conn = Database::open(db_file);
  if (!conn.ok()) return conn.status();
  auto handle = std::make_shared<DatabaseHandle>(data_dir, db_file, std::move(*conn));
  {
    std::lock_guard<std::mutex> lock(handle->connection_mutex());
    Status st = schema::install_schema(handle->connection());
    if (!st.ok()) return st;
    auto device = sync::register_sync_device(handle->connection());
    if (!device.ok()) return Status::database("Invalid parameter name: " + device.status().message());
  }
  return handle;
}

}  // namespace tavrin::db

// The index that gives the capture triggers their device: every recorded
// change names the oldest device, and without an index that lookup sorts
// the device table into a temporary tree on each changed row. The index
// holds created_at alone, so equal times still go by rowid, the order the
// sort gave them.
#include <string_view>

#include "db/database.h"
#include "db/schema/schema_internal.h"

namespace tavrin::db::schema {

namespace {

constexpr std::string_view kDeviceOrderIndex =
    "CREATE INDEX IF NOT EXISTS idx_sync_devices_created ON sync_devices(created_at)";

}  // namespace

Status install_sync_device_order_index(Database& db) {
  return db.exec(kDeviceOrderIndex);
}

}  // namespace tavrin::db::schema

// This device's identity row in sync_devices.
#pragma once

#include <string>

#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::db::sync {

struct SyncDevice {
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string created_at;
  std::string last_seen_at;
};

// Refreshes last_seen_at of the oldest device row, or inserts this device's
// row (name from COMPUTERNAME, else HOSTNAME, else "Tavrin Desktop").
Result<SyncDevice> register_sync_device(Database& db);

}  // namespace tavrin::db::sync

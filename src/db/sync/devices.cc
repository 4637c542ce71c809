// Device registration for sync.
#include "db/sync/devices.h"

#include <cstdlib>

#include "common/ids.h"
#include "common/time.h"
#include "db/database.h"
#include "db/records.h"

namespace tavrin::db::sync {

namespace {

constexpr std::string_view kOldestDevice =
    "SELECT device_id, device_name, platform, created_at, last_seen_at FROM sync_devices "
    "ORDER BY created_at LIMIT 1";
constexpr std::string_view kTouchDevice = "UPDATE sync_devices SET last_seen_at = ?1 WHERE device_id = ?2";
constexpr std::string_view kInsertDevice =
    "INSERT INTO sync_devices (device_id, device_name, platform, created_at, last_seen_at) "
    "VALUES (?1, ?2, ?3, ?4, ?4)";

std::string device_name_from_env() {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return v;
  }
  return "Tavrin Desktop";
}

}  // namespace

Result<SyncDevice> register_sync_device(Database& db) {
  std::string now = now_rfc3339();
  {
    Stmt s = db.statement(kOldestDevice);
    auto row = s.step();
    if (!row.ok()) return row.status();
    if (*row) {
      SyncDevice d;
      TAVRIN_RETURN_IF_ERROR(s.read_row(d.device_id, d.device_name, d.platform, d.created_at, d.last_seen_at));
      s = Stmt();
      TAVRIN_RETURN_IF_ERROR(db::run(db, kTouchDevice, now, d.device_id));
      d.last_seen_at = now;
      return d;
    }
  }
  SyncDevice d{new_uuid_v4(), device_name_from_env(), "windows", now, now};
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertDevice, d.device_id, d.device_name, d.platform, now));
  return d;
}

}  // namespace tavrin::db::sync

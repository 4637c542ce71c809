// This device's sync identity and the sync cursors.
#include "db/sync/devices.h"

#include <cstdlib>

#include "common/ids.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"

namespace tavrin::db::sync {

namespace {

// The column order matches the fields register_sync_device hands to read_row, so change both
// together. Rows with equal created_at have no tie-break here.
constexpr std::string_view kOldestDevice =
    "SELECT device_id, device_name, platform, created_at, last_seen_at FROM sync_devices "
    "ORDER BY created_at LIMIT 1";
constexpr std::string_view kTouchDevice = "UPDATE sync_devices SET last_seen_at = ?1 WHERE device_id = ?2";
// ?4 fills both created_at and last_seen_at, so a new device starts with the two equal.
constexpr std::string_view kInsertDevice =
    "INSERT INTO sync_devices (device_id, device_name, platform, created_at, last_seen_at) "
    "VALUES (?1, ?2, ?3, ?4, ?4)";

std::string device_name_from_env() {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && is_valid_utf8(v)) return v;
  }
  return "Tavrin Desktop";
}

// A repeated key overwrites its row in place; the conflict clause needs a unique constraint on
// key.
constexpr std::string_view kSetCursor =
    "INSERT INTO sync_cursors(key,value,updated_at) VALUES(?1,?2,?3)\n"
    "ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=excluded.updated_at";
constexpr std::string_view kGetCursor = "SELECT value FROM sync_cursors WHERE key=?1";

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
      // The select has stepped only to its first row; dropping it ends that read before the update
      // runs, and d already owns its texts.
      s = Stmt();
      TAVRIN_RETURN_IF_ERROR(db::run(db, kTouchDevice, now, d.device_id));
      // The row was read before the update, so the copy is brought level with what was just
      // stored.
      d.last_seen_at = now;
      return d;
    }
  }
  // The values follow the declaration order of SyncDevice's fields.
  SyncDevice d{new_uuid_v4(), device_name_from_env(), "windows", now, now};
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertDevice, d.device_id, d.device_name, d.platform, now));
  return d;
}

Status set_sync_cursor(Database& db, std::string_view key, std::string_view value) {
  return db::run(db, kSetCursor, key, value, now_rfc3339());
}

Result<std::optional<std::string>> get_sync_cursor(Database& db, std::string_view key) {
  Stmt s = db.statement(kGetCursor);
  s.bind(1, key);
  TAVRIN_ASSIGN_OR_RETURN(bool row, s.step());
  // A missing row gives no value, which callers can tell from a stored empty text.
  if (!row) return std::optional<std::string>();
  std::string value;
  TAVRIN_RETURN_IF_ERROR(s.read(0, value));
  return std::optional<std::string>(std::move(value));
}

// Id "a1" gives "peer:a1:exported_watermark". The export looks this key up with the trimmed target
// id, so a writer must use the same spelling.
std::string exported_watermark_key(std::string_view peer_device_id) {
  return "peer:" + std::string(peer_device_id) + ":exported_watermark";
}

std::string received_watermark_key(std::string_view device_id) {
  return "peer:" + std::string(device_id) + ":received_watermark";
}

}  // namespace tavrin::db::sync

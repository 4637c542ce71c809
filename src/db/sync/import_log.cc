// What an import enters beside the rows: the received changes in the log,
// the sender's received watermark, and the change capture's switch.
#include "db/sync/import.h"

#include "common/json_text.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/sync/devices.h"
#include "db/sync/versions.h"

namespace tavrin::db::sync {

namespace {

constexpr std::string_view kSuppress =
    "INSERT INTO sync_runtime(key,value) VALUES('suppress_recording',?1) ON CONFLICT(key) DO UPDATE SET "
    "value=excluded.value";
constexpr std::string_view kRecordChange =
    "INSERT OR IGNORE INTO sync_changes(change_id,device_id,entity_type,entity_id,op,payload_json,base_updated_at,"
    "created_at,applied_at,base_version,base_seen) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
constexpr std::string_view kMarkApplied = "UPDATE sync_changes SET applied_at=?2 WHERE change_id=?1";

// The log admits only insert, update and delete: OR IGNORE also passes
// over a change of another kind, which was applied but is not entered.
template <class Change>
Status enter_remote_change(Database& db, const Change& c, std::string_view payload_text,
                           const std::optional<std::string>& applied_at) {
  Stmt s = db.statement(kRecordChange);
  s.bind(1, c.change_id)
      .bind(2, c.device_id)
      .bind(3, c.entity_type)
      .bind(4, c.entity_id)
      .bind(5, c.op)
      .bind(6, payload_text)
      .bind(7, c.base_updated_at)
      .bind(8, c.created_at)
      .bind(9, applied_at)
      .bind(10, c.base_version ? std::optional<std::string>(base_version_text(*c.base_version)) : std::nullopt)
      .bind(11, c.base_seen ? std::optional<std::string>(seen_text(*c.base_seen)) : std::nullopt);
  return s.run();
}

}  // namespace

Status set_sync_recording_suppressed(Database& db, bool on) {
  return db::run(db, kSuppress, on ? "1" : "0");
}

Status record_remote_sync_change(Database& db, const SyncChange& c, const std::optional<std::string>& applied_at) {
  return enter_remote_change(db, c, jsontext::compact(c.payload), applied_at);
}

Status record_remote_sync_change(Database& db, const SyncLogEntry& c, const std::optional<std::string>& applied_at) {
  return enter_remote_change(db, c, c.payload.text, applied_at);
}

Status mark_sync_change_applied(Database& db, std::string_view change_id, std::string_view applied_at) {
  return db::run(db, kMarkApplied, change_id, applied_at);
}

Status store_received_watermark(Database& db, std::string_view device_id, const SyncWatermark& w) {
  return set_sync_cursor(db, received_watermark_key(device_id), compact_text(w));
}

}  // namespace tavrin::db::sync

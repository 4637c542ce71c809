// Listing and resolving conflicts.
#include "db/sync/conflicts.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/sync/apply.h"
#include "db/sync/import.h"
#include "db/sync/tables.h"
#include "db/transaction.h"

namespace tavrin::db::sync {

namespace {

constexpr SqlText kConflictColumns =
    "id, entity_type, entity_id, local_change_id, remote_change_id, reason, local_payload_json, "
    "remote_payload_json, status, created_at, resolved_at";
constexpr std::string_view kListAll =
    sql<"SELECT ", kConflictColumns, " FROM sync_conflicts ORDER BY created_at DESC, id">;
constexpr std::string_view kListByStatus =
    sql<"SELECT ", kConflictColumns, " FROM sync_conflicts WHERE status = ?1 ORDER BY created_at DESC, id">;
constexpr std::string_view kOpenRemoteChange =
    "SELECT remote_change_id FROM sync_conflicts WHERE id=?1 AND status='open'";
constexpr std::string_view kLoggedChange =
    sql<"SELECT ", kSyncChangeColumns, " FROM sync_changes WHERE change_id=?1">;
constexpr std::string_view kResolve = "UPDATE sync_conflicts SET status=?2,resolved_at=?3 WHERE id=?1";

constexpr std::string_view kNoOpenConflict = "Open conflict with remote change was not found";
constexpr std::string_view kOpenConflict =
    "SELECT reason, local_payload_json, entity_type, entity_id FROM sync_conflicts WHERE id=?1 AND status='open'";
// The settled row's latest logged change is one without a base: it is
// judged by its time alone, wherever it goes.
constexpr std::string_view kUnbaseLatest =
    "UPDATE sync_changes SET base_updated_at=NULL WHERE rowid=(SELECT MAX(rowid) FROM sync_changes WHERE "
    "entity_type=?1 AND entity_id=?2)";
constexpr std::string_view kDeletedRemotely = "deleted-remotely";
constexpr std::string_view kKeepLocal = "keep_local";
constexpr std::string_view kRestoreSavepoint = "SAVEPOINT sync_restore_row";
constexpr std::string_view kRestoreRelease = "RELEASE sync_restore_row";
constexpr std::string_view kRestoreRollback = "ROLLBACK TO sync_restore_row";

// Puts back, recorded (so the rows travel again), the rows a deletion took
// that are not here, parents first: rows are tried in table order, again
// and again while any went in, and a row whose parent is gone for good
// stays out.
Status restore_removed_rows(Database& db, const json& rows) {
  if (!rows.is_array()) return Status();
  TableCatalog catalog(db);
  std::vector<SyncChange> left;
  for (const json& r : rows) {
    if (!r.is_object() || !r.contains("entityType") || !r.contains("entityId") || !r.contains("row")) continue;
    if (!r["entityType"].is_string() || !r["entityId"].is_string() || !r["row"].is_object()) continue;
    SyncChange c;
    c.entity_type = r["entityType"].get<std::string>();
    c.entity_id = r["entityId"].get<std::string>();
    c.op = "insert";
    c.payload = r["row"];
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* t, catalog.synced(c.entity_type));
    if (t == nullptr) continue;
    left.push_back(std::move(c));
  }
  std::stable_sort(left.begin(), left.end(), [](const SyncChange& a, const SyncChange& b) {
    return sync_table_priority(a.entity_type) < sync_table_priority(b.entity_type);
  });
  while (!left.empty()) {
    std::vector<SyncChange> next;
    for (SyncChange& c : left) {
      TAVRIN_ASSIGN_OR_RETURN(const TableInfo* t, catalog.synced(c.entity_type));
      TAVRIN_ASSIGN_OR_RETURN(std::vector<SqlValue> key, decode_entity_key(c.entity_id, t->keys.size()));
      Stmt probe = db.statement("SELECT 1 FROM " + t->quoted + " WHERE " + key_where_clause(t->keys));
      for (size_t i = 0; i < key.size(); ++i) bind_sql_value(probe, static_cast<int>(i + 1), key[i]);
      TAVRIN_ASSIGN_OR_RETURN(bool present, probe.step());
      probe = Stmt();
      if (present) continue;  // made again since: the row as it is now stays
      TAVRIN_RETURN_IF_ERROR(db::run(db, kRestoreSavepoint));
      Status st = apply_sync_change(db, catalog, c);
      if (st.ok()) {
        TAVRIN_RETURN_IF_ERROR(db::run(db, kRestoreRelease));
        continue;
      }
      const bool refused = refused_by_constraint(db);
      TAVRIN_RETURN_IF_ERROR(db::run(db, kRestoreRollback));
      TAVRIN_RETURN_IF_ERROR(db::run(db, kRestoreRelease));
      if (!refused) return st;
      next.push_back(std::move(c));
    }
    if (next.size() == left.size()) break;  // no parent came back: the rest cannot
    left = std::move(next);
  }
  return Status();
}

// A settlement is the user's decision of what the row holds, and it must
// travel: otherwise two servers whose users settled one crossed edit each
// the other way would keep each other's value for good. The row as it now
// stands is logged (the capture triggers write it, as for any edit) as a
// change without a base, which every server judges by time: the later
// settlement wins everywhere. A row that is not here logs nothing.
Status record_settlement(Database& db, const std::string& entity_type, const std::string& entity_id) {
  TableCatalog catalog(db);
  TAVRIN_ASSIGN_OR_RETURN(const TableInfo* t, catalog.synced(entity_type));
  if (t == nullptr || t->keys.empty()) return Status();
  auto key = decode_entity_key(entity_id, t->keys.size());
  if (!key.ok()) return Status();
  const std::string first = quote_sql_identifier(t->keys[0]);
  Stmt touch = db.statement("UPDATE " + t->quoted + " SET " + first + "=" + first + " WHERE " +
                            key_where_clause(t->keys));
  for (size_t i = 0; i < key->size(); ++i) bind_sql_value(touch, static_cast<int>(i + 1), (*key)[i]);
  TAVRIN_RETURN_IF_ERROR(touch.run());
  touch = Stmt();
  if (db.changes() == 0) return Status();
  return db::run(db, kUnbaseLatest, entity_type, entity_id);
}

}  // namespace

Result<std::vector<SyncConflict>> list_sync_conflicts(Database& db, const std::optional<std::string>& status) {
  if (status) return read_all<SyncConflict>(db, kListByStatus, *status);
  return read_all<SyncConflict>(db, kListAll);
}

Status resolve_sync_conflict(Database& db, const std::string& conflict_id, const std::string& resolution) {
  const std::string now = now_rfc3339();
  const std::string chosen = trim_unicode(resolution);
  TAVRIN_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TxnMode::kImmediate, "resolve_sync_conflict"));
  std::optional<std::string> reason, local_rows, entity_type, entity_id;
  {
    Stmt s = db.statement(kOpenConflict);
    s.bind(1, conflict_id);
    TAVRIN_ASSIGN_OR_RETURN(bool found, s.step());
    if (found) TAVRIN_RETURN_IF_ERROR(s.read_row(reason, local_rows, entity_type, entity_id));
  }
  if (reason == kDeletedRemotely) {
    // The deletion stands: keeping the remote side changes nothing; keeping
    // the local one puts back what can be put back.
    if (chosen == kKeepLocal && local_rows) {
      json rows = json::parse(*local_rows, nullptr, /*allow_exceptions=*/false);
      TAVRIN_RETURN_IF_ERROR(restore_removed_rows(db, rows));
    }
  } else if (chosen == kKeepRemote) {
    std::optional<std::string> change_id;
    {
      Stmt s = db.statement(kOpenRemoteChange);
      s.bind(1, conflict_id);
      TAVRIN_ASSIGN_OR_RETURN(bool found, s.step());
      if (found) TAVRIN_RETURN_IF_ERROR(s.read(0, change_id));
    }
    if (!change_id) return Status::not_found(std::string(kNoOpenConflict));
    TAVRIN_ASSIGN_OR_RETURN(SyncChange change, read_one<SyncChange>(db, kLoggedChange, *change_id));
    // Recording is off only inside this transaction, so no other
    // connection ever sees it off.
    TAVRIN_RETURN_IF_ERROR(set_sync_recording_suppressed(db, true));
    TAVRIN_RETURN_IF_ERROR(apply_sync_change(db, change));
    TAVRIN_RETURN_IF_ERROR(mark_sync_change_applied(db, change.change_id, now));
    TAVRIN_RETURN_IF_ERROR(set_sync_recording_suppressed(db, false));
  }
  if (reason && reason != kDeletedRemotely && entity_type && entity_id) {
    TAVRIN_RETURN_IF_ERROR(record_settlement(db, *entity_type, *entity_id));
  }
  TAVRIN_RETURN_IF_ERROR(db::run(db, kResolve, conflict_id, chosen, now));
  return txn.commit();
}

}  // namespace tavrin::db::sync

// Listing and resolving conflicts.
#include "db/sync/conflicts.h"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/sync/apply.h"
#include "db/sync/import.h"
#include "db/sync/import_internal.h"
#include "db/sync/secrets.h"
#include "db/sync/tables.h"
#include "db/sync/versions.h"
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
constexpr std::string_view kOpenConflict =
    sql<"SELECT ", kConflictColumns, " FROM sync_conflicts WHERE id=?1 AND status='open'">;
constexpr std::string_view kLoggedChange =
    sql<"SELECT ", kSyncChangeColumns, " FROM sync_changes WHERE change_id=?1">;
constexpr std::string_view kResolve = "UPDATE sync_conflicts SET status=?2,resolved_at=?3 WHERE id=?1 AND status='open'";
constexpr std::string_view kRefreshLocalSide = "UPDATE sync_conflicts SET local_payload_json=?2 WHERE id=?1";
// The settled row's change carries no base time: a peer of an older kind,
// which judges by that time, takes it by its version alone (its base
// version and what it had seen are for the peers that read them).
constexpr std::string_view kUntimeSettled =
    "UPDATE sync_changes SET base_updated_at=NULL WHERE change_id=(SELECT change_id FROM sync_versions WHERE "
    "entity_type=?1 AND identity=?2)";
// A change of this device written without its row, stamped after the
// version of its identity (?5) as a captured one.
const std::string& record_change_sql() {
  static const std::string* const sql = new std::string(
      "INSERT INTO sync_changes(change_id,device_id,entity_type,entity_id,op,payload_json,base_updated_at,created_at) "
      "VALUES (lower(hex(randomblob(16))), COALESCE((SELECT device_id FROM sync_devices ORDER BY created_at LIMIT 1),"
      "'local'), ?1, ?2, ?3, ?4, NULL, " +
      stamp_sql("?1", "?5", "strftime('%Y-%m-%dT%H:%M:%fZ','now')") + ")");
  return *sql;
}
constexpr std::string_view kLastRecorded =
    sql<"SELECT ", kSyncChangeColumns, " FROM sync_changes WHERE rowid=last_insert_rowid()">;

constexpr std::string_view kNoOpenConflict = "Open conflict with remote change was not found";
constexpr std::string_view kOutOfDate = "This conflict is out of date: the row changed after it was recorded";
constexpr std::string_view kClosed = "closed";
constexpr std::string_view kDeletedRemotely = "deleted-remotely";
constexpr std::string_view kKeepLocal = "keep_local";
constexpr std::string_view kRestoreSavepoint = "SAVEPOINT sync_restore_row";
constexpr std::string_view kRestoreRelease = "RELEASE sync_restore_row";
constexpr std::string_view kRestoreRollback = "ROLLBACK TO sync_restore_row";

// The row of a conflict's identity as it stands here (secrets blanked):
// in its table, or (`aside`, for a conflict that holds a change back) kept
// aside while a parent it needs is missing; none when neither.
struct Current {
  const TableInfo* table = nullptr;
  std::string identity;
  std::optional<std::vector<SqlValue>> key;
  std::optional<json> row;
  bool aside = false;
};

Result<Current> current_row(internal::Rows& rows, const SyncConflict& c, bool held_back) {
  Current out;
  TAVRIN_ASSIGN_OR_RETURN(out.table, rows.catalog().synced(c.entity_type));
  if (out.table == nullptr) return out;
  TAVRIN_ASSIGN_OR_RETURN(out.identity, rows.identity_of(*out.table, c.entity_id, c.remote_payload));
  TAVRIN_ASSIGN_OR_RETURN(out.key, rows.present_key(*out.table, c.entity_id, c.remote_payload));
  if (out.key) {
    TAVRIN_ASSIGN_OR_RETURN(out.row, rows.read_row(*out.table, *out.key));
  } else if (held_back) {
    TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncKeptAside> kept, rows.valid_kept_aside(out.table->name, out.identity));
    if (kept && kept->kind == internal::kAbsent && kept->payload.is_object()) {
      out.row = kept->payload;
      out.aside = true;
    }
  }
  if (out.row && holds_secrets(out.table->name, *out.row)) blank_secrets(*out.row);
  return out;
}

// Records a change of this device written without its row; with its base,
// as the capture gives one, it becomes its identity's version.
Result<SyncChange> record_change(Database& db, std::string_view entity_type, std::string_view entity_id,
                                 std::string_view op, const std::string& payload, const std::string& identity) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, record_change_sql(), entity_type, entity_id, op, payload, identity));
  for (const std::string& statement : record_version_statements("?1", "?2", op == "delete" ? "1" : "0")) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, statement, entity_type, identity));
  }
  return read_one<SyncChange>(db, kLastRecorded);
}

// A local deletion of an identity whose row is not here, recorded as the
// capture records one: so that the servers where a refused change did
// land drop it too.
Status record_local_delete(Database& db, const SyncConflict& c) {
  json payload = c.remote_payload.is_object() ? c.remote_payload : json::object();
  TAVRIN_ASSIGN_OR_RETURN(std::string identity, row_identity(db, c.entity_type, c.entity_id, payload));
  TAVRIN_ASSIGN_OR_RETURN(SyncChange recorded,
                          record_change(db, c.entity_type, c.entity_id, "delete", jsontext::compact(payload), identity));
  return write_sync_tombstone(db, recorded);
}

// A settled row whose parent is not here: recorded as a change of its own
// (stamped after everything held), and kept aside under that version as an
// import keeps one, the row here going with what it takes; under a deletion
// older than it, that deletion's conflict holds it.
Status record_row_kept_aside(Database& db, internal::Rows& rows, const Current& at, const json& row,
                             const std::string& now) {
  const std::string entity_id = internal::Rows::entity_id_of(*at.table, row);
  TAVRIN_ASSIGN_OR_RETURN(SyncChange recorded, record_change(db, at.table->name, entity_id,
                                                             at.key ? "update" : "insert", jsontext::compact(row),
                                                             at.identity));
  const SyncVersion v = version_of(recorded, at.identity);
  TAVRIN_RETURN_IF_ERROR(set_sync_recording_suppressed(db, true));
  TAVRIN_RETURN_IF_ERROR(rows.place(*at.table, at.identity, row, &v).status());
  TAVRIN_RETURN_IF_ERROR(set_sync_recording_suppressed(db, false));
  internal::RemovedRow self{at.table->name, entity_id, row};
  TAVRIN_ASSIGN_OR_RETURN(std::optional<internal::TakenWork> w, internal::deletion_that_keeps_aside(db, rows, self, v));
  if (!w) return Status();
  return internal::write_deletion_conflict(db, rows, *w, now);
}

// keep_local of a held-back change: the local row, touched so that the
// capture records it as it stands (a reference emptied here for a missing
// parent keeps its value in the change); the row kept aside recorded again
// as it stands aside; or a deletion when the row is not here.
Status record_local_side(Database& db, internal::Rows& rows, const Current& at, const SyncConflict& c,
                         const std::string& now) {
  if (at.aside) return record_row_kept_aside(db, rows, at, *at.row, now);
  if (!at.key) return record_local_delete(db, c);
  TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncKeptAside> held, rows.valid_kept_aside(at.table->name, at.identity));
  const std::string first = quote_sql_identifier(at.table->keys[0]);
  {
    Stmt touch = db.statement("UPDATE " + at.table->quoted + " SET " + first + "=" + first + " WHERE " +
                              key_where_clause(at.table->keys));
    for (size_t i = 0; i < at.key->size(); ++i) bind_sql_value(touch, static_cast<int>(i + 1), (*at.key)[i]);
    TAVRIN_RETURN_IF_ERROR(touch.run());
  }
  if (!held || held->kind != internal::kNulled) return Status();
  TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncVersion> recorded, read_sync_version(db, at.table->name, at.identity));
  if (!recorded) return Status();
  TAVRIN_ASSIGN_OR_RETURN(std::vector<internal::Rows::Missing> emptied,
                          rows.missing_parents(*at.table, held->payload, /*hard=*/false));
  TAVRIN_RETURN_IF_ERROR(rows.widen_logged(recorded->change_id, held->payload, emptied));
  SyncKeptAside kept = *held;
  kept.created_at = recorded->created_at;
  kept.device_id = recorded->device_id;
  kept.change_id = recorded->change_id;
  return rows.keep_aside(kept);
}

// keep_remote of a held-back change: its row written as a new local change
// (recorded), as the import would place it.
Status record_remote_side(Database& db, internal::Rows& rows, const Current& at, const SyncConflict& c,
                          const std::string& now) {
  if (!c.remote_change_id) return Status::not_found(std::string(kNoOpenConflict));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncChange> change, read_optional<SyncChange>(db, kLoggedChange,
                                                                                      *c.remote_change_id));
  if (!change) return Status::not_found(std::string(kNoOpenConflict));
  json row = change->payload;
  if (at.key && row.is_object()) {
    // Columns an older peer's change does not name keep their values here.
    TAVRIN_ASSIGN_OR_RETURN(std::optional<json> here, rows.read_row(*at.table, *at.key));
    if (here) {
      for (const auto& [column, value] : row.items()) (*here)[column] = value;
      row = std::move(*here);
    }
  }
  if (holds_secrets(at.table->name, row)) {
    TAVRIN_ASSIGN_OR_RETURN(LocalSecrets local, read_local_secrets(db));
    keep_local_secrets(row, local);
  }
  TAVRIN_ASSIGN_OR_RETURN(internal::Rows::Placed placed, rows.place(*at.table, at.identity, row, nullptr));
  if (placed != internal::Rows::Placed::kInTable) {
    TAVRIN_RETURN_IF_ERROR(record_row_kept_aside(db, rows, at, row, now));
  }
  return mark_sync_change_applied(db, change->change_id, now);
}

// keep_local of a "deleted-remotely" conflict: the rows it holds that are
// not here, parents first, each written as a new local change (a row kept
// aside with its own later payload, that payload), unless a deletion made
// after the one recorded decides the row. Rows are tried in table order,
// again and again while any went in; a row whose parent stays away, or
// that its table refuses, stays out.
Status restore_local_side(Database& db, internal::Rows& rows, const SyncConflict& c) {
  if (!c.local_payload.is_array()) return Status();
  std::optional<SyncChange> deleting;
  if (c.remote_change_id) {
    TAVRIN_ASSIGN_OR_RETURN(deleting, read_optional<SyncChange>(db, kLoggedChange, *c.remote_change_id));
  }
  struct Wanted {
    const TableInfo* table;
    std::string entity_id;
    json row;
  };
  std::vector<Wanted> left;
  for (const json& r : c.local_payload) {
    if (!r.is_object() || !r.contains("entityType") || !r.contains("entityId") || !r.contains("row")) continue;
    if (!r["entityType"].is_string() || !r["entityId"].is_string() || !r["row"].is_object()) continue;
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* t, rows.catalog().synced(r["entityType"].get<std::string>()));
    if (t == nullptr) continue;
    left.push_back(Wanted{t, r["entityId"].get<std::string>(), r["row"]});
  }
  std::stable_sort(left.begin(), left.end(), [](const Wanted& a, const Wanted& b) {
    return sync_table_priority(a.table->name) < sync_table_priority(b.table->name);
  });
  while (!left.empty()) {
    std::vector<Wanted> next;
    for (Wanted& w : left) {
      TAVRIN_ASSIGN_OR_RETURN(auto here, rows.present_key(*w.table, w.entity_id, w.row));
      if (here) continue;  // made again since: the row as it is now stays
      TAVRIN_ASSIGN_OR_RETURN(std::string identity, rows.identity_of(*w.table, w.entity_id, w.row));
      TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncVersion> held, read_sync_version(db, w.table->name, identity));
      if (held && held->deleted && deleting &&
          std::tie(held->created_at, held->device_id) > std::tie(deleting->created_at, deleting->device_id)) {
        continue;  // deleted again since, knowingly: that deletion stands
      }
      TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncKeptAside> aside, rows.valid_kept_aside(w.table->name, identity));
      const json& row = aside ? aside->payload : w.row;
      TAVRIN_RETURN_IF_ERROR(db::run(db, kRestoreSavepoint));
      Result<internal::Rows::Placed> placed = rows.place(*w.table, identity, row, nullptr);
      if (placed.ok()) {
        TAVRIN_RETURN_IF_ERROR(db::run(db, kRestoreRelease));
        if (*placed != internal::Rows::Placed::kInTable) next.push_back(std::move(w));
        continue;
      }
      const bool refused = refused_by_constraint(db);
      TAVRIN_RETURN_IF_ERROR(db::run(db, kRestoreRollback));
      TAVRIN_RETURN_IF_ERROR(db::run(db, kRestoreRelease));
      if (!refused) return placed.status();
      next.push_back(std::move(w));
    }
    if (next.size() == left.size()) break;  // no parent came back: the rest cannot
    left = std::move(next);
  }
  return Status();
}

// Rows kept aside whose parents a settlement brought back return, unrecorded
// (they are rows of changes held already).
Status settle_kept_aside(Database& db, internal::Rows& rows) {
  TAVRIN_RETURN_IF_ERROR(set_sync_recording_suppressed(db, true));
  TAVRIN_RETURN_IF_ERROR(rows.settle());
  return set_sync_recording_suppressed(db, false);
}

// The conflict cannot be settled: what made it out of date is kept (its
// local side refreshed, or the conflict closed), then the refusal.
Status refuse_out_of_date(Transaction& txn) {
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return Status::conflict(std::string(kOutOfDate));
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
  TAVRIN_ASSIGN_OR_RETURN(std::optional<SyncConflict> open, read_optional<SyncConflict>(db, kOpenConflict, conflict_id));
  if (!open) {
    if (chosen == kKeepRemote) return Status::not_found(std::string(kNoOpenConflict));
    return txn.commit();  // nothing open to settle: nothing changes
  }
  TableCatalog catalog(db);
  internal::Rows rows(db, catalog);
  TAVRIN_ASSIGN_OR_RETURN(Current at, current_row(rows, *open, open->reason != kDeletedRemotely));
  if (open->reason == kDeletedRemotely) {
    // The deleted row is here again: what it took came back with it or
    // was decided since.
    if (at.row) {
      TAVRIN_RETURN_IF_ERROR(db::run(db, kResolve, conflict_id, kClosed, now));
      return refuse_out_of_date(txn);
    }
    if (chosen == kKeepLocal) TAVRIN_RETURN_IF_ERROR(restore_local_side(db, rows, *open));
  } else if (at.table != nullptr) {
    const json recorded = open->local_payload.is_object() ? open->local_payload : json::object();
    if (!at.row && !recorded.empty()) {
      // The row went after the conflict was recorded: that deletion stands.
      TAVRIN_RETURN_IF_ERROR(db::run(db, kResolve, conflict_id, kClosed, now));
      return refuse_out_of_date(txn);
    }
    if (at.row && *at.row != recorded) {
      TAVRIN_RETURN_IF_ERROR(db::run(db, kRefreshLocalSide, conflict_id, jsontext::compact(*at.row)));
      return refuse_out_of_date(txn);
    }
    if (chosen == kKeepRemote) {
      TAVRIN_RETURN_IF_ERROR(record_remote_side(db, rows, at, *open, now));
    } else {
      TAVRIN_RETURN_IF_ERROR(record_local_side(db, rows, at, *open, now));
    }
    TAVRIN_RETURN_IF_ERROR(db::run(db, kUntimeSettled, at.table->name, at.identity));
  } else if (chosen == kKeepRemote && !open->remote_change_id) {
    return Status::not_found(std::string(kNoOpenConflict));
  }
  TAVRIN_RETURN_IF_ERROR(settle_kept_aside(db, rows));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kResolve, conflict_id, chosen, now));
  return txn.commit();
}

}  // namespace tavrin::db::sync

// Listing and resolving conflicts.
#include "db/sync/conflicts.h"

#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/records.h"
#include "db/sync/apply.h"
#include "db/sync/import.h"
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

}  // namespace

Result<std::vector<SyncConflict>> list_sync_conflicts(Database& db, const std::optional<std::string>& status) {
  if (status) return read_all<SyncConflict>(db, kListByStatus, *status);
  return read_all<SyncConflict>(db, kListAll);
}

Status resolve_sync_conflict(Database& db, const std::string& conflict_id, const std::string& resolution) {
  const std::string now = now_rfc3339();
  const std::string chosen = trim_unicode(resolution);
  TAVRIN_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TxnMode::kImmediate, "resolve_sync_conflict"));
  if (chosen == kKeepRemote) {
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
  TAVRIN_RETURN_IF_ERROR(db::run(db, kResolve, conflict_id, chosen, now));
  return txn.commit();
}

}  // namespace tavrin::db::sync

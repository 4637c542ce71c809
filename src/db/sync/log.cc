// Watermark positions, acknowledgement, compaction and the status report.
#include "db/sync/log.h"

#include "db/database.h"
#include "db/large_pass.h"
#include "db/sql_text.h"
#include "db/statement_records.h"
#include "db/sync/devices.h"
#include "db/transaction.h"

namespace tavrin::db::sync {

namespace {

constexpr std::string_view kChangeRowid = "SELECT rowid FROM sync_changes WHERE change_id=?1";
// The first row after (created_at, change_id), or one past the end.
constexpr std::string_view kFirstRowAfterPair =
    "SELECT COALESCE(MIN(rowid), (SELECT IFNULL(MAX(rowid),0)+1 FROM sync_changes)) FROM sync_changes "
    "WHERE created_at>?1 OR (created_at=?1 AND change_id>?2)";
constexpr std::string_view kPeerWatermarks =
    "SELECT value FROM sync_cursors WHERE key LIKE 'peer:%:exported_watermark'";
// The rows a compaction deletes: below the bound and named by no open
// conflict.
constexpr SqlText kCompactedRows =
    "rowid<?1\n"
    "AND change_id NOT IN (\n"
    "SELECT local_change_id FROM sync_conflicts WHERE status='open' AND local_change_id IS NOT NULL\n"
    "UNION\n"
    "SELECT remote_change_id FROM sync_conflicts WHERE status='open' AND remote_change_id IS NOT NULL\n"
    ")";
constexpr std::string_view kCompact = sql<"DELETE FROM sync_changes\nWHERE ", kCompactedRows>;
constexpr std::string_view kReadHorizons = "SELECT device_id, created_at, change_id FROM sync_horizons";
// A horizon moves only forward.
constexpr SqlText kRaiseHorizonTail =
    " ON CONFLICT(device_id) DO UPDATE SET created_at=excluded.created_at, change_id=excluded.change_id "
    "WHERE excluded.created_at>sync_horizons.created_at OR (excluded.created_at=sync_horizons.created_at AND "
    "excluded.change_id>sync_horizons.change_id)";
constexpr std::string_view kRaiseHorizon =
    sql<"INSERT INTO sync_horizons(device_id, created_at, change_id) VALUES(?1,?2,?3)", kRaiseHorizonTail>;
// Each device's last change among those a compaction deletes; dependency
// rows are no change of their device.
constexpr std::string_view kRaiseHorizonsOfCompacted =
    sql<"INSERT INTO sync_horizons(device_id, created_at, change_id) SELECT device_id, created_at, change_id FROM ("
        "SELECT device_id, created_at, change_id, ROW_NUMBER() OVER (PARTITION BY device_id ORDER BY created_at DESC, "
        "change_id DESC) AS n FROM sync_changes WHERE (",
        kCompactedRows, ") AND change_id NOT LIKE 'snapshot:%') WHERE n=1", kRaiseHorizonTail>;
// Every column of a log row but its rowid.
constexpr SqlText kLogRowColumns = "change_id, device_id, entity_type, entity_id, op, payload_json, "
                                   "base_updated_at, created_at, applied_at, base_version, base_seen";
// The same compaction by keeping instead of deleting, for when most of the
// log goes: the kept rows (the exact complement, NULLs included) are set
// aside with their rowids, the log is cleared whole, which frees its pages
// without visiting each index entry, and they come back in their places.
// The side table stays on the connection, empty: dropping a table fails
// while any other statement of the connection is still reading.
constexpr std::string_view kCreateKept =
    sql<"CREATE TEMP TABLE IF NOT EXISTS sync_compaction_kept (kept_rowid INTEGER PRIMARY KEY, ", kLogRowColumns,
        ")">;
constexpr std::string_view kSetAsideKept =
    sql<"INSERT INTO temp.sync_compaction_kept SELECT rowid, ", kLogRowColumns, " FROM sync_changes WHERE (",
        kCompactedRows, ") IS NOT TRUE">;
constexpr std::string_view kClearLog = "DELETE FROM sync_changes";
constexpr std::string_view kRestoreKept =
    sql<"INSERT INTO sync_changes(rowid, ", kLogRowColumns, ") SELECT kept_rowid, ", kLogRowColumns,
        " FROM temp.sync_compaction_kept">;
constexpr std::string_view kEmptyKept = "DELETE FROM temp.sync_compaction_kept";
// The first and last rowid of the log, to weigh what a compaction keeps
// against what it deletes without counting either.
constexpr std::string_view kRowidSpan = "SELECT IFNULL(MIN(rowid),0), IFNULL(MAX(rowid),0) FROM sync_changes";
constexpr std::string_view kCountChanges = "SELECT COUNT(*) FROM sync_changes";
constexpr std::string_view kCountPending = "SELECT COUNT(*) FROM sync_changes WHERE applied_at IS NULL";
constexpr std::string_view kCountLocal = "SELECT COUNT(*) FROM sync_changes WHERE device_id=?1";
constexpr std::string_view kCountPeerCursors =
    "SELECT COUNT(*) FROM sync_cursors WHERE key LIKE 'peer:%:exported_watermark'";
constexpr std::string_view kCountBelow = "SELECT COUNT(*) FROM sync_changes WHERE rowid<?1";
constexpr std::string_view kChangeTimes = "SELECT MIN(created_at), MAX(created_at) FROM sync_changes";
constexpr std::string_view kCountOpenConflicts = "SELECT COUNT(*) FROM sync_conflicts WHERE status='open'";
constexpr std::string_view kBootstrapState =
    "SELECT state,cloud_device_id,snapshot_id,completed_at,last_error\nFROM sync_bootstrap_state WHERE singleton=1";

// The change's rowid; none when the log does not hold it.
Result<std::optional<int64_t>> change_rowid(Database& db, const std::string& change_id) {
  Stmt s = db.statement(kChangeRowid);
  s.bind(1, change_id);
  TAVRIN_ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return std::optional<int64_t>();
  return std::optional<int64_t>(s.int64(0));
}

int64_t count_or_zero(Result<int64_t> r) {
  return r.ok() ? *r : 0;
}

// Deletes the rows of kCompactedRows and returns how many went. A delete
// row by row updates every index of the log per row, which for a million
// rows takes seconds; when the rows below the bound outnumber those above
// it, the few kept rows are set aside and the log cleared instead.
Result<uint64_t> delete_compacted_rows(Database& db, int64_t bound) {
  int64_t first = 0, last = 0;
  {
    Stmt s = db.statement(kRowidSpan);
    TAVRIN_RETURN_IF_ERROR(s.step_row());
    first = s.int64(0);
    last = s.int64(1);
  }
  auto txn = Transaction::begin(db, TxnMode::kImmediate, "compact_sync_log");
  if (!txn.ok()) return txn.status();
  TAVRIN_RETURN_IF_ERROR(db::run(db, kRaiseHorizonsOfCompacted, bound));
  if (bound - first <= last - bound) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kCompact, bound));
    const uint64_t deleted = static_cast<uint64_t>(db.changes());
    TAVRIN_RETURN_IF_ERROR(txn->commit());
    return deleted;
  }
  TAVRIN_ASSIGN_OR_RETURN(int64_t before, query_int(db, kCountChanges));
  TAVRIN_RETURN_IF_ERROR(db.exec(kCreateKept));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kSetAsideKept, bound));
  TAVRIN_RETURN_IF_ERROR(db.exec(kClearLog));
  TAVRIN_RETURN_IF_ERROR(db.exec(kRestoreKept));
  TAVRIN_ASSIGN_OR_RETURN(int64_t after, query_int(db, kCountChanges));
  TAVRIN_RETURN_IF_ERROR(db.exec(kEmptyKept));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return static_cast<uint64_t>(before - after);
}

}  // namespace

Result<int64_t> first_row_after(Database& db, const SyncWatermark& w) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<int64_t> rowid, change_rowid(db, w.change_id));
  if (rowid) return *rowid + 1;
  return query_int(db, kFirstRowAfterPair, w.created_at, w.change_id);
}

Result<int64_t> compaction_bound(Database& db, const SyncWatermark& w) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<int64_t> rowid, change_rowid(db, w.change_id));
  if (rowid) return *rowid;
  return query_int(db, kFirstRowAfterPair, w.created_at, w.change_id);
}

Result<std::vector<SyncHorizon>> read_sync_horizons(Database& db) {
  std::vector<SyncHorizon> out;
  Stmt s = db.statement(kReadHorizons);
  TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
    SyncHorizon h;
    TAVRIN_RETURN_IF_ERROR(s.read_row(h.device_id, h.created_at, h.change_id));
    out.push_back(std::move(h));
    return Status();
  }));
  return out;
}

Status raise_sync_horizon(Database& db, const SyncHorizon& h) {
  return db::run(db, kRaiseHorizon, h.device_id, h.created_at, h.change_id);
}

bool covered_by_horizon(const SyncHorizon& h, std::string_view created_at, std::string_view change_id) {
  if (created_at != h.created_at) return created_at < h.created_at;
  return change_id <= h.change_id;
}

bool covered_by_horizon(const SyncHorizon& h, const SyncChange& c) {
  return covered_by_horizon(h, c.created_at, c.change_id);
}

Status acknowledge_sync_peer_watermark(Database& db, std::string_view peer_device_id, const SyncWatermark& w) {
  return set_sync_cursor(db, exported_watermark_key(peer_device_id), compact_text(w));
}

Result<std::optional<LowestWatermark>> lowest_peer_watermark(Database& db) {
  std::vector<SyncWatermark> marks;
  {
    Stmt s = db.statement(kPeerWatermarks);
    while (true) {
      auto row = s.step();
      if (!row.ok()) return row.status();
      if (!*row) break;
      std::string text;
      if (!s.read(0, text).ok()) continue;
      auto w = parse_sync_watermark_text(text);
      if (w.ok()) marks.push_back(std::move(*w));
    }
  }
  std::optional<LowestWatermark> lowest;
  for (SyncWatermark& w : marks) {
    TAVRIN_ASSIGN_OR_RETURN(int64_t bound, compaction_bound(db, w));
    if (!lowest || bound < lowest->bound) lowest = LowestWatermark{std::move(w), bound};
  }
  return lowest;
}

Result<SyncCompactionResult> compact_sync_log(Database& db) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<LowestWatermark> lowest, lowest_peer_watermark(db));
  SyncCompactionResult out;
  if (lowest) {
    LargePass pass(db);
    TAVRIN_ASSIGN_OR_RETURN(uint64_t deleted, delete_compacted_rows(db, lowest->bound));
    out.deleted_changes = deleted;
    out.compacted_through = lowest->watermark;
  }
  out.retained_changes = static_cast<uint64_t>(count_or_zero(query_int(db, kCountChanges)));
  return out;
}

Result<SyncStatus> get_sync_status(Database& db) {
  TAVRIN_ASSIGN_OR_RETURN(SyncDevice device, register_sync_device(db));
  SyncStatus st;
  st.device_id = device.device_id;
  st.device_name = device.device_name;
  st.pending_changes = count_or_zero(query_int(db, kCountPending));
  st.total_changes = count_or_zero(query_int(db, kCountChanges));
  st.local_changes = count_or_zero(query_int(db, kCountLocal, device.device_id));
  st.imported_changes = st.total_changes - st.local_changes;
  st.peer_cursor_count = count_or_zero(query_int(db, kCountPeerCursors));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<LowestWatermark> lowest, lowest_peer_watermark(db));
  if (lowest) {
    TAVRIN_ASSIGN_OR_RETURN(st.compactable_changes, query_int(db, kCountBelow, lowest->bound));
  }
  {
    Stmt s = db.statement(kChangeTimes);
    TAVRIN_RETURN_IF_ERROR(s.step_row());
    TAVRIN_RETURN_IF_ERROR(s.read_row(st.oldest_change_at, st.newest_change_at));
  }
  st.conflict_count = count_or_zero(query_int(db, kCountOpenConflicts));
  TAVRIN_ASSIGN_OR_RETURN(st.last_exported_at, get_sync_cursor(db, kLastExportedAtCursor));
  TAVRIN_ASSIGN_OR_RETURN(st.last_imported_at, get_sync_cursor(db, kLastImportedAtCursor));
  {
    Stmt s = db.statement(kBootstrapState);
    TAVRIN_RETURN_IF_ERROR(s.step_row());
    TAVRIN_RETURN_IF_ERROR(s.read_row(st.bootstrap_state, st.bootstrap_cloud_device_id, st.bootstrap_snapshot_id,
                                      st.bootstrap_completed_at, st.bootstrap_last_error));
  }
  st.status = st.conflict_count > 0 ? "conflict" : "idle";
  return st;
}

}  // namespace tavrin::db::sync

// The bootstrap state row, the snapshot build and the snapshot apply.
#include "db/sync/bootstrap.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/time.h"
#include "db/database.h"
#include "db/large_pass.h"
#include "db/statement_records.h"
#include "db/sync/apply.h"
#include "db/sync/devices.h"
#include "db/sync/export.h"
#include "db/sync/import.h"
#include "db/sync/log.h"
#include "db/sync/secrets.h"
#include "db/sync/sync_internal.h"
#include "db/sync/tables.h"
#include "db/sync/versions.h"
#include "db/transaction.h"

namespace tavrin::db::sync {

namespace {

constexpr std::string_view kState = "SELECT state FROM sync_bootstrap_state WHERE singleton=1";
constexpr std::string_view kBegin =
    "UPDATE sync_bootstrap_state SET state='in_progress',cloud_device_id=?1,snapshot_id=?2, "
    "started_at=?3,completed_at=NULL,last_error=NULL WHERE singleton=1";
constexpr std::string_view kRecordError =
    "UPDATE sync_bootstrap_state SET last_error=?1 WHERE singleton=1 AND state='in_progress'";
constexpr std::string_view kComplete =
    "UPDATE sync_bootstrap_state SET state='completed',completed_at=?1,last_error=NULL WHERE singleton=1 AND "
    "state='in_progress'";
constexpr std::string_view kActiveSnapshot =
    "SELECT state,cloud_device_id,snapshot_id FROM sync_bootstrap_state WHERE singleton=1";
// The change entered last: the position the snapshot reaches.
constexpr std::string_view kNewestChange =
    "SELECT created_at,change_id FROM sync_changes ORDER BY rowid DESC LIMIT 1";
constexpr std::string_view kClearLogs[] = {
    "DELETE FROM sync_changes",  "DELETE FROM sync_tombstones", "DELETE FROM sync_conflicts",
    "DELETE FROM sync_cursors",  "DELETE FROM sync_horizons",   "DELETE FROM sync_versions",
    "DELETE FROM sync_kept_aside"};
constexpr std::string_view kAllKeptAside =
    "SELECT entity_type, identity, kind, payload_json, created_at, device_id, change_id FROM sync_kept_aside";
constexpr std::string_view kKeepAside =
    "INSERT OR REPLACE INTO sync_kept_aside(entity_type,identity,kind,payload_json,created_at,device_id,change_id) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7)";
// The conflicts that hold back a change: while one is open its row is the
// builder's own, not what the changes held decide, and the receiver holds
// the same row and the same changes.
constexpr std::string_view kHoldingConflicts =
    "SELECT id, entity_type, entity_id, local_change_id, remote_change_id, reason, local_payload_json, "
    "remote_payload_json, status, created_at, resolved_at FROM sync_conflicts WHERE status='open' AND "
    "reason<>'deleted-remotely'";
constexpr std::string_view kWriteConflict =
    "INSERT OR REPLACE INTO sync_conflicts(id,entity_type,entity_id,local_change_id,remote_change_id,reason,"
    "local_payload_json,remote_payload_json,status,created_at,resolved_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,'open',?9,"
    "NULL)";
// The log in the order its rows entered it, dependency rows left out: they
// are copies of rows, no change of their device.
constexpr std::string_view kLogForSnapshot =
    sql<"SELECT ", kSyncChangeColumns, " FROM sync_changes WHERE change_id NOT LIKE 'snapshot:%' ORDER BY rowid">;
constexpr std::string_view kRebuildSearch = "INSERT INTO blocks_fts(blocks_fts) VALUES('rebuild')";
constexpr std::string_view kDeviceCount = "SELECT COUNT(*) FROM sync_devices";
constexpr std::string_view kFirstDevice = "SELECT device_id FROM sync_devices LIMIT 1";
constexpr std::string_view kDeferForeignKeys = "PRAGMA defer_foreign_keys=ON;";
// 16 MiB while the log is entered, then the apply's own size again.
constexpr std::string_view kApplyCacheSize = "PRAGMA cache_size";
constexpr std::string_view kSmallLogCache = "PRAGMA cache_size=-16384";

// Local content that a bootstrap must not overwrite.
constexpr std::string_view kContentTests[] = {
    "SELECT EXISTS(SELECT 1 FROM blocks LIMIT 1)",
    "SELECT EXISTS(SELECT 1 FROM pages WHERE COALESCE(is_system,0)=0 LIMIT 1)",
    "SELECT EXISTS(SELECT 1 FROM assets LIMIT 1)",
    "SELECT EXISTS(SELECT 1 FROM sources LIMIT 1)",
    "SELECT EXISTS(SELECT 1 FROM annotations LIMIT 1)",
    "SELECT EXISTS(SELECT 1 FROM prompt_skills LIMIT 1)",
};

constexpr std::string_view kAlreadyCompleted = "This desktop database has already completed its one-time bootstrap";
constexpr std::string_view kHasContent =
    "Initial cloud download was refused because this desktop already contains local notes or attachments. Use a new "
    "empty desktop database to avoid overwriting data.";
constexpr std::string_view kNotInProgress = "Bootstrap is not in progress";
constexpr std::string_view kInvalidRow = "Invalid bootstrap row";
constexpr std::string_view kMismatch = "Bootstrap archive does not match the active cloud snapshot";
constexpr std::string_view kInvalidChange = "Bootstrap archive contains an invalid change";
constexpr std::string_view kReadTombstones =
    "SELECT entity_type, entity_id, change_id, deleted_at FROM sync_tombstones";
constexpr std::string_view kWriteTombstone =
    "INSERT OR REPLACE INTO sync_tombstones(entity_type,entity_id,change_id,deleted_at) VALUES(?1,?2,?3,?4)";
constexpr std::string_view kInvalidTombstone = "Bootstrap archive contains an invalid tombstone";
constexpr std::string_view kIdentityChanged = "Local device identity changed during bootstrap";
constexpr std::string_view kInvalidHorizon = "Bootstrap archive contains an invalid horizon";
constexpr std::string_view kInvalidVersion = "Bootstrap archive contains an invalid version";
constexpr std::string_view kInvalidKeptAside = "Bootstrap archive contains an invalid row kept aside";

bool holds_local_content(Database& db) {
  for (std::string_view test : kContentTests) {
    auto found = query_int(db, test);
    if (found.ok() && *found != 0) return true;
  }
  return false;
}

// One change per row of `table`, appended to `out`.
Status snapshot_table(Database& db, const TableInfo& t, const std::string& snapshot_id, const std::string& device,
                      const std::string& now, std::vector<SyncChange>& out) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i > 0) sql += ",";
    sql += quote_sql_identifier(t.columns[i]);
  }
  sql += " FROM " + t.quoted;
  Stmt s = db.statement(sql);  // one text per synced table: kept like a constant's
  return s.for_each_row([&]() -> Status {
    json row = json::object();
    for (size_t i = 0; i < t.columns.size(); ++i) row[t.columns[i]] = sqlite_value_to_json(s, static_cast<int>(i));
    if (!row.is_object()) return Status::internal(std::string(kInvalidRow));
    if (holds_secrets(t.name, row)) blank_secrets(row);
    std::vector<const json*> key;
    for (const std::string& k : t.keys) {
      auto m = row.find(k);
      key.push_back(m == row.end() ? nullptr : &*m);
    }
    SyncChange c;
    c.entity_id = entity_id_from_values(key);
    c.change_id = "bootstrap:" + snapshot_id + ":" + t.name + ":" + c.entity_id;
    c.device_id = device;
    c.entity_type = t.name;
    c.op = "insert";
    c.payload = std::move(row);
    c.created_at = now;
    out.push_back(std::move(c));
    return Status();
  });
}

// The builder's log, and for every device the later of its stored horizon
// and its last change in the log.
Status snapshot_log(Database& db, SyncBootstrapPacket& out) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<SyncHorizon> stored, read_sync_horizons(db));
  std::map<std::string, SyncHorizon, std::less<>> last;
  for (SyncHorizon& h : stored) last.emplace(h.device_id, std::move(h));
  // Written as text entry by entry: the log is never held as records.
  const auto& entry_shape = record_shape(static_cast<const SyncLogEntry*>(nullptr));
  std::string& text = out.log.text;
  text = "[";
  SyncLogEntry c;
  TableCatalog catalog(db);
  Stmt s = db.prepare_uncached(kLogForSnapshot);
  TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
    TAVRIN_RETURN_IF_ERROR(entry_shape.read_row_into(s, c));
    // A change that cannot name its row (an older build took such changes
    // in) is left out, as exports leave it out.
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* t, catalog.synced(c.entity_type));
    if (t == nullptr || check_entity_key(*t, c.entity_id).ok()) {
      if (text.size() > 1) text.push_back(',');
      entry_shape.append_text(c, text);
    }
    auto it = last.find(c.device_id);
    if (it == last.end()) {
      last.emplace(c.device_id, SyncHorizon{c.device_id, c.created_at, c.change_id});
    } else if (!covered_by_horizon(it->second, c.created_at, c.change_id)) {
      it->second.created_at = c.created_at;
      it->second.change_id = c.change_id;
    }
    return Status();
  }));
  text.push_back(']');
  for (auto& [device, h] : last) out.horizons.push_back(std::move(h));
  return Status();
}

Status snapshot_tombstones(Database& db, SyncBootstrapPacket& out) {
  Stmt s = db.statement(kReadTombstones);
  return s.for_each_row([&]() -> Status {
    SyncTombstone t;
    TAVRIN_RETURN_IF_ERROR(s.read_row(t.entity_type, t.entity_id, t.change_id, t.deleted_at));
    out.tombstones.push_back(std::move(t));
    return Status();
  });
}

bool valid_tombstone(const SyncTombstone& t) {
  return !t.entity_type.empty() && !t.entity_id.empty() && !t.change_id.empty() && !t.deleted_at.empty();
}

bool valid_log_entry(const SyncLogEntry& c) {
  return !c.change_id.empty() && !c.device_id.empty() && !c.entity_type.empty() && !c.created_at.empty() &&
         !c.change_id.starts_with(kSnapshotPrefix) && (c.op == "insert" || c.op == "update" || c.op == "delete");
}

bool valid_horizon(const SyncHorizon& h) {
  return !h.device_id.empty() && !h.created_at.empty() && !h.change_id.empty();
}

Status apply_snapshot(Database& db, const std::string& snapshot_id, const SyncBootstrapPacket& snapshot,
                      std::string* spent_log);

}  // namespace

Status begin_sync_bootstrap(Database& db, const std::string& cloud_device_id, const std::string& snapshot_id) {
  std::string state;
  {
    Stmt s = db.statement(kState);
    TAVRIN_RETURN_IF_ERROR(s.step_row());
    TAVRIN_RETURN_IF_ERROR(s.read(0, state));
  }
  if (state == "completed") return Status::conflict(std::string(kAlreadyCompleted));
  bool test_content = true;
  if (state == "in_progress") {
    // Taking the same snapshot again overwrites only what it brought.
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> applied, get_sync_cursor(db, kBootstrapAppliedCursor));
    test_content = applied != snapshot_id;
  }
  if (test_content && holds_local_content(db)) return Status::conflict(std::string(kHasContent));
  return db::run(db, kBegin, cloud_device_id, snapshot_id, now_rfc3339());
}

Status record_sync_bootstrap_error(Database& db, const std::string& error) {
  return db::run(db, kRecordError, error);
}

Status complete_sync_bootstrap(Database& db) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kComplete, now_rfc3339()));
  if (db.changes() != 1) return Status::conflict(std::string(kNotInProgress));
  return Status();
}

Result<SyncBootstrapPacket> build_sync_bootstrap_packet(Database& db, const std::string& snapshot_id) {
  TAVRIN_ASSIGN_OR_RETURN(SyncDevice device, register_sync_device(db));
  const std::string now = now_rfc3339();
  TAVRIN_ASSIGN_OR_RETURN(Transaction read, Transaction::begin(db, TxnMode::kDeferred, "bootstrap_snapshot"));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> tables, list_table_names(db));
  SyncBootstrapPacket out;
  SyncPacket& p = out.packet;
  TableCatalog catalog(db);
  for (const std::string& name : tables) {
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* t, catalog.synced(name));
    TAVRIN_RETURN_IF_ERROR(snapshot_table(db, *t, snapshot_id, device.device_id, now, p.changes));
  }
  sort_changes_in_change_order(p.changes);
  {
    Stmt s = db.statement(kNewestChange);
    TAVRIN_ASSIGN_OR_RETURN(bool any, s.step());
    if (any) {
      SyncWatermark w;
      TAVRIN_RETURN_IF_ERROR(s.read_row(w.created_at, w.change_id));
      p.watermark = std::move(w);
    }
  }
  auto hashes = collect_asset_hashes(db);
  if (hashes.ok()) p.asset_hashes = std::move(*hashes);
  TAVRIN_RETURN_IF_ERROR(snapshot_log(db, out));
  TAVRIN_RETURN_IF_ERROR(snapshot_tombstones(db, out));
  TAVRIN_ASSIGN_OR_RETURN(out.versions, read_sync_versions(db));
  TAVRIN_ASSIGN_OR_RETURN(out.kept_aside, read_all<SyncKeptAside>(db, kAllKeptAside));
  TAVRIN_ASSIGN_OR_RETURN(out.conflicts, read_all<SyncConflict>(db, kHoldingConflicts));
  TAVRIN_RETURN_IF_ERROR(read.commit());
  p.packet_id = snapshot_id;
  p.device = std::move(device);
  p.exported_at = now;
  out.table_count = tables.size();
  out.row_count = p.changes.size();
  return out;
}

Status apply_bootstrap_snapshot(Database& db, const std::string& snapshot_id, const SyncPacket& packet) {
  SyncBootstrapPacket whole;
  whole.packet = packet;
  return apply_bootstrap_snapshot(db, snapshot_id, whole);
}

Status apply_bootstrap_snapshot(Database& db, const std::string& snapshot_id, const SyncBootstrapPacket& snapshot) {
  return apply_snapshot(db, snapshot_id, snapshot, nullptr);
}

Status apply_bootstrap_snapshot(Database& db, const std::string& snapshot_id, SyncBootstrapPacket&& snapshot) {
  return apply_snapshot(db, snapshot_id, snapshot, &snapshot.log.text);
}

namespace {

constexpr std::string_view kRowsSavepoint = "SAVEPOINT bootstrap_rows";
constexpr std::string_view kRowsRelease = "RELEASE bootstrap_rows";
constexpr std::string_view kRowsRollback = "ROLLBACK TO bootstrap_rows";

// Some row, in `order`, refers to a row of the snapshot that comes after it.
Result<bool> refers_forward(TableCatalog& catalog, const std::vector<const SyncChange*>& order) {
  struct Reference {
    std::string column, parent, to;
  };
  std::map<std::string, std::vector<Reference>, std::less<>> references;
  std::set<std::string> referenced;  // parent table and column
  for (const SyncChange* c : order) {
    if (references.count(c->entity_type) != 0) continue;
    std::vector<Reference>& refs = references[c->entity_type];
    TAVRIN_ASSIGN_OR_RETURN(const std::vector<ForeignKey>* fks, catalog.foreign_keys(c->entity_type));
    for (const ForeignKey& fk : *fks) {
      std::string to = fk.to;
      if (to.empty()) {
        TAVRIN_ASSIGN_OR_RETURN(const TableInfo* parent, catalog.synced(fk.table));
        if (parent == nullptr || parent->keys.size() != 1) continue;
        to = parent->keys[0];
      }
      referenced.insert(fk.table + '\0' + to);
      refs.push_back(Reference{fk.from, fk.table, std::move(to)});
    }
  }
  // Each row's referenced values as it goes in; a reference to a value that
  // a later row of the snapshot holds goes forward.
  std::set<std::string> all, seen;
  auto name = [](std::string_view table, std::string_view column, const json& value) {
    return std::string(table) + '\0' + std::string(column) + '\0' + value.dump();
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const SyncChange* c : order) {
      if (!c->payload.is_object()) continue;
      if (pass == 1) {
        for (const Reference& r : references[c->entity_type]) {
          auto v = c->payload.find(r.column);
          if (v == c->payload.end() || v->is_null()) continue;
          const std::string n = name(r.parent, r.to, *v);
          if (seen.count(n) == 0 && all.count(n) != 0) return true;
        }
      }
      for (const auto& [column, value] : c->payload.items()) {
        if (value.is_null() || referenced.count(c->entity_type + '\0' + column) == 0) continue;
        (pass == 0 ? all : seen).insert(name(c->entity_type, column, value));
      }
    }
  }
  return false;
}

// Empties the synced tables and the sync store, then puts in the
// snapshot's rows in `order`.
Status put_snapshot_rows(Database& db, TableCatalog& catalog, const std::vector<const SyncChange*>& order,
                         const LocalSecrets& secrets) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> tables, list_table_names(db));
  for (const std::string& name : tables) {
    // Kept per table: a delete under cascades and triggers compiles slowly.
    Status st = db::run(db, "DELETE FROM " + quote_sql_identifier(name));
    if (!st.ok()) return Status::database("Failed to clear " + name + ": " + st.message());
  }
  for (std::string_view clear : kClearLogs) TAVRIN_RETURN_IF_ERROR(db::run(db, clear));
  for (const SyncChange* c : order) {
    if (holds_secrets(c->entity_type, c->payload)) {
      SyncChange kept = *c;
      keep_local_secrets(kept.payload, secrets);
      TAVRIN_RETURN_IF_ERROR(apply_sync_change(db, catalog, kept));
    } else {
      TAVRIN_RETURN_IF_ERROR(apply_sync_change(db, catalog, *c));
    }
  }
  return Status();
}

// `spent_log`, when given, is the snapshot's own log text, released once
// the log is entered (before the search index and the key check).
Status apply_snapshot(Database& db, const std::string& snapshot_id, const SyncBootstrapPacket& snapshot,
                      std::string* spent_log) {
  const SyncPacket& packet = snapshot.packet;
  TAVRIN_ASSIGN_OR_RETURN(SyncDevice device, register_sync_device(db));
  {
    std::string state;
    std::optional<std::string> cloud, snapshot;
    Stmt s = db.statement(kActiveSnapshot);
    TAVRIN_RETURN_IF_ERROR(s.step_row());
    TAVRIN_RETURN_IF_ERROR(s.read_row(state, cloud, snapshot));
    if (state != "in_progress" || cloud != packet.device.device_id || snapshot != snapshot_id ||
        packet.packet_id != snapshot_id) {
      return Status::conflict(std::string(kMismatch));
    }
  }
  for (const SyncChange& c : packet.changes) {
    if (c.device_id != packet.device.device_id || c.op == "delete") {
      return Status::invalid_argument(std::string(kInvalidChange));
    }
  }
  TAVRIN_RETURN_IF_ERROR(for_each_sync_log_entry(snapshot.log.text, [](const SyncLogEntry& c) -> Status {
    if (!valid_log_entry(c)) return Status::invalid_argument(std::string(kInvalidChange));
    return Status();
  }));
  for (const SyncHorizon& h : snapshot.horizons) {
    if (!valid_horizon(h)) return Status::invalid_argument(std::string(kInvalidHorizon));
  }
  for (const SyncTombstone& t : snapshot.tombstones) {
    if (!valid_tombstone(t)) return Status::invalid_argument(std::string(kInvalidTombstone));
  }
  for (const SyncVersion& v : snapshot.versions) {
    if (v.entity_type.empty() || v.identity.empty() || v.change_id.empty()) {
      return Status::invalid_argument(std::string(kInvalidVersion));
    }
  }
  for (const SyncKeptAside& k : snapshot.kept_aside) {
    if (k.entity_type.empty() || k.identity.empty() || (k.kind != "absent" && k.kind != "nulled") ||
        !k.payload.is_object()) {
      return Status::invalid_argument(std::string(kInvalidKeptAside));
    }
  }
  LargePass pass(db);  // the whole database in one transaction
  TAVRIN_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TxnMode::kImmediate, "apply_bootstrap"));
  // The keys held here outlive the emptying of app_settings.
  TAVRIN_ASSIGN_OR_RETURN(LocalSecrets secrets, read_local_secrets(db));
  TAVRIN_RETURN_IF_ERROR(set_sync_recording_suppressed(db, true));
  // The index is rebuilt whole at the end: no block write touches it.
  TAVRIN_RETURN_IF_ERROR(set_full_text_deferred(db, true));
  std::vector<const SyncChange*> held;
  held.reserve(packet.changes.size());
  for (const SyncChange& c : packet.changes) held.push_back(&c);
  std::vector<const SyncChange*> order;
  order.reserve(held.size());
  for (size_t i : change_order(held)) order.push_back(held[i]);
  TableCatalog catalog(db);
  // Keys are checked statement by statement when the rows come parents
  // first: deferring them to the commit makes every prepared statement of
  // the connection compile anew. Rows that refer to rows after them (or a
  // table that cannot be emptied so) are put in again with keys deferred.
  TAVRIN_ASSIGN_OR_RETURN(bool forward, refers_forward(catalog, order));
  TAVRIN_RETURN_IF_ERROR(forward ? db.exec(kDeferForeignKeys) : db::run(db, kRowsSavepoint));
  Status put = put_snapshot_rows(db, catalog, order, secrets);
  if (!forward) {
    if (!put.ok()) {
      TAVRIN_RETURN_IF_ERROR(db::run(db, kRowsRollback));
      TAVRIN_RETURN_IF_ERROR(db::run(db, kRowsRelease));
      TAVRIN_RETURN_IF_ERROR(db.exec(kDeferForeignKeys));
      put = put_snapshot_rows(db, catalog, order, secrets);
    } else {
      TAVRIN_RETURN_IF_ERROR(db::run(db, kRowsRelease));
    }
  }
  TAVRIN_RETURN_IF_ERROR(put);
  if (packet.watermark) {
    TAVRIN_RETURN_IF_ERROR(store_received_watermark(db, packet.device.device_id, *packet.watermark));
  }
  // The builder's log is held here as imported, so it is relayed like any
  // import; the builder holds all of it, so none of it goes back there.
  const std::string now = now_rfc3339();
  std::optional<SyncWatermark> newest;
  // The log's rows are written once and not read again here: a small cache
  // lets them go to the write-ahead log as they fill it rather than stay in
  // memory until the commit.
  TAVRIN_ASSIGN_OR_RETURN(int64_t apply_cache, query_int(db, kApplyCacheSize));
  TAVRIN_RETURN_IF_ERROR(db.exec(kSmallLogCache));
  TAVRIN_RETURN_IF_ERROR(for_each_sync_log_entry(snapshot.log.text, [&](const SyncLogEntry& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(record_remote_sync_change(db, c, now));
    if (!newest) newest.emplace();
    newest->created_at = c.created_at;
    newest->change_id = c.change_id;
    return Status();
  }));
  if (newest) TAVRIN_RETURN_IF_ERROR(acknowledge_sync_peer_watermark(db, packet.device.device_id, *newest));
  TAVRIN_RETURN_IF_ERROR(db.exec("PRAGMA cache_size=" + std::to_string(apply_cache)));
  if (spent_log != nullptr) std::string().swap(*spent_log);
  for (const SyncHorizon& h : snapshot.horizons) TAVRIN_RETURN_IF_ERROR(raise_sync_horizon(db, h));
  // What the builder knows was deleted stays deleted here: a change that
  // still refers to such a row finds its tombstone.
  for (const SyncTombstone& t : snapshot.tombstones) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kWriteTombstone, t.entity_type, t.entity_id, t.change_id, t.deleted_at));
  }
  // The versions the builder holds, which its log may no longer show (an
  // older builder sends none: its log and tombstones say what they can).
  if (snapshot.versions.empty()) {
    TAVRIN_RETURN_IF_ERROR(derive_sync_versions(db));
  } else {
    TAVRIN_RETURN_IF_ERROR(store_sync_versions(db, snapshot.versions));
  }
  for (const SyncKeptAside& k : snapshot.kept_aside) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kKeepAside, k.entity_type, k.identity, k.kind, jsontext::compact(k.payload),
                                   k.created_at, k.device_id, k.change_id));
  }
  for (const SyncConflict& c : snapshot.conflicts) {
    if (c.status != "open" || c.reason == "deleted-remotely") continue;
    TAVRIN_RETURN_IF_ERROR(db::run(db, kWriteConflict, c.id, c.entity_type, c.entity_id, c.local_change_id,
                                   c.remote_change_id, c.reason, jsontext::compact(c.local_payload),
                                   jsontext::compact(c.remote_payload), c.created_at));
  }
  TAVRIN_RETURN_IF_ERROR(set_sync_cursor(db, kBootstrapAppliedCursor, snapshot_id));
  TAVRIN_RETURN_IF_ERROR(drop_deferred_full_text(db));
  TAVRIN_RETURN_IF_ERROR(db.exec(kRebuildSearch));
  TAVRIN_RETURN_IF_ERROR(set_sync_recording_suppressed(db, false));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> violation, check_foreign_keys_after_import(db));
  if (violation) return Status::conflict(*violation);
  TAVRIN_ASSIGN_OR_RETURN(int64_t devices, query_int(db, kDeviceCount));
  std::string first;
  {
    Stmt s = db.statement(kFirstDevice);
    TAVRIN_RETURN_IF_ERROR(s.step_row());
    TAVRIN_RETURN_IF_ERROR(s.read(0, first));
  }
  if (devices != 1 || first != device.device_id) return Status::conflict(std::string(kIdentityChanged));
  return txn.commit();
}

}  // namespace

}  // namespace tavrin::db::sync

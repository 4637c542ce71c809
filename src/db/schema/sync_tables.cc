// The sync store's tables and the change-capture triggers of every
// captured table.
//
// Each captured table T carries sync_T_ai, sync_T_au and sync_T_ad, which
// log one change per changed row through the view sync_capture (and a
// tombstone on delete) unless sync_runtime.suppress_recording is '1', and
// sync_T_ar, which lists a deleted row in sync_removed_rows while
// sync_runtime.collect_removed is '1' (only ever inside an import's
// transaction); a table with SET NULL references also carries sync_T_an,
// which lists the rows such a reference rewrites in sync_nulled_rows
// (their key, natural key and SET NULL columns as they were) while that
// switch is on.
//
// A captured change names one row identity (its key, or for the natural-key
// tables its natural key) and is stamped later than the identity's stored
// version (sync_versions), which it then becomes: one device's changes of
// one identity never tie, and a change made after another was seen here
// orders after it whatever the clocks say. The log itself carries no
// trigger: one whose program calls a function makes every insert into the
// log (an import's thousands) open a statement journal, even when its
// WHEN clause is false. The trigger texts are built
// from the table's columns as they are now; a trigger whose stored text
// already equals the one built is left in place, so an open of a current
// file rewrites nothing, and every table rebuilt or widened earlier in the
// open gets triggers of its new shape (an older file's triggers too).
//
// A version and a tombstone name the change's own row: the row the capture
// view's trigger inserted first, which last_insert_rowid() gives inside
// that trigger (sync_versions has no rowid, so writing it leaves that).
// Looking it up by time would cost an index search per deleted row and
// could name another change of the entity, since every change of one
// statement carries the same time.
#include <algorithm>
#include <unordered_map>

#include "db/database.h"
#include "db/schema/schema_internal.h"
#include "db/statement_records.h"
#include "db/sync/secrets.h"
#include "db/sync/tables.h"
#include "db/sync/versions.h"
#include "db/transaction.h"

namespace tavrin::db::schema {

namespace {

constexpr std::string_view kDevicesExist =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='sync_devices')";

constexpr std::string_view kSyncTables = R"sql(
CREATE TABLE IF NOT EXISTS sync_devices (
  device_id TEXT PRIMARY KEY,
  device_name TEXT NOT NULL,
  platform TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_changes (
  change_id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  op TEXT NOT NULL CHECK(op IN ('insert','update','delete')),
  payload_json TEXT NOT NULL DEFAULT '{}',
  base_updated_at TEXT,
  created_at TEXT NOT NULL,
  applied_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_sync_changes_created ON sync_changes(created_at, change_id);
CREATE INDEX IF NOT EXISTS idx_sync_changes_entity ON sync_changes(entity_type, entity_id);
CREATE INDEX IF NOT EXISTS idx_sync_changes_device_created ON sync_changes(device_id, created_at, change_id);
CREATE TABLE IF NOT EXISTS sync_tombstones (
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  change_id TEXT NOT NULL,
  deleted_at TEXT NOT NULL,
  PRIMARY KEY (entity_type, entity_id)
);
CREATE TABLE IF NOT EXISTS sync_conflicts (
  id TEXT PRIMARY KEY,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  local_change_id TEXT,
  remote_change_id TEXT,
  reason TEXT NOT NULL,
  local_payload_json TEXT NOT NULL DEFAULT '{}',
  remote_payload_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'open',
  created_at TEXT NOT NULL,
  resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_sync_conflicts_status ON sync_conflicts(status, created_at);
CREATE TABLE IF NOT EXISTS sync_cursors (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_horizons (
  device_id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  change_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_removed_rows (
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  payload_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_nulled_rows (
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  payload_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_versions (
  entity_type TEXT NOT NULL,
  identity TEXT NOT NULL,
  created_at TEXT NOT NULL,
  device_id TEXT NOT NULL,
  change_id TEXT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (entity_type, identity)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sync_kept_aside (
  entity_type TEXT NOT NULL,
  identity TEXT NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('absent','nulled')),
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  device_id TEXT NOT NULL,
  change_id TEXT NOT NULL,
  PRIMARY KEY (entity_type, identity)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sync_runtime (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT OR IGNORE INTO sync_runtime(key,value) VALUES ('suppress_recording','0');
CREATE TABLE IF NOT EXISTS sync_bootstrap_state (
  singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
  state TEXT NOT NULL CHECK(state IN ('required','in_progress','completed')),
  cloud_device_id TEXT,
  snapshot_id TEXT,
  started_at TEXT,
  completed_at TEXT,
  last_error TEXT
);
)sql";

// An index of the log by natural key that imports no longer read.
constexpr std::string_view kDropNaturalKeyIndex = "DROP INDEX IF EXISTS idx_sync_changes_natural_key";
constexpr std::string_view kVersionsExist =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='sync_versions')";

constexpr std::string_view kBootstrapRow =
    "INSERT OR IGNORE INTO sync_bootstrap_state(singleton,state,completed_at) VALUES (1, ?1, CASE WHEN "
    "?1='completed' THEN strftime('%Y-%m-%dT%H:%M:%fZ','now') END)";

// Every table with its columns in one read (a join with the table-info
// function), in name order and then column order.
constexpr std::string_view kTableColumns =
    "SELECT m.name, p.name, p.pk, p.type FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type='table' AND m.name "
    "NOT LIKE 'sqlite_%' ORDER BY m.name, p.cid";
// The columns of every SET NULL reference, by table.
constexpr std::string_view kSetNullColumns =
    "SELECT m.name, f.\"from\" FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type='table' AND "
    "m.name NOT LIKE 'sqlite_%' AND f.on_delete='SET NULL' ORDER BY m.name, f.id, f.seq";
constexpr std::string_view kCaptureTriggers =
    "SELECT name, sql FROM sqlite_master WHERE type='trigger' AND name LIKE 'sync\\_%' ESCAPE '\\'";

constexpr std::string_view kSuppressGuard =
    "WHEN (SELECT value FROM sync_runtime WHERE key='suppress_recording') IS NOT '1'";
// While an import deletes, the rows it removes (cascades included) are
// listed, so that it can tell what a deletion took.
constexpr std::string_view kCollectGuard =
    "WHEN (SELECT value FROM sync_runtime WHERE key='collect_removed') IS '1'";
constexpr std::string_view kChangeInsert =
    "INSERT INTO sync_changes(change_id,device_id,entity_type,entity_id,op,payload_json,base_updated_at,created_at)";
constexpr std::string_view kDeviceExpr =
    "COALESCE((SELECT device_id FROM sync_devices ORDER BY created_at LIMIT 1),'local')";
constexpr std::string_view kNowExpr = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

// Every capture trigger hands its change to one view, whose trigger does
// the bookkeeping for all of them: it logs the change stamped after its
// identity's version, gives it that version as its base, makes it the
// version and, for a deletion, writes the tombstone. A connection parses
// every trigger of the file as it first reads the schema (each read
// connection again after a statistics refresh), and the capture triggers
// are most of that text: written out in each of them, the bookkeeping was
// over half of it. The insert into the view itself counts as no changed
// row.
constexpr std::string_view kCaptureView =
    "CREATE VIEW sync_capture(entity_type,entity_id,identity,op,payload_json,base_updated_at) AS "
    "SELECT NULL,NULL,NULL,NULL,NULL,NULL WHERE 0";
constexpr std::string_view kCaptureViewTrigger = "sync_capture_record";
constexpr std::string_view kCaptureInsert =
    "INSERT INTO sync_capture(entity_type,entity_id,identity,op,payload_json,base_updated_at)";
constexpr std::string_view kStoredCaptureView =
    "SELECT (SELECT sql FROM sqlite_master WHERE type='view' AND name='sync_capture'), (SELECT sql FROM "
    "sqlite_master WHERE type='trigger' AND name=?1)";

// The trigger of the capture view; last_insert_rowid() names the change
// its first statement logged until it ends.
std::string capture_view_trigger() {
  std::string sql = "CREATE TRIGGER " + std::string(kCaptureViewTrigger) + " INSTEAD OF INSERT ON sync_capture BEGIN ";
  sql += kChangeInsert;
  sql += " VALUES (lower(hex(randomblob(16))), ";
  sql += kDeviceExpr;
  sql += ", new.entity_type, new.entity_id, new.op, new.payload_json, new.base_updated_at, ";
  sql += sync::stamp_sql("new.entity_type", "new.identity", kNowExpr);
  sql += "); ";
  sql += sync::record_version_sql("new.entity_type", "new.identity", "new.op='delete'");
  sql += " INSERT OR REPLACE INTO sync_tombstones(entity_type,entity_id,change_id,deleted_at) SELECT new.entity_type, "
         "new.entity_id, change_id, ";
  sql += kNowExpr;
  sql += " FROM sync_changes WHERE new.op='delete' AND rowid=last_insert_rowid(); END";
  return sql;
}

const std::string& capture_view_trigger_sql() {
  static const std::string* const sql = new std::string(capture_view_trigger());
  return *sql;
}

// Whether the file holds the view and its trigger as built here.
Result<bool> capture_view_current(Database& db) {
  Stmt stored = db.statement(kStoredCaptureView);
  stored.bind(1, kCaptureViewTrigger);
  TAVRIN_RETURN_IF_ERROR(stored.step_row());
  return stored.opt_text(0) == kCaptureView && stored.opt_text(1) == capture_view_trigger_sql();
}

Status replace_capture_view(Database& db) {
  return db.exec("DROP VIEW IF EXISTS sync_capture;\n" + std::string(kCaptureView) + ";\n" +
                 capture_view_trigger_sql() + ";");
}

struct CapturedTable {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::string> keys;          // in key order
  std::vector<std::string> set_null;      // columns of SET NULL foreign keys
  std::vector<std::string> text_columns;  // of TEXT affinity: never a REAL
};

// SQLite's rule for a column of TEXT affinity: a declared type naming CHAR,
// CLOB or TEXT, and not INT (which gives INTEGER affinity first).
bool text_affinity(std::string type) {
  for (char& ch : type) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  auto has = [&](std::string_view part) { return type.find(part) != std::string::npos; };
  return !has("INT") && (has("CHAR") || has("CLOB") || has("TEXT"));
}

bool name_is_captured(const std::string& name) {
  return table_class(name).sync_captured();
}

Result<std::vector<CapturedTable>> read_captured_tables(Database& db) {
  std::vector<CapturedTable> out;
  std::vector<std::pair<int64_t, std::string>> pk;
  auto finish = [&]() {
    if (out.empty()) return;
    if (pk.empty()) {
      out.pop_back();  // no key column: not captured
      return;
    }
    std::sort(pk.begin(), pk.end());
    for (auto& [pos, col] : pk) out.back().keys.push_back(col);
    pk.clear();
  };
  Stmt s = db.statement(kTableColumns);
  while (true) {
    auto row = s.step();
    if (!row.ok()) return row.status();
    if (!*row) break;
    std::string table = s.text(0);
    if (!name_is_captured(table)) continue;
    if (out.empty() || out.back().name != table) {
      finish();
      out.push_back({table, {}, {}, {}, {}});
    }
    out.back().columns.push_back(s.text(1));
    if (text_affinity(s.text(3))) out.back().text_columns.push_back(s.text(1));
    if (s.int64(2) > 0) pk.emplace_back(s.int64(2), s.text(1));
  }
  finish();
  Stmt f = db.statement(kSetNullColumns);
  size_t at = 0;
  TAVRIN_RETURN_IF_ERROR(f.for_each_row([&]() -> Status {
    const std::string table = f.text(0);
    while (at < out.size() && out[at].name < table) ++at;
    if (at < out.size() && out[at].name == table) out[at].set_null.push_back(f.text(1));
    return Status();
  }));
  return out;
}

// _ai, _au, _ad capture; _ar lists removed rows; _an lists rows a SET NULL
// rewrites (only on tables with such references).
constexpr const char* kSuffixes[] = {"_ai", "_au", "_ad", "_ar", "_an"};
constexpr size_t kTriggerKinds = std::size(kSuffixes);

struct TriggerTexts {
  std::string names[kTriggerKinds];
  std::string sql[kTriggerKinds];  // as sqlite_master stores them; empty: none
};

TriggerTexts build_triggers(const CapturedTable& t) {
  const std::string q = quote_ident(t.name);
  const std::string l = quote_literal(t.name);
  const std::string id_new = sync_entity_id_expression("new", t.keys);
  const std::string id_old = sync_entity_id_expression("old", t.keys);
  const std::string payload_new = sync_payload_expression("new", t.name, t.columns, t.text_columns);
  const std::string payload_old = sync_payload_expression("old", t.name, t.columns, t.text_columns);
  const std::string identity_new = sync_identity_expression("new", t.name, t.keys, t.columns, t.text_columns);
  const std::string identity_old = sync_identity_expression("old", t.name, t.keys, t.columns, t.text_columns);
  const bool has_updated_at = std::find(t.columns.begin(), t.columns.end(), "updated_at") != t.columns.end();
  const std::string base = has_updated_at ? "old.updated_at" : "NULL";

  // The change, as the capture view takes it.
  auto change = [&](std::string_view op, const std::string& id, const std::string& identity,
                    const std::string& payload, std::string_view b) {
    std::string sql(kCaptureInsert);
    sql += " VALUES (" + l + ", " + id + ", " + identity + ", '";
    sql += op;
    sql += "', " + payload + ", ";
    sql += b;
    sql += ");";
    return sql;
  };
  auto listed = [&](std::string_view into, const std::string& payload) {
    return "INSERT INTO " + std::string(into) + "(entity_type,entity_id,payload_json) VALUES (" + l + ", " + id_old +
           ", " + payload + ");";
  };
  // A row a SET NULL rewrites is listed by what names it and the values of
  // its SET NULL columns before: the rest of the row the rewrite leaves.
  std::vector<std::string> naming = t.keys;
  for (const auto* cols : {&sync::natural_key_columns(t.name), &t.set_null}) {
    for (const std::string& c : *cols) {
      if (std::find(naming.begin(), naming.end(), c) == naming.end()) naming.push_back(c);
    }
  }

  TriggerTexts out;
  for (size_t i = 0; i < kTriggerKinds; ++i) out.names[i] = "sync_" + t.name + kSuffixes[i];
  std::string set_null_cols;
  for (const std::string& c : t.set_null) set_null_cols += (set_null_cols.empty() ? "" : ", ") + quote_ident(c);
  const std::string events[kTriggerKinds] = {"AFTER INSERT ON " + q, "AFTER UPDATE ON " + q, "AFTER DELETE ON " + q,
                                             "AFTER DELETE ON " + q, "AFTER UPDATE OF " + set_null_cols + " ON " + q};
  const std::string body[kTriggerKinds] = {
      change("insert", id_new, identity_new, payload_new, "NULL"),
      change("update", id_new, identity_new, payload_new, base),
      change("delete", id_old, identity_old, payload_old, base),
      listed("sync_removed_rows", payload_old),
      listed("sync_nulled_rows", sync_payload_expression("old", t.name, naming, t.text_columns)),
  };
  for (size_t i = 0; i < kTriggerKinds; ++i) {
    if (i == 4 && t.set_null.empty()) continue;
    const std::string_view guard = i >= 3 ? kCollectGuard : kSuppressGuard;
    out.sql[i] = "CREATE TRIGGER " + quote_ident(out.names[i]) + " " + events[i] + " " + std::string(guard) +
                 " BEGIN " + body[i] + " END";
  }
  return out;
}

bool triggers_current(const std::unordered_map<std::string, std::string>& stored, const TriggerTexts& t) {
  for (size_t i = 0; i < kTriggerKinds; ++i) {
    auto it = stored.find(t.names[i]);
    if (t.sql[i].empty() ? it != stored.end() : (it == stored.end() || it->second != t.sql[i])) return false;
  }
  return true;
}

// Changes logged before the settings capture emptied API keys: their keys
// are emptied in place, so none stays readable in the log.
Status blank_logged_secrets(Database& db) {
  const std::string key = "json_extract(payload_json,'$.key')";
  const std::string value = "json_extract(payload_json,'$.value')";
  const std::string sql = "UPDATE sync_changes SET payload_json = json_set(payload_json,'$.value'," +
                          sync::blanked_settings_value_sql(key, value) +
                          ") WHERE entity_type = 'app_settings' AND json_valid(payload_json) AND " + key +
                          " IN ('api_key','api_profiles') AND json_type(payload_json,'$.value') = 'text'";
  return db.exec(sql);
}

Status replace_triggers(Database& db, const TriggerTexts& t) {
  std::string batch;
  for (size_t i = 0; i < kTriggerKinds; ++i) batch += "DROP TRIGGER IF EXISTS " + quote_ident(t.names[i]) + ";\n";
  for (size_t i = 0; i < kTriggerKinds; ++i) {
    if (!t.sql[i].empty()) batch += t.sql[i] + ";\n";
  }
  return db.exec(batch);
}

}  // namespace

Status install_capture_triggers(Database& db) {
  // Every table is read before any trigger changes, so a failed read
  // changes nothing. The installer holds the write lock throughout, so the
  // layout read here is the one the triggers are built for.
  auto tables = read_captured_tables(db);
  if (!tables.ok()) return tables.status();
  std::unordered_map<std::string, std::string> stored;
  {
    Stmt s = db.statement(kCaptureTriggers);
    while (true) {
      auto row = s.step();
      if (!row.ok()) return row.status();
      if (!*row) break;
      stored.emplace(s.text(0), s.text(1));
    }
  }
  std::vector<TriggerTexts> stale;
  for (const CapturedTable& t : *tables) {
    TriggerTexts texts = build_triggers(t);
    if (!triggers_current(stored, texts)) stale.push_back(std::move(texts));
  }
  TAVRIN_ASSIGN_OR_RETURN(bool view_current, capture_view_current(db));
  if (stale.empty() && view_current) return Status();
  auto txn = Transaction::begin(db, TxnMode::kImmediate, "capture_triggers");
  if (!txn.ok()) return txn.status();
  if (!view_current) TAVRIN_RETURN_IF_ERROR(replace_capture_view(db));
  for (const TriggerTexts& t : stale) {
    TAVRIN_RETURN_IF_ERROR(replace_triggers(db, t));
    if (t.names[0] == "sync_app_settings_ai") TAVRIN_RETURN_IF_ERROR(blank_logged_secrets(db));
  }
  return txn->commit();
}

Status install_sync_schema(Database& db) {
  bool devices_existed = false;
  {
    Stmt s = db.statement(kDevicesExist);
    TAVRIN_RETURN_IF_ERROR(s.step_row());
    devices_existed = s.int64(0) != 0;
  }
  bool versions_existed = false;
  {
    Stmt s = db.statement(kVersionsExist);
    TAVRIN_RETURN_IF_ERROR(s.step_row());
    versions_existed = s.int64(0) != 0;
  }
  TAVRIN_RETURN_IF_ERROR(db.exec(kSyncTables));
  TAVRIN_RETURN_IF_ERROR(db.exec(kDropNaturalKeyIndex));
  // An older file's log and tombstones say which versions it holds.
  if (!versions_existed) TAVRIN_RETURN_IF_ERROR(fill_sync_versions(db));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kBootstrapRow, devices_existed ? "completed" : "required"));
  return install_capture_triggers(db);
}

std::span<const TableClass> sync_table_classes() {
  static constexpr TableClass kRows[] = {
      {"sync_devices", kTableLocal},
      {"sync_changes", kTableLocal},
      {"sync_tombstones", kTableLocal},
      {"sync_conflicts", kTableLocal},
      {"sync_cursors", kTableLocal},
      {"sync_horizons", kTableLocal},
      {"sync_removed_rows", kTableLocal},
      {"sync_nulled_rows", kTableLocal},
      {"sync_versions", kTableLocal},
      {"sync_kept_aside", kTableLocal},
      {"sync_runtime", kTableLocal},
      {"sync_bootstrap_state", kTableLocal},
  };
  return kRows;
}

}  // namespace tavrin::db::schema

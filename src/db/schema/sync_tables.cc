// The sync store's tables and the change-capture triggers of every
// captured table.
//
// Each captured table T carries sync_T_ai, sync_T_au and sync_T_ad, which
// write one row of sync_changes per changed row (and a tombstone on delete)
// unless sync_runtime.suppress_recording is '1', and sync_T_ar, which lists
// a deleted row in sync_removed_rows while sync_runtime.collect_removed is
// '1' (only ever inside an import's transaction). The trigger texts are built
// from the table's columns as they are now; a trigger whose stored text
// already equals the one built is left in place, so an open of a current
// file rewrites nothing, and every table rebuilt or widened earlier in the
// open gets triggers of its new shape (an older file's triggers too).
//
// A tombstone names the delete's own change: the row the trigger's first
// statement inserted, which last_insert_rowid() gives inside a trigger.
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

// Imports look up the changes of a natural key (one row under whichever id).
std::string natural_key_index_sql() {
  return "CREATE INDEX IF NOT EXISTS idx_sync_changes_natural_key ON sync_changes(entity_type, " +
         sync::natural_key_sql("entity_type", "payload_json") + ") WHERE entity_type IN " +
         std::string(sync::natural_key_tables_sql());
}

constexpr std::string_view kBootstrapRow =
    "INSERT OR IGNORE INTO sync_bootstrap_state(singleton,state,completed_at) VALUES (1, ?1, CASE WHEN "
    "?1='completed' THEN strftime('%Y-%m-%dT%H:%M:%fZ','now') END)";

// Every table with its columns in one read (a join with the table-info
// function), in name order and then column order.
constexpr std::string_view kTableColumns =
    "SELECT m.name, p.name, p.pk FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type='table' AND m.name "
    "NOT LIKE 'sqlite_%' ORDER BY m.name, p.cid";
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

struct CapturedTable {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::string> keys;  // in key order
};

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
      out.push_back({table, {}, {}});
    }
    out.back().columns.push_back(s.text(1));
    if (s.int64(2) > 0) pk.emplace_back(s.int64(2), s.text(1));
  }
  finish();
  return out;
}

constexpr int kTriggerCount = 4;

struct TriggerTexts {
  std::string names[kTriggerCount];  // _ai, _au, _ad, _ar
  std::string sql[kTriggerCount];    // as sqlite_master stores them
};

TriggerTexts build_triggers(const CapturedTable& t) {
  const std::string q = quote_ident(t.name);
  const std::string l = quote_literal(t.name);
  const std::string id_new = sync_entity_id_expression("new", t.keys);
  const std::string id_old = sync_entity_id_expression("old", t.keys);
  const std::string payload_new = sync_payload_expression("new", t.name, t.columns);
  const std::string payload_old = sync_payload_expression("old", t.name, t.columns);
  const bool has_updated_at = std::find(t.columns.begin(), t.columns.end(), "updated_at") != t.columns.end();
  const std::string base = has_updated_at ? "old.updated_at" : "NULL";

  auto change = [&](std::string_view op, const std::string& id, const std::string& payload, std::string_view b) {
    std::string sql(kChangeInsert);
    sql += " VALUES (lower(hex(randomblob(16))), ";
    sql += kDeviceExpr;
    sql += ", " + l + ", " + id + ", '";
    sql += op;
    sql += "', " + payload + ", ";
    sql += b;
    sql += ", ";
    sql += kNowExpr;
    sql += ");";
    return sql;
  };

  TriggerTexts out;
  const char* suffix[kTriggerCount] = {"_ai", "_au", "_ad", "_ar"};
  const char* event[kTriggerCount] = {"AFTER INSERT ON ", "AFTER UPDATE ON ", "AFTER DELETE ON ",
                                      "AFTER DELETE ON "};
  for (int i = 0; i < kTriggerCount; ++i) out.names[i] = "sync_" + t.name + suffix[i];
  std::string body[kTriggerCount] = {
      change("insert", id_new, payload_new, "NULL"),
      change("update", id_new, payload_new, base),
      change("delete", id_old, payload_old, base) +
          " INSERT OR REPLACE INTO sync_tombstones(entity_type,entity_id,change_id,deleted_at) VALUES (" + l + ", " +
          id_old + ", (SELECT change_id FROM sync_changes WHERE rowid = last_insert_rowid()), " +
          std::string(kNowExpr) + ");",
      "INSERT INTO sync_removed_rows(entity_type,entity_id,payload_json) VALUES (" + l + ", " + id_old + ", " +
          payload_old + ");",
  };
  for (int i = 0; i < kTriggerCount; ++i) {
    const std::string_view guard = i == 3 ? kCollectGuard : kSuppressGuard;
    out.sql[i] = "CREATE TRIGGER " + quote_ident(out.names[i]) + " " + event[i] + q + " " + std::string(guard) +
                 " BEGIN " + body[i] + " END";
  }
  return out;
}

bool triggers_current(const std::unordered_map<std::string, std::string>& stored, const TriggerTexts& t) {
  for (int i = 0; i < kTriggerCount; ++i) {
    auto it = stored.find(t.names[i]);
    if (it == stored.end() || it->second != t.sql[i]) return false;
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
  for (int i = 0; i < kTriggerCount; ++i) batch += "DROP TRIGGER IF EXISTS " + quote_ident(t.names[i]) + ";\n";
  for (int i = 0; i < kTriggerCount; ++i) batch += t.sql[i] + ";\n";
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
  if (stale.empty()) return Status();
  auto txn = Transaction::begin(db, TxnMode::kImmediate, "capture_triggers");
  if (!txn.ok()) return txn.status();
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
  TAVRIN_RETURN_IF_ERROR(db.exec(kSyncTables));
  TAVRIN_RETURN_IF_ERROR(db.exec(natural_key_index_sql()));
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
      {"sync_runtime", kTableLocal},
      {"sync_bootstrap_state", kTableLocal},
  };
  return kRows;
}

}  // namespace tavrin::db::schema

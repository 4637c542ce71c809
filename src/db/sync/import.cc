// The import transaction, the conflict test, the change log entries and the
// foreign-key pruning and check.
#include "db/sync/import.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "common/ids.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/large_pass.h"
#include "db/records.h"
#include "db/sync/apply.h"
#include "db/sync/devices.h"
#include "db/sync/log.h"
#include "db/sync/secrets.h"
#include "db/sync/sync_internal.h"
#include "db/sync/tables.h"
#include "db/transaction.h"
#include "platform/files.h"

namespace tavrin::db::sync {

namespace {

constexpr std::string_view kDeferForeignKeys = "PRAGMA defer_foreign_keys = ON;";
constexpr std::string_view kSuppress =
    "INSERT INTO sync_runtime(key,value) VALUES('suppress_recording',?1) ON CONFLICT(key) DO UPDATE SET "
    "value=excluded.value";
constexpr std::string_view kRecordChange =
    "INSERT OR IGNORE INTO sync_changes(change_id,device_id,entity_type,entity_id,op,payload_json,base_updated_at,"
    "created_at,applied_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)";
constexpr std::string_view kMarkApplied = "UPDATE sync_changes SET applied_at=?2 WHERE change_id=?1";
// The given ids that the log already holds, in one statement.
constexpr std::string_view kLoggedIds =
    "SELECT j.value FROM json_each(?1) j JOIN sync_changes c ON c.change_id = j.value";
constexpr std::string_view kTombstoned = "SELECT 1 FROM sync_tombstones WHERE entity_type=?1 AND entity_id=?2";
constexpr std::string_view kWriteConflict =
    "INSERT INTO sync_conflicts(id,entity_type,entity_id,local_change_id,remote_change_id,reason,local_payload_json,"
    "remote_payload_json,status,created_at) VALUES(?1,?2,?3,NULL,?4,?5,?6,?7,'open',?8)";
constexpr std::string_view kForeignKeyCheck = "PRAGMA foreign_key_check";
constexpr std::string_view kForeignKeyOf =
    "SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?1) WHERE id=?2 ORDER BY seq";

constexpr std::string_view kRemoteBaseReason = "local-change-after-remote-base";
constexpr std::string_view kApplyFailedReason = "apply-failed: ";
constexpr std::string_view kForeignKeyMessage =
    "FOREIGN KEY constraint failed while importing sync packet. Missing referenced records: ";

// Rows of these tables hang off a parent and go with it: one whose parent
// is missing after an import is removed rather than failing it.
constexpr std::array<std::string_view, 28> kChildTables = {
    "links",
    "block_supertags",
    "field_values",
    "relation_values",
    "workflow_transition_events",
    "trait_field_definitions",
    "supertag_traits",
    "semantic_relations",
    "asset_refs",
    "source_block_links",
    "source_locations",
    "source_highlights",
    "annotations",
    "ai_citation_sources",
    "dashboard_views",
    "whiteboard_files",
    "whiteboard_refs",
    "page_editor_view_configs",
    "page_prose_layout_items",
    "page_mindmap_layouts",
    "page_mindmap_node_visuals",
    "page_mindmap_settings",
    "page_mindmap_snapshots",
    "page_mindmap_viewports",
    "manual_time_entries",
    "pomodoro_interruptions",
    "block_pomodoro_prefs",
    "automation_rule_stats",
};

bool is_child_table(std::string_view table) {
  return std::find(kChildTables.begin(), kChildTables.end(), table) != kChildTables.end();
}

// A change the table's own rules refuse; it is held back, not fatal.
bool refused_by_constraint(Database& db) {
  const int rc = sqlite3_extended_errcode(db.raw()) & 0xff;
  return rc == SQLITE_CONSTRAINT || rc == SQLITE_MISMATCH;
}

std::string entity_key(const SyncChange& c) {
  std::string k = c.entity_type;
  k.push_back('\0');
  k += c.entity_id;
  return k;
}

Stmt keyed_select(Database& db, const TableInfo& t, std::string_view what, const std::vector<SqlValue>& key) {
  Stmt s = db.statement(std::string("SELECT ") + std::string(what) + " FROM " + t.quoted + " WHERE " +
                        key_where_clause(t.keys));
  for (size_t i = 0; i < key.size(); ++i) bind_sql_value(s, static_cast<int>(i + 1), key[i]);
  return s;
}

// The local row as a JSON object of every column; {} when it is missing.
Result<json> local_row(Database& db, const TableInfo& t, const std::vector<SqlValue>& key) {
  std::string cols;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i > 0) cols += ",";
    cols += quote_sql_identifier(t.columns[i]);
  }
  Stmt s = keyed_select(db, t, cols, key);
  json row = json::object();
  TAVRIN_ASSIGN_OR_RETURN(bool found, s.step());
  if (!found) return row;
  for (size_t i = 0; i < t.columns.size(); ++i) row[t.columns[i]] = sqlite_value_to_json(s, static_cast<int>(i));
  if (holds_secrets(t.name, row)) blank_secrets(row);
  return row;
}

Result<bool> row_exists(Database& db, const TableInfo& t, const std::vector<SqlValue>& key) {
  Stmt s = keyed_select(db, t, "1", key);
  return s.step();
}

Result<bool> tombstoned(Database& db, const SyncChange& c) {
  Stmt s = db.statement(kTombstoned);
  s.bind(1, c.entity_type).bind(2, c.entity_id);
  return s.step();
}

Status write_conflict(Database& db, const SyncChange& c, std::string_view reason, const json& local,
                      const std::string& now) {
  json remote = c.payload;
  if (holds_secrets(c.entity_type, remote)) blank_secrets(remote);
  return db::run(db, kWriteConflict, new_uuid_v4(), c.entity_type, c.entity_id, c.change_id, reason,
                 jsontext::compact(local), jsontext::compact(remote), now);
}

struct ForeignKeyViolation {
  std::string table;
  std::optional<int64_t> rowid;
  std::string parent;
  int64_t fkid = 0;
};

Result<std::vector<ForeignKeyViolation>> foreign_key_violations(Database& db) {
  std::vector<ForeignKeyViolation> out;
  Stmt s = db.statement(kForeignKeyCheck);
  TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
    ForeignKeyViolation v;
    TAVRIN_RETURN_IF_ERROR(s.read(0, v.table));
    if (!s.is_null(1)) v.rowid = s.int64(1);
    TAVRIN_RETURN_IF_ERROR(s.read(2, v.parent));
    v.fkid = s.int64(3);
    out.push_back(std::move(v));
    return Status();
  }));
  return out;
}

// True when the parent that `v`'s row is missing was deleted here: the
// row's reference columns, read as the parent's key, name a tombstone.
Result<bool> parent_tombstoned(Database& db, TableCatalog& catalog, const ForeignKeyViolation& v) {
  TAVRIN_ASSIGN_OR_RETURN(const TableInfo* parent, catalog.synced(v.parent));
  if (parent == nullptr || !v.rowid || !is_plain_sql_identifier(v.table)) return false;
  std::vector<std::string> from, to;
  {
    Stmt s = db.statement(kForeignKeyOf);
    s.bind(1, v.table).bind(2, v.fkid);
    TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
      from.push_back(s.text(1));
      to.push_back(s.is_null(2) ? std::string() : s.text(2));
      return Status();
    }));
  }
  if (from.size() != parent->keys.size()) return false;
  for (size_t i = 0; i < to.size(); ++i) {
    if (!to[i].empty() && to[i] != parent->keys[i]) return false;
  }
  std::string cols;
  for (size_t i = 0; i < from.size(); ++i) cols += (i > 0 ? "," : "") + quote_sql_identifier(from[i]);
  Stmt row = db.statement("SELECT " + cols + " FROM " + quote_sql_identifier(v.table) + " WHERE rowid=?1");
  row.bind(1, *v.rowid);
  TAVRIN_ASSIGN_OR_RETURN(bool found, row.step());
  if (!found) return false;
  std::vector<json> values;
  for (size_t i = 0; i < from.size(); ++i) values.push_back(sqlite_value_to_json(row, static_cast<int>(i)));
  std::vector<const json*> refs;
  for (const json& value : values) refs.push_back(&value);
  row = Stmt();
  SyncChange probe;
  probe.entity_type = parent->name;
  probe.entity_id = entity_id_from_values(refs);
  return tombstoned(db, probe);
}

std::string violation_message(const std::vector<ForeignKeyViolation>& rows) {
  std::string out(kForeignKeyMessage);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += "; ";
    out += rows[i].table + "(rowid=" + (rows[i].rowid ? std::to_string(*rows[i].rowid) : "NULL") + ") -> " +
           rows[i].parent + " fk#" + std::to_string(rows[i].fkid);
  }
  return out;
}

// The pruning passes; the violations the last pass left.
Result<std::vector<ForeignKeyViolation>> prune(Database& db, uint64_t& deleted) {
  TableCatalog catalog(db);
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(std::vector<ForeignKeyViolation> rows, foreign_key_violations(db));
    std::vector<ForeignKeyViolation> left;
    uint64_t deleted_now = 0;
    for (ForeignKeyViolation& v : rows) {
      bool remove = false;
      if (v.rowid) {
        if (is_child_table(v.table)) {
          TAVRIN_ASSIGN_OR_RETURN(const TableInfo* child, catalog.synced(v.table));
          remove = child != nullptr;
        }
        if (!remove) {
          TAVRIN_ASSIGN_OR_RETURN(remove, parent_tombstoned(db, catalog, v));
        }
      }
      if (!remove) {
        left.push_back(std::move(v));
        continue;
      }
      Stmt del = db.statement("DELETE FROM " + quote_sql_identifier(v.table) + " WHERE rowid=?1");
      del.bind(1, *v.rowid);
      TAVRIN_RETURN_IF_ERROR(del.run());
      deleted_now += static_cast<uint64_t>(db.changes());
    }
    deleted += deleted_now;
    // A deleted row may have been the parent of another: check again.
    if (deleted_now == 0) return left;
  }
}

// How one deciding change is taken.
enum class Outcome { kApplied, kConflict };

class Importer {
 public:
  Importer(Database& db, const SyncPacket& packet, std::string local_device)
      : db_(db), packet_(packet), local_device_(std::move(local_device)), catalog_(db), now_(now_rfc3339()) {}

  Status run(SyncImportResult& out) {
    TAVRIN_ASSIGN_OR_RETURN(std::vector<size_t> taken, select_changes(out));
    // Entities in the order of their first change; the last change decides.
    std::unordered_map<std::string, size_t> group_of;
    std::vector<std::vector<size_t>> groups;
    for (size_t i : taken) {
      auto [it, added] = group_of.emplace(entity_key(packet_.changes[i]), groups.size());
      if (added) groups.emplace_back();
      groups[it->second].push_back(i);
    }
    std::vector<size_t> deciding;  // index into groups
    deciding.reserve(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) deciding.push_back(g);
    std::vector<size_t> last(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      size_t best = groups[g][0];
      for (size_t i : groups[g]) {
        if (packet_.changes[i].created_at >= packet_.changes[best].created_at) best = i;
      }
      last[g] = best;
    }
    std::stable_sort(deciding.begin(), deciding.end(), [&](size_t a, size_t b) {
      return precedes_in_change_order(packet_.changes[last[a]], packet_.changes[last[b]]);
    });
    for (size_t g : deciding) {
      TAVRIN_ASSIGN_OR_RETURN(Outcome outcome, take(packet_.changes[last[g]], groups[g]));
      for (size_t i : groups[g]) TAVRIN_RETURN_IF_ERROR(record_remote_sync_change(db_, packet_.changes[i], now_));
      if (outcome == Outcome::kConflict) {
        ++out.conflicts;
        out.imported_changes += groups[g].size() - 1;
      } else {
        out.imported_changes += groups[g].size();
      }
    }
    return Status();
  }

 private:
  // The changes that are neither this device's own nor logged already (nor
  // repeated in the packet), in packet order.
  Result<std::vector<size_t>> select_changes(SyncImportResult& out) {
    std::vector<std::string> ids;
    for (const SyncChange& c : packet_.changes) {
      if (c.device_id != local_device_) ids.push_back(c.change_id);
    }
    std::unordered_set<std::string> logged;
    if (!ids.empty()) {
      Stmt s = db_.statement(kLoggedIds);
      s.bind(1, ids);
      TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
        logged.insert(s.text(0));
        return Status();
      }));
    }
    std::vector<size_t> taken;
    for (size_t i = 0; i < packet_.changes.size(); ++i) {
      const SyncChange& c = packet_.changes[i];
      if (c.device_id == local_device_ || !logged.insert(c.change_id).second) {
        ++out.skipped_changes;
      } else {
        taken.push_back(i);
      }
    }
    return taken;
  }

  Result<Outcome> take(const SyncChange& c, const std::vector<size_t>& group) {
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* t, catalog_.synced(c.entity_type));
    if (t != nullptr && c.op != "delete") {
      // The key is decoded only where a test needs it; the upsert takes its
      // key from the payload.
      std::optional<std::vector<SqlValue>> key;
      auto key_of = [&]() -> Result<const std::vector<SqlValue>*> {
        if (!key) {
          TAVRIN_ASSIGN_OR_RETURN(key, decode_entity_key(c.entity_id, t->keys.size()));
        }
        return &*key;
      };
      if (c.base_updated_at && t->has_updated_at) {
        TAVRIN_ASSIGN_OR_RETURN(const std::vector<SqlValue>* k, key_of());
        TAVRIN_ASSIGN_OR_RETURN(bool conflict, changed_after_base(*t, *c.base_updated_at, *k));
        if (conflict) {
          TAVRIN_ASSIGN_OR_RETURN(json local, local_row(db_, *t, *k));
          TAVRIN_RETURN_IF_ERROR(write_conflict(db_, c, kRemoteBaseReason, local, now_));
          return Outcome::kConflict;
        }
      }
      TAVRIN_ASSIGN_OR_RETURN(bool skip, superseded_here(*t, c, key_of, group));
      if (skip) return Outcome::kApplied;
    }
    Status st = apply_sync_change(db_, catalog_, c);
    if (st.ok()) return Outcome::kApplied;
    if (t == nullptr || !refused_by_constraint(db_)) return st;
    // The failed statement was backed out whole by SQLite.
    json local = json::object();
    if (auto key = decode_entity_key(c.entity_id, t->keys.size()); key.ok()) {
      TAVRIN_ASSIGN_OR_RETURN(local, local_row(db_, *t, *key));
    }
    TAVRIN_RETURN_IF_ERROR(write_conflict(db_, c, std::string(kApplyFailedReason) + st.message(), local, now_));
    return Outcome::kConflict;
  }

  // The local row was edited after the state the remote edit started from.
  // Texts compare byte by byte; a missing row or a NULL updated_at is no
  // conflict.
  Result<bool> changed_after_base(const TableInfo& t, const std::string& base, const std::vector<SqlValue>& key) {
    Stmt s = keyed_select(db_, t, "updated_at", key);
    TAVRIN_ASSIGN_OR_RETURN(bool found, s.step());
    if (!found || s.is_null(0)) return false;
    return s.text(0) > base;
  }

  // A delete here wins over an update of the row, unless the group brings
  // the row back; a parent row sent along is only filled in where missing.
  template <class KeyOf>
  Result<bool> superseded_here(const TableInfo& t, const SyncChange& c, KeyOf& key_of,
                               const std::vector<size_t>& group) {
    const bool dependency = c.change_id.starts_with(kSnapshotPrefix);
    if (!dependency && c.op != "update") return false;
    if (!dependency) {
      const bool reinserted = std::any_of(group.begin(), group.end(), [&](size_t i) {
        const SyncChange& other = packet_.changes[i];
        return other.op == "insert" && !other.change_id.starts_with(kSnapshotPrefix);
      });
      if (reinserted) return false;
    }
    TAVRIN_ASSIGN_OR_RETURN(bool gone, tombstoned(db_, c));
    if (gone && dependency) return true;
    if (!gone && !dependency) return false;
    TAVRIN_ASSIGN_OR_RETURN(const std::vector<SqlValue>* key, key_of());
    TAVRIN_ASSIGN_OR_RETURN(bool present, row_exists(db_, t, *key));
    return dependency ? present : !present;
  }

  Database& db_;
  const SyncPacket& packet_;
  const std::string local_device_;
  TableCatalog catalog_;
  const std::string now_;
};

}  // namespace

Status set_sync_recording_suppressed(Database& db, bool on) {
  return db::run(db, kSuppress, on ? "1" : "0");
}

Status record_remote_sync_change(Database& db, const SyncChange& c, const std::optional<std::string>& applied_at) {
  Stmt s = db.statement(kRecordChange);
  s.bind(1, c.change_id)
      .bind(2, c.device_id)
      .bind(3, c.entity_type)
      .bind(4, c.entity_id)
      .bind(5, c.op)
      .bind(6, jsontext::compact(c.payload))
      .bind(7, c.base_updated_at)
      .bind(8, c.created_at)
      .bind(9, applied_at);
  // The log admits only insert, update and delete: OR IGNORE also passes
  // over a change of another kind, which was applied but is not entered.
  return s.run();
}

Status mark_sync_change_applied(Database& db, std::string_view change_id, std::string_view applied_at) {
  return db::run(db, kMarkApplied, change_id, applied_at);
}

Status store_received_watermark(Database& db, std::string_view device_id, const SyncWatermark& w) {
  return set_sync_cursor(db, received_watermark_key(device_id), compact_text(w));
}

Result<uint64_t> prune_orphaned_child_rows(Database& db) {
  uint64_t deleted = 0;
  TAVRIN_ASSIGN_OR_RETURN(auto left, prune(db, deleted));
  (void)left;
  return deleted;
}

Result<std::optional<std::string>> check_foreign_keys_after_import(Database& db) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<ForeignKeyViolation> rows, foreign_key_violations(db));
  if (rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(violation_message(rows));
}

Result<SyncImportResult> import_sync_packet_data(Database& db, const SyncPacket& packet) {
  TAVRIN_ASSIGN_OR_RETURN(SyncDevice device, register_sync_device(db));
  // A large packet's transaction touches more pages than the usual cache
  // holds; without room for them it rereads its own writes from the disk.
  LargePass pass(db);
  // IMMEDIATE: other connections write to the file too, and the import
  // writes for sure; waiting for the lock up front beats failing halfway.
  TAVRIN_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TxnMode::kImmediate, "import_sync_packet"));
  TAVRIN_RETURN_IF_ERROR(db.exec(kDeferForeignKeys));
  TAVRIN_RETURN_IF_ERROR(set_sync_recording_suppressed(db, true));
  SyncImportResult out;
  out.source_device_id = packet.device.device_id;
  out.source_watermark = packet.watermark;
  Importer importer(db, packet, device.device_id);
  TAVRIN_RETURN_IF_ERROR(importer.run(out));
  TAVRIN_RETURN_IF_ERROR(set_sync_cursor(db, kLastImportedAtCursor, now_rfc3339()));
  if (packet.watermark) TAVRIN_RETURN_IF_ERROR(store_received_watermark(db, out.source_device_id, *packet.watermark));
  uint64_t pruned = 0;
  TAVRIN_ASSIGN_OR_RETURN(std::vector<ForeignKeyViolation> left, prune(db, pruned));
  TAVRIN_RETURN_IF_ERROR(set_sync_recording_suppressed(db, false));
  if (!left.empty()) return Status::conflict(violation_message(left));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return out;
}

Result<SyncImportResult> import_sync_packet(Database& db, const PacketPathRules& rules,
                                            const std::string& source_path) {
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path path, checked_packet_path(rules, source_path));
  TAVRIN_ASSIGN_OR_RETURN(std::string text, platform::read_whole_file(path, {.regular_only = true}));
  if (!is_valid_utf8(text)) return Status::invalid_argument("stream did not contain valid UTF-8");
  TAVRIN_ASSIGN_OR_RETURN(SyncPacket packet, parse_sync_packet_text(text));
  return import_sync_packet_data(db, packet);
}

}  // namespace tavrin::db::sync

// The upsert, the keyed delete with its tombstone, the natural-key row and
// the statistics merge.
#include "db/sync/apply.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/statement_records.h"
#include "db/sync/secrets.h"

namespace tavrin::db::sync {

namespace {

constexpr std::string_view kTombstone =
    "INSERT OR REPLACE INTO sync_tombstones(entity_type,entity_id,change_id,deleted_at) VALUES(?1,?2,?3,?4)";
constexpr std::string_view kDeleteLegacyStats =
    "DELETE FROM automation_rule_stats WHERE rule_id=?1 AND device_id='legacy'";

// Statistics converge whatever order the devices' changes arrive in: counts
// by maximum, times by the latest; an error text travels only with a
// failure time at least as late as the stored one. Every expression sees
// the row as it was before the update.
constexpr std::string_view kMergeStats = R"sql(INSERT INTO automation_rule_stats(rule_id,device_id,success_count,failure_count,last_triggered_at,last_success_at,last_failure_at,last_error)
VALUES(?1,?2,?3,?4,?5,?6,?7,?8)
ON CONFLICT(rule_id,device_id) DO UPDATE SET
success_count=MAX(success_count,excluded.success_count),
failure_count=MAX(failure_count,excluded.failure_count),
last_triggered_at=CASE WHEN last_triggered_at IS NULL OR excluded.last_triggered_at>last_triggered_at THEN excluded.last_triggered_at ELSE last_triggered_at END,
last_success_at=CASE WHEN last_success_at IS NULL OR excluded.last_success_at>last_success_at THEN excluded.last_success_at ELSE last_success_at END,
last_error=CASE WHEN excluded.last_failure_at IS NOT NULL AND (last_failure_at IS NULL OR excluded.last_failure_at>=last_failure_at) THEN excluded.last_error ELSE last_error END,
last_failure_at=CASE WHEN last_failure_at IS NULL OR excluded.last_failure_at>last_failure_at THEN excluded.last_failure_at ELSE last_failure_at END)sql";

constexpr std::string_view kStatsTable = "automation_rule_stats";

bool is_json_array_text(std::string_view text) {
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  return parsed.is_array();
}

// The payload names every column of the natural key.
bool names_natural_key(const json& payload, const std::vector<std::string>& natural) {
  return payload.is_object() &&
         std::all_of(natural.begin(), natural.end(), [&](const std::string& c) { return payload.contains(c); });
}

// `"a" IS ?<first> AND "b" IS ?<first+1> ...`: NULLs match NULLs.
std::string natural_key_match(const std::vector<std::string>& natural, int first) {
  std::string out;
  for (size_t i = 0; i < natural.size(); ++i) {
    if (i > 0) out += " AND ";
    out += quote_sql_identifier(natural[i]) + " IS ?" + std::to_string(first + static_cast<int>(i));
  }
  return out;
}

void bind_natural_key(Stmt& s, const std::vector<std::string>& natural, const json& payload, int first) {
  for (size_t i = 0; i < natural.size(); ++i) {
    bind_sql_value(s, first + static_cast<int>(i), json_to_sql_value(payload[natural[i]]));
  }
}

Status apply_delete(Database& db, const TableInfo& table, const SyncChange& c) {
  if (table.name == kStatsTable && !is_json_array_text(c.entity_id)) {
    // Statistics kept before they were per device: one row per rule.
    return db::run(db, kDeleteLegacyStats, c.entity_id);
  }
  // A natural-key row is one row whichever id it has here: the delete takes
  // the row that holds the deleted row's natural key, and leaves alone a row
  // of another natural key that has the id now.
  const std::vector<std::string>& natural = natural_key_columns(table.name);
  if (!natural.empty() && names_natural_key(c.payload, natural)) {
    Stmt by_natural = db.statement("DELETE FROM " + table.quoted + " WHERE " + natural_key_match(natural, 1));
    bind_natural_key(by_natural, natural, c.payload, 1);
    TAVRIN_RETURN_IF_ERROR(by_natural.run());
  } else {
    TAVRIN_ASSIGN_OR_RETURN(std::vector<SqlValue> key, decode_entity_key(c.entity_id, table.keys.size()));
    Stmt del = db.statement("DELETE FROM " + table.quoted + " WHERE " + key_where_clause(table.keys));
    for (size_t i = 0; i < key.size(); ++i) bind_sql_value(del, static_cast<int>(i + 1), key[i]);
    TAVRIN_RETURN_IF_ERROR(del.run());
  }
  return write_sync_tombstone(db, c);
}

std::optional<std::string> string_member(const json& payload, std::string_view key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int64_t positive_count(const json& payload, std::string_view key) {
  auto it = payload.find(key);
  if (it == payload.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return std::max<int64_t>(it->get<int64_t>(), 0);
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
  }
  return 0;
}

Status merge_stats(Database& db, const json& payload) {
  if (!payload.is_object()) return Status();
  auto rule_id = string_member(payload, "rule_id");
  if (!rule_id) return Status();
  Stmt s = db.statement(kMergeStats);
  s.bind(1, *rule_id)
      .bind(2, string_member(payload, "device_id").value_or("legacy"))
      .bind(3, positive_count(payload, "success_count"))
      .bind(4, positive_count(payload, "failure_count"))
      .bind(5, string_member(payload, "last_triggered_at"))
      .bind(6, string_member(payload, "last_success_at"))
      .bind(7, string_member(payload, "last_failure_at"))
      .bind(8, string_member(payload, "last_error"));
  return s.run();
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string joined_quoted(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ",";
    out += quote_sql_identifier(names[i]);
  }
  return out;
}

// The insert of the given columns (in name order); one that names only key
// columns leaves a row already there as it is.
std::string insert_sql(const TableInfo& t, const std::vector<std::string>& cols) {
  std::string sql = "INSERT INTO " + t.quoted + "(" + joined_quoted(cols) + ") VALUES(";
  for (size_t i = 0; i < cols.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  const bool keys_only = std::all_of(cols.begin(), cols.end(), [&](const std::string& c) { return contains(t.keys, c); });
  if (keys_only) return "INSERT OR IGNORE" + sql.substr(6);
  return sql;
}

// The rows holding the payload's natural key (NULLs equal here: the
// table's UNIQUE constraint lets a link to a page, target_block_id NULL,
// repeat) become one: the first keeps the row, the others go. Returns the
// id of the one kept, none when no row holds the natural key.
Result<std::optional<std::string>> natural_key_holder(Database& db, const TableInfo& t,
                                                      const std::vector<std::string>& natural, const json& payload) {
  const std::string id = quote_sql_identifier(t.keys[0]);
  Stmt find = db.statement("SELECT " + id + " FROM " + t.quoted + " WHERE " + natural_key_match(natural, 1) +
                           " ORDER BY " + id);
  bind_natural_key(find, natural, payload, 1);
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> holders, find.read_text_column());
  find = Stmt();
  if (holders.empty()) return std::optional<std::string>();
  Stmt del = db.statement("DELETE FROM " + t.quoted + " WHERE " + id + "=?1");
  for (size_t i = 1; i < holders.size(); ++i) {
    del.bind(1, holders[i]);
    TAVRIN_RETURN_IF_ERROR(del.run());
    del.reset();
  }
  return std::optional<std::string>(holders[0]);
}

// UPDATE of the given columns of the row whose id is `holder`, its id
// among them.
Status update_holder(Database& db, const TableInfo& t, const std::vector<std::string>& cols, const json& payload,
                     const std::string& holder) {
  std::string set;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) set += ",";
    set += quote_sql_identifier(cols[i]) + "=?" + std::to_string(i + 2);
  }
  Stmt s = db.statement("UPDATE " + t.quoted + " SET " + set + " WHERE " + quote_sql_identifier(t.keys[0]) + "=?1");
  s.bind(1, holder);
  for (size_t i = 0; i < cols.size(); ++i) {
    bind_sql_value(s, static_cast<int>(i + 2), json_to_sql_value(payload[cols[i]]));
  }
  return s.run();
}

// UPDATE of the given non-key columns of the keyed row; true when a row
// was there.
Result<bool> update_existing(Database& db, const TableInfo& t, const std::vector<std::string>& cols,
                             const json& payload) {
  std::string set;
  int n = static_cast<int>(t.keys.size());
  std::vector<const std::string*> bound;
  for (const std::string& c : cols) {
    if (contains(t.keys, c)) continue;
    if (!set.empty()) set += ",";
    set += quote_sql_identifier(c) + "=?" + std::to_string(++n);
    bound.push_back(&c);
  }
  if (set.empty()) return false;
  Stmt s = db.statement("UPDATE " + t.quoted + " SET " + set + " WHERE " + key_where_clause(t.keys));
  for (size_t i = 0; i < t.keys.size(); ++i) {
    bind_sql_value(s, static_cast<int>(i + 1), json_to_sql_value(payload[t.keys[i]]));
  }
  for (size_t i = 0; i < bound.size(); ++i) {
    bind_sql_value(s, static_cast<int>(t.keys.size() + i + 1), json_to_sql_value(payload[*bound[i]]));
  }
  TAVRIN_RETURN_IF_ERROR(s.run());
  return db.changes() > 0;
}

Status apply_upsert(Database& db, const TableInfo& t, const json& given) {
  if (!given.is_object()) return Status();
  std::vector<std::string> cols;
  cols.reserve(t.columns.size());
  for (const std::string& c : t.columns) {
    if (given.contains(c)) cols.push_back(c);
  }
  for (const std::string& k : t.keys) {
    if (!contains(cols, k)) return Status();
  }
  std::sort(cols.begin(), cols.end());
  // A natural-key row takes the incoming values, its id included, under
  // whichever id it had here.
  const std::vector<std::string>& natural = natural_key_columns(t.name);
  if (!natural.empty() && t.keys.size() == 1 && names_natural_key(given, natural)) {
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> holder, natural_key_holder(db, t, natural, given));
    if (holder) return update_holder(db, t, cols, given, *holder);
  }
  // The row it names is updated where it is, and only a missing one is
  // inserted (reporting any constraint it breaks, a required column the
  // change leaves out among them). No upsert: SQLite lets an upsert's own
  // conflict handling stand over that of every statement its row's
  // triggers run, so a trigger's INSERT OR IGNORE would fail once one row
  // is written twice in a transaction.
  TAVRIN_ASSIGN_OR_RETURN(bool updated, update_existing(db, t, cols, given));
  if (updated) return Status();
  Stmt s = db.statement(insert_sql(t, cols));
  for (size_t i = 0; i < cols.size(); ++i) {
    bind_sql_value(s, static_cast<int>(i + 1), json_to_sql_value(given[cols[i]]));
  }
  return s.run();
}

}  // namespace

Status apply_sync_change(Database& db, TableCatalog& catalog, const SyncChange& change) {
  TAVRIN_ASSIGN_OR_RETURN(const TableInfo* table, catalog.synced(change.entity_type));
  if (table == nullptr) return Status();
  if (change.op == "delete") return apply_delete(db, *table, change);
  if (table->name == kStatsTable) return merge_stats(db, change.payload);
  if (holds_secrets(table->name, change.payload)) {
    TAVRIN_ASSIGN_OR_RETURN(LocalSecrets local, read_local_secrets(db));
    json payload = change.payload;
    keep_local_secrets(payload, local);
    return apply_upsert(db, *table, payload);
  }
  return apply_upsert(db, *table, change.payload);
}

Status apply_sync_change(Database& db, const SyncChange& change) {
  TableCatalog catalog(db);
  return apply_sync_change(db, catalog, change);
}

Status write_sync_tombstone(Database& db, const SyncChange& c) {
  return db::run(db, kTombstone, c.entity_type, c.entity_id, c.change_id, c.created_at);
}

}  // namespace tavrin::db::sync

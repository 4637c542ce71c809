// Table classes, schema reads, keys, value conversions and the change order.
#include "db/sync/tables.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/table_classes.h"

namespace tavrin::db::sync {

namespace {

// Entity ids of composite keys are short JSON arrays; deeper text is junk.
constexpr size_t kMaxKeyDepth = 16;
// Its rows of one rule, kept before they were per device, are deleted by
// the bare rule id.
constexpr std::string_view kLegacyStatsTable = "automation_rule_stats";

// The name comparison is case-sensitive here, although SQLite resolves table names without regard
// to case, so a name in other letter case counts as no table.
constexpr std::string_view kTableCount = "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1";
// The pk column is 0 outside the key and otherwise the 1-based place within it. The third column
// is 1 where an insert must supply a value. "notnull" is quoted because it is also an SQL keyword.
constexpr std::string_view kTableInfo =
    "SELECT name, pk, \"notnull\" AND dflt_value IS NULL FROM pragma_table_info(?1) ORDER BY cid";
// The "to" column is NULL when the constraint names no column and so means the referenced primary
// key.
constexpr std::string_view kForeignKeys =
    "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(?1)";
constexpr std::string_view kTableNames = "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name";
// Moves with every change of the schema, by this connection or another.
constexpr std::string_view kSchemaVersion = "PRAGMA schema_version";
// Name under which the connection keeps the Reads. TableCatalog::reads() casts whatever lies there
// without a check, so nothing of another type may be kept under it.
constexpr std::string_view kKeptReads = "sync.table_catalog";

// Keys are in key order, which need not be column order, and required leaves the key columns out.
struct Schema {
  std::vector<std::string> columns;
  std::vector<std::string> keys;
  std::vector<std::string> required;
};

// Columns and key of a plain, not local-only name (empty lists otherwise).
Result<Schema> read_schema(Database& db, std::string_view table) {
  Schema out;
  if (!is_plain_sql_identifier(table) || is_local_only_table(table)) return out;
  Stmt s = db.statement(kTableInfo);
  s.bind(1, table);
  // Rows arrive in column order, so key columns are gathered with their positions and sorted
  // afterwards. For columns (a, b) with PRIMARY KEY (b, a), the pairs (2, a) and (1, b) sort to
  // the keys b, a.
  std::vector<std::pair<int64_t, std::string>> pk;
  TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
    std::string name;
    int64_t position = 0;
    bool required = false;
    TAVRIN_RETURN_IF_ERROR(s.read(0, name));
    TAVRIN_RETURN_IF_ERROR(s.read(1, position));
    TAVRIN_RETURN_IF_ERROR(s.read(2, required));
    if (position > 0) pk.emplace_back(position, name);
    if (required && position == 0) out.required.push_back(name);
    // The name is moved only here, after the key and required lists have taken their copies.
    out.columns.push_back(std::move(name));
    return Status();
  }));
  std::sort(pk.begin(), pk.end());
  for (auto& [position, name] : pk) out.keys.push_back(std::move(name));
  return out;
}

Result<bool> table_exists(Database& db, std::string_view table) {
  TAVRIN_ASSIGN_OR_RETURN(int64_t n, query_int(db, kTableCount, table));
  return n != 0;
}

// First part of the sort key: -1 for deletes of tables with a natural key, 0 for inserts and any
// unknown op, 1 for updates, 2 for the other deletes.
int op_class(const SyncChange& c) {
  if (c.op == "delete") return natural_key_columns(c.entity_type).empty() ? 2 : -1;
  if (c.op == "update") return 1;
  return 0;
}

}  // namespace

bool is_local_only_table(std::string_view table) {
  return !db::table_class(table).synced();
}

// Explicit ASCII ranges keep the answer independent of the locale and refuse every non-ASCII byte,
// as well as quotes, spaces and dots.
bool is_plain_sql_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Parameters are numbered from 1 in key order, so the key values must be bound at 1 to n in the
// order decode_entity_key returns them. An empty list gives an empty string, which is no usable
// WHERE condition.
std::string key_where_clause(const std::vector<std::string>& key_columns) {
  std::string out;
  for (size_t i = 0; i < key_columns.size(); ++i) {
    if (i > 0) out += " AND ";
    out += quote_sql_identifier(key_columns[i]) + "=?" + std::to_string(i + 1);
  }
  return out;
}

SqlValue json_to_sql_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return nullptr;
    case json::value_t::boolean: return int64_t{value.get<bool>() ? 1 : 0};
    case json::value_t::number_integer: return value.get<int64_t>();
    case json::value_t::number_unsigned: {
      const uint64_t u = value.get<uint64_t>();
      // 9223372036854775807 still fits and stays an INTEGER, while 9223372036854775808 becomes a
      // REAL and may lose its low digits. A plain cast would turn it negative.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
      return static_cast<double>(u);
    }
    case json::value_t::number_float: return value.get<double>();
    case json::value_t::string: return value.get<std::string>();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary: return jsontext::compact(value);
  }
  // Not reached for a valid type, since the switch names every one.
  return nullptr;
}

void bind_sql_value(Stmt& stmt, int index, const SqlValue& value) {
  // The visitor picks the bind overload for the type the variant holds, so each alternative of
  // SqlValue needs one in Stmt.
  std::visit([&](const auto& v) { stmt.bind(index, v); }, value);
}

json sqlite_value_to_json(const Stmt& stmt, int i) {
  switch (stmt.column_type(i)) {
    case SQLITE_INTEGER: return stmt.int64(i);
    case SQLITE_FLOAT: {
      const double d = stmt.real(i);
      // JSON has no way to write infinity or NaN.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case SQLITE_TEXT: return stmt.text(i);
    case SQLITE_BLOB: {
      const std::string bytes = stmt.blob(i);
      json out = json::array();
      // Going through unsigned char keeps bytes in 0 to 255; the byte 0xFF becomes 255 and not -1.
      for (unsigned char b : bytes) out.push_back(static_cast<int>(b));
      return out;
    }
    default: return nullptr;
  }
}

Result<std::vector<SqlValue>> decode_entity_key(std::string_view entity_id, size_t key_count) {
  std::vector<SqlValue> out;
  // The id is not parsed, so text that looks like JSON, such as 5 or [1], stays that very text.
  if (key_count == 1) {
    out.emplace_back(std::string(entity_id));
    return out;
  }
  TAVRIN_ASSIGN_OR_RETURN(json parsed, jsonr::parse_json_text(entity_id, kMaxKeyDepth));
  if (!parsed.is_array()) {
    return Status::invalid_argument(jsonr::invalid_type(jsonr::describe_value(parsed), "a sequence"));
  }
  // A wrong length is refused here because the values are matched to key columns by position
  // alone.
  if (parsed.size() != key_count) {
    return Status::invalid_argument("Composite entity id expected " + std::to_string(key_count) + " values, got " +
                                    std::to_string(parsed.size()));
  }
  // Elements keep their JSON type, unlike a single-column key: the id ["a",5] gives the TEXT a and
  // the INTEGER 5.
  for (const json& v : parsed) out.push_back(json_to_sql_value(v));
  return out;
}

// Inverse of decode_entity_key for composite keys. The values "a" and 5 give ["a",5], while a lone
// "a" gives a without quotes and a lone 5 gives 5. A null pointer counts as JSON null, so a lone
// missing value gives the text null. With a single key the string "5" and the number 5 yield the
// same id.
std::string entity_id_from_values(const std::vector<const json*>& key_values) {
  static const json kNull;
  if (key_values.size() == 1) {
    const json& v = key_values[0] != nullptr ? *key_values[0] : kNull;
    return v.is_string() ? v.get<std::string>() : jsontext::compact(v);
  }
  json arr = json::array();
  for (const json* v : key_values) arr.push_back(v != nullptr ? *v : kNull);
  return jsontext::compact(arr);
}

int sync_table_priority(std::string_view table) {
  // Built once and never freed, so it can still be used during static destruction. The string_view
  // keys point at literals, which live as long as the program.
  static const auto* priorities = [] {
    auto* m = new std::unordered_map<std::string_view, int>;
    const std::pair<int, std::vector<std::string_view>> groups[] = {
        {0, {"app_settings", "prompt_overrides", "prompt_skills"}},
        {10, {"pages"}},
        {20, {"tags", "supertags", "semantic_relation_types"}},
        {30, {"blocks"}},
        {40, {"block_tags", "block_supertags"}},
        {50, {"traits", "field_definitions"}},
        {60,
         {"supertag_traits", "trait_field_definitions", "field_values", "relation_values",
          "workflow_transition_events"}},
        {70, {"links", "semantic_relations"}},
        {80, {"saved_views", "supertag_views"}},
        {90, {"chains", "chain_templates"}},
        {100, {"chain_nodes"}},
        {110, {"chain_edges"}},
        {120, {"dashboards", "whiteboards", "markdown_projections"}},
        {130,
         {"dashboard_views", "whiteboard_files", "whiteboard_refs", "page_editor_view_configs",
          "page_prose_layout_items", "page_mindmap_layouts", "page_mindmap_node_visuals", "page_mindmap_settings",
          "page_mindmap_snapshots", "page_mindmap_viewports"}},
        {140, {"assets", "sources"}},
        {150, {"asset_refs", "source_locations", "source_highlights", "source_block_links", "reading_sessions"}},
        {160, {"annotations"}},
        {170, {"workbenches"}},
        {180, {"workbench_items", "workbench_notes", "workbench_events"}},
        {190, {"pomodoro_sessions", "manual_time_entries"}},
        {200, {"automation_rules", "pomodoro_interruptions", "block_pomodoro_prefs"}},
        {210, {"ai_conversations", "automation_rule_stats"}},
        {220, {"ai_messages", "ai_citation_sources"}},
        {230, {"agent_mutations"}},
    };
    for (const auto& [priority, names] : groups) {
      // emplace keeps the first entry, so a table listed in two groups would take the earlier
      // group's priority.
      for (std::string_view n : names) m->emplace(n, priority);
    }
    return m;
  }();
  auto it = priorities->find(table);
  // 500 lies beyond every listed group: unlisted tables are inserted last and, once negated,
  // deleted first within their class.
  return it == priorities->end() ? 500 : it->second;
}

namespace {

using ChangeOrderKey = std::tuple<int, int, std::string_view, std::string_view>;

// Negating the priority reverses the table order for deletes: blocks (-30) go before pages (-10),
// whereas inserts take pages (10) before blocks (30). The two text parts are views into the
// change, so the key must not outlive it or survive a move of its strings.
ChangeOrderKey change_order_key(const SyncChange& c) {
  const int priority = sync_table_priority(c.entity_type);
  return ChangeOrderKey(op_class(c), c.op == "delete" ? -priority : priority, std::string_view(c.created_at),
                        std::string_view(c.change_id));
}

}  // namespace

std::vector<size_t> change_order(const std::vector<const SyncChange*>& changes) {
  // Keys first: a sort compares each change many times.
  std::vector<std::pair<ChangeOrderKey, size_t>> keyed;
  keyed.reserve(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) keyed.emplace_back(change_order_key(*changes[i]), i);
  // Only the keys are compared, not the positions; changes with equal keys keep their input order
  // through the stable sort.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<size_t> order;
  order.reserve(keyed.size());
  for (const auto& k : keyed) order.push_back(k.second);
  return order;
}

void sort_changes_in_change_order(std::vector<SyncChange>& changes) {
  std::vector<const SyncChange*> held;
  held.reserve(changes.size());
  for (const SyncChange& c : changes) held.push_back(&c);
  // The order is complete before any change is moved. change_order holds views into the strings of
  // these changes, and moving them during the sort would leave its keys dangling.
  const std::vector<size_t> order = change_order(held);
  std::vector<SyncChange> sorted;
  sorted.reserve(changes.size());
  // Each position occurs once in the order, so no change is moved from twice.
  for (size_t i : order) sorted.push_back(std::move(changes[i]));
  changes = std::move(sorted);
}

// The returned reference points at storage that is never freed, so callers may hold it. Column
// order matters: change_identity_sql writes the values into the identity in this order, and
// another order would no longer match identities already stored.
const std::vector<std::string>& natural_key_columns(std::string_view table) {
  static const auto* keys = new std::map<std::string_view, std::vector<std::string>>{
      {"field_values", {"block_id", "field_def_id"}},
      {"links", {"source_block_id", "target_page_id", "target_block_id", "link_type"}},
      {"asset_refs", {"asset_id", "ref_type", "ref_id"}},
      {"semantic_relations", {"source_block_id", "target_block_id", "relation_type_id"}},
  };
  static const auto* kNone = new std::vector<std::string>;
  auto it = keys->find(table);
  return it == keys->end() ? *kNone : it->second;
}

// For field_values, the payload {"block_id":"b1","field_def_id":"f1"} gives ["b1","f1"]; without
// field_def_id the inner CASE has no match, yields NULL, and COALESCE falls back to the id
// expression. The json_valid test comes first because SQLite's JSON functions raise an error on
// malformed text. The expressions are pasted in several times, so they must be free of side
// effects.
std::string change_identity_sql(std::string_view type_expr, std::string_view id_expr, std::string_view payload_expr) {
  // This list, the IN list below and natural_key_columns must name the same tables. One missing
  // from either list here would fall back to its entity id, and one without natural-key columns
  // would produce broken SQL.
  static const std::string_view kTables[] = {"field_values", "links", "asset_refs", "semantic_relations"};
  const std::string p(payload_expr);
  std::string out = "COALESCE(CASE WHEN " + std::string(type_expr) +
                    " IN ('field_values','links','asset_refs','semantic_relations') AND json_valid(" + p +
                    ") THEN CASE " + std::string(type_expr);
  for (std::string_view table : kTables) {
    const std::vector<std::string>& cols = natural_key_columns(table);
    std::string named, values;
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i > 0) {
        named += " AND ";
        values += ",";
      }
      // json_type returns SQL NULL only when the member is absent; for a JSON null it returns the
      // text 'null'. A link with "target_block_id":null therefore still counts as fully named, and
      // its identity holds null in that place.
      named += "json_type(" + p + ",'$." + cols[i] + "') IS NOT NULL";
      values += "json_extract(" + p + ",'$." + cols[i] + "')";
    }
    out += " WHEN '" + std::string(table) + "' THEN CASE WHEN " + named + " THEN json_array(" + values + ") END";
  }
  return out + " END END, " + std::string(id_expr) + ")";
}

bool TableInfo::has_column(std::string_view column) const {
  return std::find(columns.begin(), columns.end(), column) != columns.end();
}

Status check_entity_key(const TableInfo& t, std::string_view entity_id) {
  if (t.keys.size() == 1) return Status();
  Result<std::vector<SqlValue>> key = decode_entity_key(entity_id, t.keys.size());
  if (key.ok()) return Status();
  // Only ids that are no JSON array pass as bare rule ids. An array of the wrong length keeps its
  // decoding error.
  if (t.name == kLegacyStatsTable && !json::parse(entity_id, nullptr, /*allow_exceptions=*/false).is_array()) {
    return Status();
  }
  return key.status();
}

// What one connection has read under one schema version. Both maps fill on demand, and std::less<>
// allows lookups by string_view without building a string.
struct TableCatalog::Reads {
  int64_t schema_version = 0;
  std::map<std::string, std::unique_ptr<TableInfo>, std::less<>> tables;  // null: not synced
  std::map<std::string, std::vector<ForeignKey>, std::less<>> fks;
};

TableCatalog::~TableCatalog() = default;

// The schema version is looked at on first use only; later calls return the same reads even if the
// schema has moved since. That keeps pointers handed out earlier valid for as long as the
// catalogue lives.
Result<TableCatalog::Reads*> TableCatalog::reads() {
  if (reads_ != nullptr) return reads_.get();
  TAVRIN_ASSIGN_OR_RETURN(int64_t version, query_int(db_, kSchemaVersion));
  std::shared_ptr<void>& kept = db_.kept_state(kKeptReads);
  auto held = std::static_pointer_cast<Reads>(kept);
  if (held == nullptr || held->schema_version != version) {
    // A catalogue still in use keeps the reads it began with.
    held = std::make_shared<Reads>();
    held->schema_version = version;
    // Replacing the kept pointer drops only the connection's share; the old reads are freed when
    // the last catalogue holding them goes.
    kept = held;
  }
  reads_ = std::move(held);
  return reads_.get();
}

// Answers are cached either way: a null entry records that the name is not synced, so it costs no
// second query. An error returns before anything is stored, so the next call tries again. The
// pointer belongs to the shared reads and stays put while other tables are added.
Result<const TableInfo*> TableCatalog::synced(std::string_view table) {
  TAVRIN_ASSIGN_OR_RETURN(Reads * r, reads());
  auto& tables = r->tables;
  auto it = tables.find(table);
  if (it != tables.end()) return static_cast<const TableInfo*>(it->second.get());
  std::unique_ptr<TableInfo> info;
  if (is_plain_sql_identifier(table) && !is_local_only_table(table)) {
    TAVRIN_ASSIGN_OR_RETURN(bool exists, table_exists(db_, table));
    if (exists) {
      TAVRIN_ASSIGN_OR_RETURN(Schema schema, read_schema(db_, table));
      // Without a declared primary key there is nothing to address a row by, so the table counts
      // as not synced.
      if (!schema.keys.empty()) {
        info = std::make_unique<TableInfo>();
        info->name = std::string(table);
        info->quoted = quote_sql_identifier(table);
        info->columns = std::move(schema.columns);
        info->keys = std::move(schema.keys);
        info->required = std::move(schema.required);
        info->has_updated_at = info->has_column("updated_at");
      }
    }
  }
  // Taken before the move, which leaves info empty; the object itself stays at the same address.
  const TableInfo* out = info.get();
  tables.emplace(std::string(table), std::move(info));
  return out;
}

// Unlike synced(), this also answers for local-only tables. A name that is not plain gets an empty
// list, which is cached like any other.
Result<const std::vector<ForeignKey>*> TableCatalog::foreign_keys(std::string_view table) {
  TAVRIN_ASSIGN_OR_RETURN(Reads * r, reads());
  auto& fks = r->fks;
  auto it = fks.find(table);
  if (it != fks.end()) return &it->second;
  std::vector<ForeignKey> list;
  if (is_plain_sql_identifier(table)) {
    Stmt s = db_.statement(kForeignKeys);
    s.bind(1, table);
    TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
      ForeignKey fk;
      TAVRIN_RETURN_IF_ERROR(s.read(0, fk.table));
      TAVRIN_RETURN_IF_ERROR(s.read(1, fk.from));
      // A NULL leaves the column name empty, which readers take as the referenced primary key.
      if (!s.is_null(2)) TAVRIN_RETURN_IF_ERROR(s.read(2, fk.to));
      TAVRIN_RETURN_IF_ERROR(s.read(3, fk.on_delete));
      list.push_back(std::move(fk));
      return Status();
    }));
  }
  // Map nodes do not move on later inserts, so the address stays valid as long as the reads do.
  return &fks.emplace(std::string(table), std::move(list)).first->second;
}

// The short-lived catalogue still fills and uses the connection's kept reads, so repeated calls
// under an unchanged schema query only the schema version.
Result<bool> is_synced_table(Database& db, std::string_view table) {
  TableCatalog catalog(db);
  TAVRIN_ASSIGN_OR_RETURN(const TableInfo* info, catalog.synced(table));
  return info != nullptr;
}

// Reads the schema afresh on each call, past the catalogue's cache.
Result<std::vector<std::string>> table_columns(Database& db, std::string_view table) {
  TAVRIN_ASSIGN_OR_RETURN(Schema schema, read_schema(db, table));
  return std::move(schema.columns);
}

Result<std::vector<std::string>> table_primary_key_columns(Database& db, std::string_view table) {
  TAVRIN_ASSIGN_OR_RETURN(Schema schema, read_schema(db, table));
  return std::move(schema.keys);
}

// A refused or unknown table gives false, not an error, because its column list is empty.
Result<bool> table_has_column(Database& db, std::string_view table, std::string_view column) {
  TAVRIN_ASSIGN_OR_RETURN(Schema schema, read_schema(db, table));
  return std::find(schema.columns.begin(), schema.columns.end(), column) != schema.columns.end();
}

// The names are read in full before the catalogue runs its own queries for each. Moving a name out
// is fine, since the catalogue made its own copy.
Result<std::vector<std::string>> list_table_names(Database& db) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> names, query_texts(db, kTableNames));
  TableCatalog catalog(db);
  std::vector<std::string> out;
  for (std::string& name : names) {
    TAVRIN_ASSIGN_OR_RETURN(const TableInfo* info, catalog.synced(name));
    if (info != nullptr) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace tavrin::db::sync

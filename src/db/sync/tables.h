// Which tables sync and what the sync store knows of them: the local-only
// and synced classes, schema reads (columns, primary key, foreign keys),
// identifier quoting, entity keys, the conversions between JSON and SQL
// values, and the change order in which lists of changes are applied.
//
// Classes of tables:
//   - local-only: a table the catalogue (db/table_classes.h) does not class
//     as synced, such as tags or schema_migrations, and every name outside
//     it beginning with "sync_", "sqlite_" or "blocks_fts";
//   - synced: a plain identifier (ASCII letter or "_", then letters, digits,
//     "_") that is not local-only, names a table and has a primary key;
//   - every other name: changes for it are ignored.
// (The capture triggers record by the catalogue's other class, which keeps
// tags and block_tags and leaves out import_sessions.)
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "db/sql_text.h"
#include "db/sync/sync_records.h"

namespace tavrin::db {
class Database;
class Stmt;
}  // namespace tavrin::db

namespace tavrin::db::sync {

bool is_local_only_table(std::string_view table);
bool is_plain_sql_identifier(std::string_view name);
using db::quote_sql_identifier;
// `"a"=?1 AND "b"=?2` for the key columns in order.
std::string key_where_clause(const std::vector<std::string>& key_columns);

// One bindable SQL value.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;
// null -> NULL; true/false -> 1/0; an integer within the signed 64-bit range
// -> INTEGER; any other number -> REAL; a string -> TEXT; an array or object
// -> TEXT holding its compact JSON.
SqlValue json_to_sql_value(const json& value);
void bind_sql_value(Stmt& stmt, int index, const SqlValue& value);
// Column `i` of the current row: NULL -> null, INTEGER -> integer, REAL ->
// number (null when not finite), TEXT -> string, BLOB -> array of bytes.
json sqlite_value_to_json(const Stmt& stmt, int i);

// The key values of an entity id for a table with `key_count` key columns:
// one column takes the whole id as TEXT; more expect the JSON text of an
// array of that length ("Composite entity id expected <n> values, got
// <length>", or the JSON reader's text when it is no array).
Result<std::vector<SqlValue>> decode_entity_key(std::string_view entity_id, size_t key_count);
// The entity id of a row from its key values in key order: one string as
// it is, one other value as its compact JSON, several as the compact JSON
// array (the form the capture triggers write).
std::string entity_id_from_values(const std::vector<const json*>& key_values);

// Parents before children: app_settings/prompts 0, pages 10, ... ,
// agent_mutations 230; any table not listed 500.
int sync_table_priority(std::string_view table);
// Stable sort by (class, priority, createdAt, changeId): inserts (any op
// but update and delete) first, then updates, then deletes; deletes go
// children first (priority negated). Deletes of the natural-key tables
// (links, asset_refs, semantic_relations) come before everything, so a
// row re-made under another id never meets its old self.
void sort_changes_in_change_order(std::vector<SyncChange>& changes);
// The same order over changes held elsewhere: the positions in `changes`,
// first to last (stable). Each change's key is worked out once.
std::vector<size_t> change_order(const std::vector<const SyncChange*>& changes);

// The natural unique key of field_values, links, asset_refs and
// semantic_relations, in key order; empty for every other table. (Tables
// keyed by their natural key, such as block_supertags, need none.)
const std::vector<std::string>& natural_key_columns(std::string_view table);
// SQL of a change's row identity: for those four tables, when the payload
// names every natural-key member, the JSON array text of them (what
// json_array of the row's own columns gives, the capture triggers' form);
// else the entity id. `type_expr`, `id_expr` and `payload_expr` are SQL
// expressions of our own (columns or parameters).
std::string change_identity_sql(std::string_view type_expr, std::string_view id_expr, std::string_view payload_expr);

struct ForeignKey {
  std::string table;      // the referenced table
  std::string from;       // column of the referring table
  std::string to;         // referenced column (empty: the referenced primary key)
  std::string on_delete;  // "CASCADE", "SET NULL", "RESTRICT", "NO ACTION", ...
};

// A synced table as its schema stands.
struct TableInfo {
  std::string name;
  std::string quoted;
  std::vector<std::string> columns;  // schema order
  std::vector<std::string> keys;     // primary key order
  std::vector<std::string> required; // NOT NULL without a default, keys left out
  bool has_updated_at = false;
  bool has_column(std::string_view column) const;
};

// Whether `entity_id` names a row of `t`: its key as decode_entity_key
// reads it (a one-column key takes any text). The statistics of one rule
// kept before they were per device are named by the bare rule id, which
// passes too. Otherwise the decoding's error: a change so named cannot be
// applied anywhere, nor read by a peer that decodes as the import does.
Status check_entity_key(const TableInfo& t, std::string_view entity_id);

// Schema reads: each table's class, columns, key and foreign keys are read
// once per connection and schema (PRAGMA schema_version, looked at as a
// catalogue is first used), and kept with the connection for the next
// operation. A catalogue is valid while the schema does not change, that
// is for one operation under the connection lock.
// Not thread safe; borrows `db`.
class TableCatalog {
 public:
  explicit TableCatalog(Database& db) : db_(db) {}
  ~TableCatalog();
  TableCatalog(const TableCatalog&) = delete;
  TableCatalog& operator=(const TableCatalog&) = delete;

  // The table when it is synced, null when it is not; database errors as
  // they are.
  Result<const TableInfo*> synced(std::string_view table);
  // The table's foreign keys in the order the database lists them.
  Result<const std::vector<ForeignKey>*> foreign_keys(std::string_view table);

  struct Reads;

 private:
  // The connection's reads for the schema as it stands.
  Result<Reads*> reads();

  Database& db_;
  std::shared_ptr<Reads> reads_;  // shared with the connection's kept state
};

// The schema reads one at a time, for callers outside an operation.
Result<bool> is_synced_table(Database& db, std::string_view table);
// Columns in schema order; empty for a name that is not plain or is
// local-only.
Result<std::vector<std::string>> table_columns(Database& db, std::string_view table);
// Key columns in key order; empty as above and for a table without key.
Result<std::vector<std::string>> table_primary_key_columns(Database& db, std::string_view table);
Result<bool> table_has_column(Database& db, std::string_view table, std::string_view column);
// The synced tables in name order.
Result<std::vector<std::string>> list_table_names(Database& db);

}  // namespace tavrin::db::sync

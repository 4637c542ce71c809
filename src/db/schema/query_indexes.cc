// The query planner's own indexes: block membership of each supertag and
// the stored values of each field name, held in the order a query answers
// in (most recently updated first, ties by the block's row id), so that a
// page of a tag or a field is read from the front of one index range rather
// than by reading every member and sorting them.
//
//   query_tag_order   one row per (block_supertags row, its block)
//   query_field_order one row per (field_values row, its block, its field
//                     definition), keyed by the definition's name, which is
//                     what a query names; with the value, and the value
//                     indexed as text and as a number for comparisons
//
// Both are derived from the synced rows and are local: never synced, never
// captured, never journaled (their catalogue rows). Triggers on blocks,
// block_supertags, field_values and field_definitions keep them exactly the
// join they stand for, whichever connection or program writes: every change
// of a row they hang on deletes that row's entries and writes them again from
// the rows as they are now. A file whose tables or triggers are missing or
// older than these texts (a new file, an upgrade, a table rebuilt by an
// earlier step, which takes its triggers with it) gets them dropped and built
// again from the synced rows, in the installer's transaction.
#include <string_view>

#include "db/database.h"
#include "db/schema/schema_internal.h"

namespace tavrin::db::schema {

namespace {

// The texts as the file stores them (no IF NOT EXISTS), so that a current
// file is recognised by comparison and left unwritten.
constexpr std::string_view kTagOrder =
    "CREATE TABLE query_tag_order (supertag_id TEXT NOT NULL, updated_at TEXT NOT NULL, block_rowid INTEGER NOT "
    "NULL, id TEXT NOT NULL, PRIMARY KEY (supertag_id, updated_at, block_rowid)) WITHOUT ROWID";
constexpr std::string_view kTagOrderBlock = "CREATE INDEX idx_query_tag_order_block ON query_tag_order(id)";
constexpr std::string_view kFieldOrder =
    "CREATE TABLE query_field_order (name TEXT NOT NULL, updated_at TEXT NOT NULL, block_rowid INTEGER NOT NULL, "
    "field_def_id TEXT NOT NULL, id TEXT NOT NULL, value TEXT, PRIMARY KEY (name, updated_at, block_rowid, "
    "field_def_id)) WITHOUT ROWID";
constexpr std::string_view kFieldOrderBlock =
    "CREATE INDEX idx_query_field_order_block ON query_field_order(id, field_def_id)";
constexpr std::string_view kFieldOrderValue =
    "CREATE INDEX idx_query_field_order_value ON query_field_order(name, value)";
constexpr std::string_view kFieldOrderNumber =
    "CREATE INDEX idx_query_field_order_number ON query_field_order(name, CAST(value AS REAL))";

#define TAVRIN_TAG_ROW "INSERT OR REPLACE INTO query_tag_order (supertag_id, updated_at, block_rowid, id) "
#define TAVRIN_FIELD_ROW \
  "INSERT OR REPLACE INTO query_field_order (name, updated_at, block_rowid, field_def_id, id, value) "
// The entries of one block, from its rows as they are now.
#define TAVRIN_BLOCK_ENTRIES(b)                                                                                   \
  "  DELETE FROM query_tag_order WHERE id = " b ".id;\n"                                                         \
  "  DELETE FROM query_field_order WHERE id = " b ".id;\n"                                                       \
  "  " TAVRIN_TAG_ROW "SELECT bs.supertag_id, " b ".updated_at, " b ".rowid, " b                                \
  ".id FROM block_supertags bs WHERE bs.block_id = " b ".id;\n"                                                  \
  "  " TAVRIN_FIELD_ROW "SELECT fd.name, " b ".updated_at, " b ".rowid, fv.field_def_id, " b                     \
  ".id, fv.value FROM field_values fv JOIN field_definitions fd ON fd.id = fv.field_def_id WHERE fv.block_id = " b \
  ".id;\n"
#define TAVRIN_TAG_ENTRY(r)                                                                                       \
  "  " TAVRIN_TAG_ROW "SELECT " r ".supertag_id, b.updated_at, b.rowid, b.id FROM blocks b WHERE b.id = " r \
  ".block_id;\n"
#define TAVRIN_FIELD_ENTRY(r)                                                                                    \
  "  " TAVRIN_FIELD_ROW "SELECT fd.name, b.updated_at, b.rowid, " r ".field_def_id, b.id, " r                  \
  ".value FROM blocks b JOIN field_definitions fd ON fd.id = " r ".field_def_id WHERE b.id = " r ".block_id;\n"
#define TAVRIN_DEFINITION_ENTRIES(d)                                                                             \
  "  " TAVRIN_FIELD_ROW "SELECT " d ".name, b.updated_at, b.rowid, fv.field_def_id, b.id, fv.value FROM "       \
  "field_values fv JOIN blocks b ON b.id = fv.block_id WHERE fv.field_def_id = " d ".id;\n"
#define TAVRIN_DEFINITION_GONE(d)                                                                                \
  "  DELETE FROM query_field_order WHERE (id, field_def_id) IN (SELECT block_id, field_def_id FROM field_values " \
  "WHERE field_def_id = " d ".id);\n"

constexpr std::string_view kBlockInserted =
    "CREATE TRIGGER query_order_block_ai AFTER INSERT ON blocks BEGIN\n" TAVRIN_BLOCK_ENTRIES("new") "END";
constexpr std::string_view kBlockUpdated =
    "CREATE TRIGGER query_order_block_au AFTER UPDATE ON blocks WHEN old.updated_at IS NOT new.updated_at OR "
    "old.id IS NOT new.id OR old.rowid IS NOT new.rowid BEGIN\n"
    "  DELETE FROM query_tag_order WHERE id = old.id;\n"
    "  DELETE FROM query_field_order WHERE id = old.id;\n" TAVRIN_BLOCK_ENTRIES("new") "END";
constexpr std::string_view kBlockDeleted =
    "CREATE TRIGGER query_order_block_ad AFTER DELETE ON blocks BEGIN\n"
    "  DELETE FROM query_tag_order WHERE id = old.id;\n"
    "  DELETE FROM query_field_order WHERE id = old.id;\n"
    "END";
constexpr std::string_view kTagInserted =
    "CREATE TRIGGER query_order_tag_ai AFTER INSERT ON block_supertags BEGIN\n" TAVRIN_TAG_ENTRY("new") "END";
constexpr std::string_view kTagUpdated =
    "CREATE TRIGGER query_order_tag_au AFTER UPDATE ON block_supertags BEGIN\n"
    "  DELETE FROM query_tag_order WHERE id = old.block_id AND supertag_id = old.supertag_id;\n" TAVRIN_TAG_ENTRY(
        "new") "END";
constexpr std::string_view kTagDeleted =
    "CREATE TRIGGER query_order_tag_ad AFTER DELETE ON block_supertags BEGIN\n"
    "  DELETE FROM query_tag_order WHERE id = old.block_id AND supertag_id = old.supertag_id;\n"
    "END";
constexpr std::string_view kValueInserted =
    "CREATE TRIGGER query_order_value_ai AFTER INSERT ON field_values BEGIN\n" TAVRIN_FIELD_ENTRY("new") "END";
constexpr std::string_view kValueUpdated =
    "CREATE TRIGGER query_order_value_au AFTER UPDATE ON field_values BEGIN\n"
    "  DELETE FROM query_field_order WHERE id = old.block_id AND field_def_id = old.field_def_id;\n" TAVRIN_FIELD_ENTRY(
        "new") "END";
constexpr std::string_view kValueDeleted =
    "CREATE TRIGGER query_order_value_ad AFTER DELETE ON field_values BEGIN\n"
    "  DELETE FROM query_field_order WHERE id = old.block_id AND field_def_id = old.field_def_id;\n"
    "END";
// A definition's entries go by its values (its rows here carry its name),
// which also reaches values a deletion left behind with foreign keys off.
constexpr std::string_view kDefinitionInserted =
    "CREATE TRIGGER query_order_definition_ai AFTER INSERT ON field_definitions BEGIN\n" TAVRIN_DEFINITION_ENTRIES(
        "new") "END";
constexpr std::string_view kDefinitionUpdated =
    "CREATE TRIGGER query_order_definition_au AFTER UPDATE ON field_definitions WHEN old.id IS NOT new.id OR "
    "old.name IS NOT new.name BEGIN\n" TAVRIN_DEFINITION_GONE("old") TAVRIN_DEFINITION_ENTRIES("new") "END";
constexpr std::string_view kDefinitionDeleted =
    "CREATE TRIGGER query_order_definition_ad AFTER DELETE ON field_definitions BEGIN\n" TAVRIN_DEFINITION_GONE(
        "old") "END";

#undef TAVRIN_TAG_ROW
#undef TAVRIN_FIELD_ROW
#undef TAVRIN_BLOCK_ENTRIES
#undef TAVRIN_TAG_ENTRY
#undef TAVRIN_FIELD_ENTRY
#undef TAVRIN_DEFINITION_ENTRIES
#undef TAVRIN_DEFINITION_GONE

// Filled in key order, before their other indexes exist.
constexpr std::string_view kFillTagOrder =
    "INSERT OR REPLACE INTO query_tag_order (supertag_id, updated_at, block_rowid, id) "
    "SELECT bs.supertag_id, b.updated_at, b.rowid, b.id FROM block_supertags bs JOIN blocks b ON b.id = bs.block_id "
    "ORDER BY 1, 2, 3";
constexpr std::string_view kFillFieldOrder =
    "INSERT OR REPLACE INTO query_field_order (name, updated_at, block_rowid, field_def_id, id, value) "
    "SELECT fd.name, b.updated_at, b.rowid, fv.field_def_id, b.id, fv.value FROM field_values fv "
    "JOIN blocks b ON b.id = fv.block_id JOIN field_definitions fd ON fd.id = fv.field_def_id ORDER BY 1, 2, 3, 4";

struct SchemaObject {
  std::string_view kind;  // as sqlite_master names it
  std::string_view name;
  std::string_view sql;
};

constexpr SchemaObject kTables[] = {
    {"table", "query_tag_order", kTagOrder},
    {"table", "query_field_order", kFieldOrder},
};
constexpr std::string_view kFills[] = {kFillTagOrder, kFillFieldOrder};
// Created once the tables are filled; the tables' own drops take the
// indexes, the triggers hang on the synced tables and are dropped by name.
constexpr SchemaObject kIndexesAndTriggers[] = {
    {"index", "idx_query_tag_order_block", kTagOrderBlock},
    {"index", "idx_query_field_order_block", kFieldOrderBlock},
    {"index", "idx_query_field_order_value", kFieldOrderValue},
    {"index", "idx_query_field_order_number", kFieldOrderNumber},
    {"trigger", "query_order_block_ai", kBlockInserted},
    {"trigger", "query_order_block_au", kBlockUpdated},
    {"trigger", "query_order_block_ad", kBlockDeleted},
    {"trigger", "query_order_tag_ai", kTagInserted},
    {"trigger", "query_order_tag_au", kTagUpdated},
    {"trigger", "query_order_tag_ad", kTagDeleted},
    {"trigger", "query_order_value_ai", kValueInserted},
    {"trigger", "query_order_value_au", kValueUpdated},
    {"trigger", "query_order_value_ad", kValueDeleted},
    {"trigger", "query_order_definition_ai", kDefinitionInserted},
    {"trigger", "query_order_definition_au", kDefinitionUpdated},
    {"trigger", "query_order_definition_ad", kDefinitionDeleted},
};

bool current(Database& db) {
  for (std::span<const SchemaObject> list : {std::span<const SchemaObject>(kTables), std::span<const SchemaObject>(kIndexesAndTriggers)}) {
    for (const SchemaObject& o : list) {
      if (stored_sql(db, o.kind, o.name) != o.sql) return false;
    }
  }
  return true;
}

}  // namespace

Status install_query_indexes(Database& db) {
  if (current(db)) return Status();
  // Triggers first: none may fire into a table being rebuilt.
  for (const SchemaObject& o : kIndexesAndTriggers) {
    if (o.kind == "trigger") TAVRIN_RETURN_IF_ERROR(db.exec("DROP TRIGGER IF EXISTS " + quote_ident(o.name)));
  }
  for (const SchemaObject& o : kTables) {
    TAVRIN_RETURN_IF_ERROR(db.exec("DROP TABLE IF EXISTS " + quote_ident(o.name)));
    TAVRIN_RETURN_IF_ERROR(db.exec(o.sql));
  }
  for (std::string_view fill : kFills) TAVRIN_RETURN_IF_ERROR(db.exec(fill));
  for (const SchemaObject& o : kIndexesAndTriggers) TAVRIN_RETURN_IF_ERROR(db.exec(o.sql));
  return Status();
}

std::span<const TableClass> query_index_table_classes() {
  static constexpr TableClass kRows[] = {
      {"query_field_order", kTableLocal},
      {"query_tag_order", kTableLocal},
  };
  return kRows;
}

}  // namespace tavrin::db::schema

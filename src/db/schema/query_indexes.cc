// Local indexes in answer order for the reads that page through many rows:
// block membership of each supertag, the stored values of each field name
// and the links to each page, each held in the order its read answers in,
// so that a page of a tag, a field or a page's backlinks is read from the
// front of one index range rather than by reading every row and sorting;
// and a page's tags and values in one range, so that a page read finds
// them without a lookup per block wherever the blocks lie in the file.
//
//   query_tag_order   one row per (block_supertags row, its block), most
//                     recently updated block first, ties by row id
//   query_field_order one row per (field_values row, its block, its field
//                     definition), keyed by the definition's name, which is
//                     what a query names, in the same order; with the value
//                     as text and as a number, each indexed for comparisons
//   backlink_order    one row per (links row naming a page and no block, its
//                     source block), most recently updated source first,
//                     ties by block id, as get_backlinks answers
//   page_block_tags   one row per (block_supertags row, its block), by
//                     page, block and tag
//   page_block_values one row per (field_values row, its block), by page,
//                     block and field
//
// All are derived from the synced rows and are local: never synced, never
// captured, never journaled (their catalogue rows). Triggers on blocks,
// block_supertags, field_values, field_definitions and links keep them
// exactly the join they stand for, whichever connection or program writes:
// every change of a row they hang on deletes that row's entries and writes
// them again from the rows as they are now. (One write is beyond them, as
// no writer here issues it: an INSERT OR REPLACE of a value or link row by
// its id alone onto another block, which drops the old row unseen.) A file whose tables or triggers
// are missing or older than these texts (a new file, an upgrade, a table
// rebuilt by an earlier step, which takes its triggers with it) gets them
// dropped and built again from the synced rows, in the installer's
// transaction.
#include <string>
#include <string_view>
#include <vector>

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
    "field_def_id TEXT NOT NULL, id TEXT NOT NULL, value TEXT, number REAL, "
    "PRIMARY KEY (name, updated_at, block_rowid, field_def_id)) WITHOUT ROWID";
constexpr std::string_view kFieldOrderBlock =
    "CREATE INDEX idx_query_field_order_block ON query_field_order(id, field_def_id)";
// With the block id, so that reading by value needs no row of the table
// (which an index on the expression CAST(value AS REAL) would, hence the
// column `number` holding it).
constexpr std::string_view kFieldOrderValue =
    "CREATE INDEX idx_query_field_order_value ON query_field_order(name, value, id)";
constexpr std::string_view kFieldOrderNumber =
    "CREATE INDEX idx_query_field_order_number ON query_field_order(name, number, id)";
constexpr std::string_view kBacklinkOrder =
    "CREATE TABLE backlink_order (target_page_id TEXT NOT NULL, updated_at TEXT NOT NULL, source_block_id TEXT NOT "
    "NULL, link_rowid INTEGER NOT NULL, block_rowid INTEGER NOT NULL, link_type TEXT, PRIMARY KEY (target_page_id, "
    "updated_at, source_block_id, link_rowid)) WITHOUT ROWID";
constexpr std::string_view kBacklinkOrderSource =
    "CREATE INDEX idx_backlink_order_source ON backlink_order(source_block_id, link_rowid)";
// Keyed by page alone, so that an edit, which moves a block in the orders
// above, leaves these unwritten.
constexpr std::string_view kPageTags =
    "CREATE TABLE page_block_tags (page_id TEXT NOT NULL, block_id TEXT NOT NULL, supertag_id TEXT NOT NULL, "
    "PRIMARY KEY (page_id, block_id, supertag_id)) WITHOUT ROWID";
constexpr std::string_view kPageTagsBlock =
    "CREATE INDEX idx_page_block_tags_block ON page_block_tags(block_id, supertag_id)";
constexpr std::string_view kPageValues =
    "CREATE TABLE page_block_values (page_id TEXT NOT NULL, block_id TEXT NOT NULL, field_def_id TEXT NOT NULL, "
    "value TEXT, PRIMARY KEY (page_id, block_id, field_def_id)) WITHOUT ROWID";
constexpr std::string_view kPageValuesBlock =
    "CREATE INDEX idx_page_block_values_block ON page_block_values(block_id, field_def_id)";

// ---- The triggers' statements; `r` names the trigger's row ("new" or "old") ----

std::string tag_row(std::string_view supertag, std::string_view b) {
  return "INSERT OR REPLACE INTO query_tag_order (supertag_id, updated_at, block_rowid, id) SELECT " +
         std::string(supertag) + ", " + std::string(b) + ".updated_at, " + std::string(b) + ".rowid, " +
         std::string(b) + ".id";
}
std::string page_tag_row(std::string_view supertag, std::string_view b) {
  return "INSERT OR REPLACE INTO page_block_tags (page_id, block_id, supertag_id) SELECT " + std::string(b) +
         ".page_id, " + std::string(b) + ".id, " + std::string(supertag);
}
std::string field_row(std::string_view name, std::string_view fv, std::string_view b) {
  const std::string v(fv);
  return "INSERT OR REPLACE INTO query_field_order (name, updated_at, block_rowid, field_def_id, id, value, number) "
         "SELECT " +
         std::string(name) + ", " + std::string(b) + ".updated_at, " + std::string(b) + ".rowid, " + v +
         ".field_def_id, " + std::string(b) + ".id, " + v + ".value, CAST(" + v + ".value AS REAL)";
}
std::string page_value_row(std::string_view fv, std::string_view b) {
  const std::string v(fv);
  return "INSERT OR REPLACE INTO page_block_values (page_id, block_id, field_def_id, value) SELECT " + std::string(b) +
         ".page_id, " + std::string(b) + ".id, " + v + ".field_def_id, " + v + ".value";
}
std::string backlink_row(std::string_view l, std::string_view b) {
  const std::string link(l);
  return "INSERT OR REPLACE INTO backlink_order (target_page_id, updated_at, source_block_id, link_rowid, "
         "block_rowid, link_type) SELECT " +
         link + ".target_page_id, " + std::string(b) + ".updated_at, " + link + ".source_block_id, " + link +
         ".rowid, " + std::string(b) + ".rowid, " + link + ".link_type";
}
// The links a page's backlinks count: to the page, not to one of its blocks.
std::string page_link(std::string_view l) {
  const std::string link(l);
  return link + ".target_page_id IS NOT NULL AND " + link + ".target_block_id IS NULL";
}

// The entries of the block `r` in the orders: as a member, a holder of
// values and a source of links, each at the block's time.
std::string order_entries_gone(std::string_view r) {
  const std::string b(r);
  return "  DELETE FROM query_tag_order WHERE id = " + b + ".id;\n  DELETE FROM query_field_order WHERE id = " + b +
         ".id;\n  DELETE FROM backlink_order WHERE source_block_id = " + b + ".id;\n";
}
// The same written again from its rows as they are now (after deleting any
// left from a row it replaced).
std::string order_entries(std::string_view r) {
  const std::string b(r);
  return order_entries_gone(r) + "  " + tag_row("bs.supertag_id", b) +
         " FROM block_supertags bs WHERE bs.block_id = " + b + ".id;\n  " + field_row("fd.name", "fv", b) +
         " FROM field_values fv JOIN field_definitions fd ON fd.id = fv.field_def_id WHERE fv.block_id = " + b +
         ".id;\n  " + backlink_row("l", b) + " FROM links l WHERE l.source_block_id = " + b + ".id AND " +
         page_link("l") + ";\n";
}
// Its entries by page: its tags and values.
std::string page_entries_gone(std::string_view r) {
  const std::string b(r);
  return "  DELETE FROM page_block_tags WHERE block_id = " + b +
         ".id;\n  DELETE FROM page_block_values WHERE block_id = " + b + ".id;\n";
}
std::string page_entries(std::string_view r) {
  const std::string b(r);
  return page_entries_gone(r) + "  " + page_tag_row("bs.supertag_id", b) +
         " FROM block_supertags bs WHERE bs.block_id = " + b + ".id;\n  " + page_value_row("fv", b) +
         " FROM field_values fv WHERE fv.block_id = " + b + ".id;\n";
}
std::string tag_entry_gone(std::string_view r) {
  const std::string t(r);
  return "  DELETE FROM query_tag_order WHERE id = " + t + ".block_id AND supertag_id = " + t +
         ".supertag_id;\n  DELETE FROM page_block_tags WHERE block_id = " + t + ".block_id AND supertag_id = " + t +
         ".supertag_id;\n";
}
std::string tag_entry(std::string_view r) {
  const std::string t(r);
  return "  " + tag_row(t + ".supertag_id", "b") + " FROM blocks b WHERE b.id = " + t + ".block_id;\n  " +
         page_tag_row(t + ".supertag_id", "b") + " FROM blocks b WHERE b.id = " + t + ".block_id;\n";
}
std::string value_entry_gone(std::string_view r) {
  const std::string v(r);
  return "  DELETE FROM query_field_order WHERE id = " + v + ".block_id AND field_def_id = " + v +
         ".field_def_id;\n  DELETE FROM page_block_values WHERE block_id = " + v + ".block_id AND field_def_id = " + v +
         ".field_def_id;\n";
}
std::string value_entry(std::string_view r) {
  const std::string v(r);
  return "  " + field_row("fd.name", v, "b") + " FROM blocks b JOIN field_definitions fd ON fd.id = " + v +
         ".field_def_id WHERE b.id = " + v + ".block_id;\n  " + page_value_row(v, "b") +
         " FROM blocks b WHERE b.id = " + v + ".block_id;\n";
}
// A definition's entries go by its values (its rows here carry its name),
// which also reaches values a deletion left behind with foreign keys off.
std::string definition_entries_gone(std::string_view r) {
  return "  DELETE FROM query_field_order WHERE (id, field_def_id) IN (SELECT block_id, field_def_id FROM "
         "field_values WHERE field_def_id = " +
         std::string(r) + ".id);\n";
}
std::string definition_entries(std::string_view r) {
  const std::string d(r);
  return "  " + field_row(d + ".name", "fv", "b") +
         " FROM field_values fv JOIN blocks b ON b.id = fv.block_id WHERE fv.field_def_id = " + d + ".id;\n";
}
std::string link_entry_gone(std::string_view r) {
  const std::string l(r);
  return "  DELETE FROM backlink_order WHERE source_block_id = " + l + ".source_block_id AND link_rowid = " + l +
         ".rowid;\n";
}
std::string link_entry(std::string_view r) {
  const std::string l(r);
  return "  " + backlink_row(l, "b") + " FROM blocks b WHERE b.id = " + l + ".source_block_id AND " + page_link(l) +
         ";\n";
}

std::string trigger(std::string_view name, std::string_view event, std::string body) {
  return "CREATE TRIGGER " + std::string(name) + " " + std::string(event) + " BEGIN\n" + body + "END";
}

// Filled in key order, before their other indexes exist.
constexpr std::string_view kFillTagOrder =
    "INSERT OR REPLACE INTO query_tag_order (supertag_id, updated_at, block_rowid, id) "
    "SELECT bs.supertag_id, b.updated_at, b.rowid, b.id FROM block_supertags bs JOIN blocks b ON b.id = bs.block_id "
    "ORDER BY 1, 2, 3";
constexpr std::string_view kFillFieldOrder =
    "INSERT OR REPLACE INTO query_field_order (name, updated_at, block_rowid, field_def_id, id, value, number) "
    "SELECT fd.name, b.updated_at, b.rowid, fv.field_def_id, b.id, fv.value, CAST(fv.value AS REAL) "
    "FROM field_values fv JOIN blocks b ON b.id = fv.block_id JOIN field_definitions fd ON fd.id = fv.field_def_id "
    "ORDER BY 1, 2, 3, 4";
constexpr std::string_view kFillBacklinkOrder =
    "INSERT OR REPLACE INTO backlink_order (target_page_id, updated_at, source_block_id, link_rowid, block_rowid, "
    "link_type) SELECT l.target_page_id, b.updated_at, l.source_block_id, l.rowid, b.rowid, l.link_type FROM links l "
    "JOIN blocks b ON b.id = l.source_block_id WHERE l.target_page_id IS NOT NULL AND l.target_block_id IS NULL "
    "ORDER BY 1, 2, 3, 4";
constexpr std::string_view kFillPageTags =
    "INSERT OR REPLACE INTO page_block_tags (page_id, block_id, supertag_id) "
    "SELECT b.page_id, b.id, bs.supertag_id FROM block_supertags bs JOIN blocks b ON b.id = bs.block_id "
    "ORDER BY 1, 2, 3";
constexpr std::string_view kFillPageValues =
    "INSERT OR REPLACE INTO page_block_values (page_id, block_id, field_def_id, value) "
    "SELECT b.page_id, b.id, fv.field_def_id, fv.value FROM field_values fv JOIN blocks b ON b.id = fv.block_id "
    "ORDER BY 1, 2, 3";

struct SchemaObject {
  std::string_view kind;  // as sqlite_master names it
  std::string_view name;
  std::string sql;
};

const std::vector<SchemaObject>& tables() {
  static const auto* objects = new std::vector<SchemaObject>{
      {"table", "query_tag_order", std::string(kTagOrder)},
      {"table", "query_field_order", std::string(kFieldOrder)},
      {"table", "backlink_order", std::string(kBacklinkOrder)},
      {"table", "page_block_tags", std::string(kPageTags)},
      {"table", "page_block_values", std::string(kPageValues)},
  };
  return *objects;
}
constexpr std::string_view kFills[] = {kFillTagOrder, kFillFieldOrder, kFillBacklinkOrder, kFillPageTags,
                                       kFillPageValues};

// Created once the tables are filled; the tables' own drops take the
// indexes, the triggers hang on the synced tables and are dropped by name.
const std::vector<SchemaObject>& indexes_and_triggers() {
  static const auto* objects = new std::vector<SchemaObject>{
      {"index", "idx_query_tag_order_block", std::string(kTagOrderBlock)},
      {"index", "idx_query_field_order_block", std::string(kFieldOrderBlock)},
      {"index", "idx_query_field_order_value", std::string(kFieldOrderValue)},
      {"index", "idx_query_field_order_number", std::string(kFieldOrderNumber)},
      {"index", "idx_backlink_order_source", std::string(kBacklinkOrderSource)},
      {"index", "idx_page_block_tags_block", std::string(kPageTagsBlock)},
      {"index", "idx_page_block_values_block", std::string(kPageValuesBlock)},
      {"trigger", "query_order_block_ai",
       trigger("query_order_block_ai", "AFTER INSERT ON blocks", order_entries("new") + page_entries("new"))},
      {"trigger", "query_order_block_au",
       trigger("query_order_block_au",
               "AFTER UPDATE ON blocks WHEN old.updated_at IS NOT new.updated_at OR old.id IS NOT new.id OR "
               "old.rowid IS NOT new.rowid",
               order_entries_gone("old") + order_entries("new"))},
      {"trigger", "query_page_block_au",
       trigger("query_page_block_au",
               "AFTER UPDATE ON blocks WHEN old.page_id IS NOT new.page_id OR old.id IS NOT new.id",
               page_entries_gone("old") + page_entries("new"))},
      {"trigger", "query_order_block_ad",
       trigger("query_order_block_ad", "AFTER DELETE ON blocks", order_entries_gone("old") + page_entries_gone("old"))},
      {"trigger", "query_order_tag_ai",
       trigger("query_order_tag_ai", "AFTER INSERT ON block_supertags", tag_entry("new"))},
      {"trigger", "query_order_tag_au",
       trigger("query_order_tag_au", "AFTER UPDATE ON block_supertags", tag_entry_gone("old") + tag_entry("new"))},
      {"trigger", "query_order_tag_ad",
       trigger("query_order_tag_ad", "AFTER DELETE ON block_supertags", tag_entry_gone("old"))},
      {"trigger", "query_order_value_ai",
       trigger("query_order_value_ai", "AFTER INSERT ON field_values", value_entry("new"))},
      {"trigger", "query_order_value_au",
       trigger("query_order_value_au", "AFTER UPDATE ON field_values", value_entry_gone("old") + value_entry("new"))},
      {"trigger", "query_order_value_ad",
       trigger("query_order_value_ad", "AFTER DELETE ON field_values", value_entry_gone("old"))},
      {"trigger", "query_order_definition_ai",
       trigger("query_order_definition_ai", "AFTER INSERT ON field_definitions", definition_entries("new"))},
      {"trigger", "query_order_definition_au",
       trigger("query_order_definition_au",
               "AFTER UPDATE ON field_definitions WHEN old.id IS NOT new.id OR old.name IS NOT new.name",
               definition_entries_gone("old") + definition_entries("new"))},
      {"trigger", "query_order_definition_ad",
       trigger("query_order_definition_ad", "AFTER DELETE ON field_definitions", definition_entries_gone("old"))},
      {"trigger", "query_order_link_ai", trigger("query_order_link_ai", "AFTER INSERT ON links", link_entry("new"))},
      {"trigger", "query_order_link_au",
       trigger("query_order_link_au", "AFTER UPDATE ON links", link_entry_gone("old") + link_entry("new"))},
      {"trigger", "query_order_link_ad",
       trigger("query_order_link_ad", "AFTER DELETE ON links", link_entry_gone("old"))},
  };
  return *objects;
}

bool current(Database& db) {
  for (const auto* list : {&tables(), &indexes_and_triggers()}) {
    for (const SchemaObject& o : *list) {
      if (stored_sql(db, o.kind, o.name) != o.sql) return false;
    }
  }
  return true;
}

}  // namespace

Status install_query_indexes(Database& db) {
  if (current(db)) return Status();
  // Triggers first: none may fire into a table being rebuilt.
  for (const SchemaObject& o : indexes_and_triggers()) {
    if (o.kind == "trigger") TAVRIN_RETURN_IF_ERROR(db.exec("DROP TRIGGER IF EXISTS " + quote_ident(o.name)));
  }
  for (const SchemaObject& o : tables()) {
    TAVRIN_RETURN_IF_ERROR(db.exec("DROP TABLE IF EXISTS " + quote_ident(o.name)));
    TAVRIN_RETURN_IF_ERROR(db.exec(o.sql));
  }
  for (std::string_view fill : kFills) TAVRIN_RETURN_IF_ERROR(db.exec(fill));
  for (const SchemaObject& o : indexes_and_triggers()) TAVRIN_RETURN_IF_ERROR(db.exec(o.sql));
  return Status();
}

std::span<const TableClass> query_index_table_classes() {
  static constexpr TableClass kRows[] = {
      {"backlink_order", kTableLocal},    {"page_block_tags", kTableLocal}, {"page_block_values", kTableLocal},
      {"query_field_order", kTableLocal}, {"query_tag_order", kTableLocal},
  };
  return kRows;
}

}  // namespace tavrin::db::schema

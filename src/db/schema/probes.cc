// The installer's probes of the file's current layout, and the quoting of
// identifiers and literals spliced into generated DDL.
#include <algorithm>

#include "db/database.h"
#include "db/schema/schema_internal.h"
#include "db/sql_text.h"
#include "db/statement_records.h"

namespace tavrin::db::schema {

std::string quote_ident(std::string_view name) { return quote_sql_identifier(name); }

// Doubles each single quote inside the text, so it's becomes 'it''s' and cannot end the literal
// early.
std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

constexpr std::string_view kTableExists = "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1";

Result<int64_t> table_exists(Database& db, std::string_view table) {
  return query_int(db, kTableExists, table);
}

// A failed query counts as absent, so a caller must be able to attempt creation on a table that is
// there.
bool table_present(Database& db, std::string_view table) {
  auto n = table_exists(db, table);
  return n.ok() && *n > 0;
}

constexpr std::string_view kColumnExists = "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name=?2";

Result<bool> column_exists(Database& db, std::string_view table, std::string_view column) {
  TAVRIN_ASSIGN_OR_RETURN(int64_t n, query_int(db, kColumnExists, table, column));
  return n > 0;
}

Result<std::vector<std::string>> table_columns(Database& db, std::string_view table) {
  // The pragma takes no bound table name; the name comes from our own lists
  // or from sqlite_master, and is quoted.
  Stmt s = db.prepare_uncached("PRAGMA table_info(" + quote_ident(table) + ")");
  std::vector<std::string> names;
  while (true) {
    auto row = s.step();
    if (!row.ok()) return row.status();
    if (!*row) break;
    names.push_back(s.text(1));
  }
  return names;
}

// The definition is spliced in unquoted, as it holds a type and constraints.
Status add_column_if_missing(Database& db, std::string_view table, std::string_view column,
                             std::string_view definition) {
  auto cols = table_columns(db, table);
  if (!cols.ok()) return cols.status();
  if (std::find(cols->begin(), cols->end(), column) != cols->end()) return Status();
  return db.exec("ALTER TABLE " + quote_ident(table) + " ADD COLUMN " + quote_ident(column) + " " +
                 std::string(definition));
}

constexpr std::string_view kStoredSql = "SELECT sql FROM sqlite_master WHERE type=?1 AND name=?2";

// A failed read, a missing object and a NULL sql, as automatic indexes have, all come back as
// nullopt.
std::optional<std::string> stored_sql(Database& db, std::string_view kind, std::string_view name) {
  Stmt s = db.statement(kStoredSql);
  s.bind(1, kind).bind(2, name);
  auto row = s.step();
  if (!row.ok() || !*row || s.is_null(0)) return std::nullopt;
  return s.text(0);
}

// One list serves both sides, so differing column order is harmless: from (id, title, old) into
// (id, kind, title) copies id and title, and kind takes its default.
Status copy_shared_columns(Database& db, std::string_view from, std::string_view to, bool or_ignore) {
  auto src = table_columns(db, from);
  if (!src.ok()) return src.status();
  auto dst = table_columns(db, to);
  if (!dst.ok()) return dst.status();
  std::string list;
  for (const std::string& c : *dst) {
    if (std::find(src->begin(), src->end(), c) == src->end()) continue;
    if (!list.empty()) list += ", ";
    list += quote_ident(c);
  }
  if (list.empty()) return Status();
  return db.exec(std::string(or_ignore ? "INSERT OR IGNORE INTO " : "INSERT INTO ") + quote_ident(to) + " (" + list +
                 ") SELECT " + list + " FROM " + quote_ident(from));
}

}  // namespace tavrin::db::schema

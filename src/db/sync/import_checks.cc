// The foreign-key check that ends an import or a bootstrap: rows kept aside
// never reach their tables, so a reference left dangling is a fault the
// import names rather than keeps.
#include "db/sync/import_internal.h"

#include <sqlite3.h>

#include "db/database.h"
#include "db/statement_records.h"
#include "db/sync/import.h"

namespace tavrin::db::sync {

namespace {

constexpr std::string_view kForeignKeyCheck = "PRAGMA foreign_key_check";
constexpr std::string_view kForeignKeyCheckOf =
    "SELECT \"table\", rowid, parent, fkid FROM pragma_foreign_key_check(?1)";
// The join gives a row per foreign-key column, so DISTINCT is what keeps a table with several keys
// from being listed, and later checked, more than once.
constexpr std::string_view kTablesWithKeys =
    "SELECT DISTINCT m.name FROM sqlite_schema AS m, pragma_foreign_key_list(m.name) WHERE m.type='table' ORDER BY "
    "m.name";
constexpr std::string_view kAnyDangling = "SELECT EXISTS(SELECT 1 FROM pragma_foreign_key_check(?1))";
constexpr std::string_view kForeignKeyMessage =
    "FOREIGN KEY constraint failed while importing sync packet. Missing referenced records: ";

}  // namespace

namespace internal {

// Reads the connection's latest error, so ask right after the failing statement, before another
// call on the connection replaces it. The extended code tells a foreign key from UNIQUE, NOT NULL
// and other constraint failures.
bool failed_on_foreign_key(Database& db) {
  return sqlite3_extended_errcode(db.raw()) == SQLITE_CONSTRAINT_FOREIGNKEY;
}

namespace {

// Appends to `out`, writing the heading only while it is empty, so calls for several tables build
// one message: two bad rows give "...records: a(rowid=3) -> b fk#0; a(rowid=4) -> b fk#0".
Status name_dangling(Stmt& s, std::string& out) {
  return s.for_each_row([&]() -> Status {
    out += out.empty() ? std::string(kForeignKeyMessage) : std::string("; ");
    // The rowid is NULL for a row of a WITHOUT ROWID table.
    out += s.text(0) + "(rowid=" + (s.is_null(1) ? std::string("NULL") : std::to_string(s.int64(1))) + ") -> " +
           s.text(2) + " fk#" + std::to_string(s.int64(3));
    return Status();
  });
}

std::optional<std::string> failure_of(std::string out) {
  if (out.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

}  // namespace

Result<std::optional<std::string>> foreign_key_failure(Database& db) {
  std::string out;
  Stmt s = db.statement(kForeignKeyCheck);
  TAVRIN_RETURN_IF_ERROR(name_dangling(s, out));
  return failure_of(std::move(out));
}

// Looks only at the child tables listed: a dangling reference in another table goes unreported,
// and an empty list gives none.
Result<std::optional<std::string>> foreign_key_failure(Database& db, const std::vector<std::string>& tables) {
  std::string out;
  for (const std::string& table : tables) {
    Stmt s = db.statement(kForeignKeyCheckOf);
    s.bind(1, table);
    TAVRIN_RETURN_IF_ERROR(name_dangling(s, out));
  }
  return failure_of(std::move(out));
}

// `between` must hold a callable, as it is called unchecked before each table's query; its error
// ends the scan and no partial list is returned.
Result<std::vector<std::string>> tables_with_dangling_references(Database& db, const std::function<Status()>& between) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> tables, query_texts(db, kTablesWithKeys));
  std::vector<std::string> out;
  for (const std::string& table : tables) {
    TAVRIN_RETURN_IF_ERROR(between());
    TAVRIN_ASSIGN_OR_RETURN(int64_t any, query_int(db, kAnyDangling, table));
    if (any != 0) out.push_back(table);
  }
  return out;
}

}  // namespace internal

Result<std::optional<std::string>> check_foreign_keys_after_import(Database& db) {
  return internal::foreign_key_failure(db);
}

}  // namespace tavrin::db::sync

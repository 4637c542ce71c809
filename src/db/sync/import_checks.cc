// The foreign-key check that ends an import or a bootstrap: rows kept aside
// never reach their tables, so a reference left dangling is a fault the
// import names rather than keeps.
#include "db/sync/import_internal.h"

#include <sqlite3.h>

#include "db/database.h"
#include "db/sync/import.h"

namespace tavrin::db::sync {

namespace {

constexpr std::string_view kForeignKeyCheck = "PRAGMA foreign_key_check";
constexpr std::string_view kForeignKeyMessage =
    "FOREIGN KEY constraint failed while importing sync packet. Missing referenced records: ";

}  // namespace

namespace internal {

bool failed_on_foreign_key(Database& db) {
  return sqlite3_extended_errcode(db.raw()) == SQLITE_CONSTRAINT_FOREIGNKEY;
}

Result<std::optional<std::string>> foreign_key_failure(Database& db) {
  std::string out;
  Stmt s = db.statement(kForeignKeyCheck);
  TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
    out += out.empty() ? std::string(kForeignKeyMessage) : std::string("; ");
    out += s.text(0) + "(rowid=" + (s.is_null(1) ? std::string("NULL") : std::to_string(s.int64(1))) + ") -> " +
           s.text(2) + " fk#" + std::to_string(s.int64(3));
    return Status();
  }));
  if (out.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

}  // namespace internal

Result<std::optional<std::string>> check_foreign_keys_after_import(Database& db) {
  return internal::foreign_key_failure(db);
}

}  // namespace tavrin::db::sync

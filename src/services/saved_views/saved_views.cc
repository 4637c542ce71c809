// Saved views: list, read, insert, replace and delete.
#include "services/saved_views/saved_views.h"

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/transaction.h"
#include "services/saved_views/saved_views_json.h"

namespace tavrin::saved_views {

namespace {

// Stores saved views as rows, writing the two JSON fields as compact text and leaving their
// parsing to the record's row reader. The SELECT statements and the INSERT share one column list,
// so the order of that list ties together the SQL, the bound values and the record. Listing picks
// one of four fixed statements, saving is a single insert, and updating writes and reads back
// inside one transaction. Update and delete learn from the change count whether the id existed, so
// that count must be read right after the statement it belongs to.
Status not_found(std::string_view id) {
  return Status::not_found("SavedView not found: " + std::string(id));
}

}  // namespace

// One statement per combination of filters; a filter's parameter number is
// one more than the number of conditions before it.
constexpr std::string_view kListAll =
    db::sql<"SELECT ", kSavedViewColumns, " FROM saved_views ORDER BY pinned DESC, updated_at DESC">;
constexpr std::string_view kListByScope =
    db::sql<"SELECT ", kSavedViewColumns, " FROM saved_views WHERE scope = ?1 ORDER BY pinned DESC, updated_at DESC">;
constexpr std::string_view kListByScopeId = db::sql<"SELECT ", kSavedViewColumns,
                                                    " FROM saved_views WHERE scope_id = ?1 ORDER BY pinned DESC, "
                                                    "updated_at DESC">;
// scope_id is ?2 here but ?1 in kListByScopeId, since scope comes first when both are given; the
// binds in list_views follow this numbering.
constexpr std::string_view kListByBoth = db::sql<"SELECT ", kSavedViewColumns,
                                                 " FROM saved_views WHERE scope = ?1 AND scope_id = ?2 ORDER BY "
                                                 "pinned DESC, updated_at DESC">;

Result<std::vector<SavedView>> list_views(db::Database& db, const std::optional<std::string>& scope,
                                          const std::optional<std::string>& scope_id) {
  db::Stmt stmt;
  // The case with both filters must be tested first; otherwise it would fall into the scope branch
  // and return views of other scope_ids too.
  if (scope && scope_id) {
    stmt = db.statement(kListByBoth);
    stmt.bind(1, *scope).bind(2, *scope_id);
  } else if (scope) {
    stmt = db.statement(kListByScope);
    stmt.bind(1, *scope);
  } else if (scope_id) {
    stmt = db.statement(kListByScopeId);
    stmt.bind(1, *scope_id);
  } else {
    stmt = db.statement(kListAll);
  }
  return db::read_all<SavedView>(stmt);
}

constexpr std::string_view kGetView = db::sql<"SELECT ", kSavedViewColumns, " FROM saved_views WHERE id = ?1">;

Result<SavedView> get_view(db::Database& db, std::string_view id) {
  return db::read_one<SavedView>(db, kGetView, id);
}

// The ten parameters follow the order of kSavedViewColumns. A column added there needs a parameter
// here and an argument at the same place in save_view.
constexpr std::string_view kInsertView =
    db::sql<"INSERT INTO saved_views (", kSavedViewColumns, ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)">;

Result<SavedView> save_view(db::Database& db, const SavedView& view) {
  SavedView stored = view;
  // One clock reading serves both times, so a view that comes without created_at gets exactly
  // equal created_at and updated_at.
  const std::string now = now_rfc3339();
  if (stored.id.empty()) stored.id = new_uuid_v4();
  if (stored.created_at.empty()) stored.created_at = now;
  stored.updated_at = now;
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertView, stored.id, stored.name, stored.scope, stored.scope_id,
                                 jsontext::compact(stored.query_ast), stored.layout, jsontext::compact(stored.config),
                                 static_cast<int64_t>(stored.pinned), stored.created_at, stored.updated_at));
  return stored;
}

// The id is the last parameter here, ?9, while in kInsertView it is the first; the argument order
// in update_view depends on that.
constexpr std::string_view kUpdateView =
    "UPDATE saved_views SET name = ?1, scope = ?2, scope_id = ?3, query_ast = ?4, layout = ?5, config = ?6, "
    "pinned = ?7, updated_at = ?8 WHERE id = ?9";

Result<SavedView> update_view(db::Database& db, std::string_view id, const SavedView& view) {
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // write between the update and the read-back. The returns ahead of commit() leave the change
  // uncommitted.
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "update_view"));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateView, view.name, view.scope, view.scope_id,
                                 jsontext::compact(view.query_ast), view.layout, jsontext::compact(view.config),
                                 static_cast<int64_t>(view.pinned), now_rfc3339(), id));
  // SQLite counts a row matched by the WHERE clause even when the new values equal the old ones,
  // so 0 means that no row has this id.
  if (db.changes() == 0) return not_found(id);
  TAVRIN_ASSIGN_OR_RETURN(SavedView stored, get_view(db, id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return stored;
}

constexpr std::string_view kDeleteView = "DELETE FROM saved_views WHERE id = ?1";

Status delete_view(db::Database& db, std::string_view id) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteView, id));
  // Deleting an unknown id is no error to SQLite; only the count tells it from a real delete.
  if (db.changes() == 0) return not_found(id);
  return Status();
}

}  // namespace tavrin::saved_views

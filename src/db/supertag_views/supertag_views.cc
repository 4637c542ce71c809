// Supertag views: list, read, create, update and delete.
#include "db/supertag_views/supertag_views.h"

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/supertag_views/supertag_views_json.h"

namespace tavrin::supertag_views {

namespace {

// Runs the SQL behind supertag views on the caller's connection. The operations each use a
// constant statement; creation adds a read of the new row, and an update picks between two
// statements by what it was given. Selects and the insert build on the same kSupertagViewColumns,
// so the insert's value list has to follow that column order. Both list functions prepare their
// statement and then share one helper that turns the rows into records.
Result<std::vector<SupertagView>> read_views(db::Stmt& stmt) {
  return db::read_all<SupertagView>(stmt);
}

}  // namespace

// Views made within one clock tick share created_at; rowid keeps them in
// creation order.
constexpr std::string_view kListViews =
    db::sql<"SELECT ", kSupertagViewColumns,
            " FROM supertag_views WHERE supertag_id = ?1 ORDER BY sort_order ASC, created_at ASC, rowid ASC">;

Result<std::vector<SupertagView>> list_supertag_views(db::Database& db, std::string_view supertag_id) {
  db::Stmt stmt = db.statement(kListViews);
  stmt.bind(1, supertag_id);
  return read_views(stmt);
}

constexpr std::string_view kListAllViews = db::sql<"SELECT ", kSupertagViewColumns,
                                                   " FROM supertag_views ORDER BY sort_order ASC, created_at ASC, "
                                                   "rowid ASC">;

Result<std::vector<SupertagView>> list_all_supertag_views(db::Database& db) {
  db::Stmt stmt = db.statement(kListAllViews);
  return read_views(stmt);
}

constexpr std::string_view kGetView = db::sql<"SELECT ", kSupertagViewColumns, " FROM supertag_views WHERE id = ?1">;

Result<SupertagView> get_supertag_view(db::Database& db, std::string_view id) {
  return db::read_one<SupertagView>(db, kGetView, id);
}

// The values follow kSupertagViewColumns: the literal 0 lands on sort_order, and ?5 is used twice
// so that created_at and updated_at start out identical. Reordering the columns alone would store
// values under the wrong names.
constexpr std::string_view kInsertView =
    db::sql<"INSERT INTO supertag_views (", kSupertagViewColumns, ") VALUES (?1, ?2, ?3, ?4, 0, ?5, ?5)">;

Result<SupertagView> create_supertag_view(db::Database& db, std::string_view supertag_id, std::string_view name,
                                          std::string_view config) {
  const std::string id = new_uuid_v4();
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertView, id, supertag_id, name, config, now_rfc3339()));
  // Reading the row back returns what the table holds instead of a record assembled here from the
  // arguments.
  return get_supertag_view(db, id);
}

// A missing config arrives as NULL and COALESCE keeps the stored text; an empty string is not NULL
// and replaces it.
constexpr std::string_view kUpdateNameAndConfig =
    "UPDATE supertag_views SET name = ?1, config = COALESCE(?2, config), updated_at = ?3 WHERE id = ?4";
constexpr std::string_view kUpdateConfig = "UPDATE supertag_views SET config = ?1, updated_at = ?2 WHERE id = ?3";

Status update_supertag_view(db::Database& db, std::string_view id, const std::optional<std::string>& name,
                            const std::optional<std::string>& config) {
  // The id is ?4 in this statement but ?3 in the next, so the argument orders differ.
  if (name) {
    return db::run(db, kUpdateNameAndConfig, *name, config, now_rfc3339(), id);
  }
  if (config) {
    return db::run(db, kUpdateConfig, *config, now_rfc3339(), id);
  }
  return Status();
}

constexpr std::string_view kDeleteView = "DELETE FROM supertag_views WHERE id = ?1";

Status delete_supertag_view(db::Database& db, std::string_view id) {
  return db::run(db, kDeleteView, id);
}

}  // namespace tavrin::supertag_views

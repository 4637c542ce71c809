// Default saved views: their query trees in the stored JSON form (compact,
// keys sorted) and the rows written for them.
#include "services/seed_views.h"

#include <string>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json.h"
#include "common/time.h"
#include "db/database.h"

namespace tavrin::services {

namespace {

// The query-tree JSON form of the query language, built here only for the
// node kinds the default views use.
json date_expr(std::string_view kind) {
  // Creates the missing default views from JSON trees put together by hand and writes them with
  // its own INSERT statement. The small builders each return one piece and nest: a date expression
  // goes into a typed value, that into a field test, and that into an "and" node. The seeding loop
  // then skips the names already stored and inserts the rest. Keys and operators are plain strings
  // that nothing here checks, so a misspelt one would be stored as it is.
  return json{{"kind", kind}};
}
// Serves the kinds that need a number: date_expr("last_n_days", 3) gives
// {"kind":"last_n_days","value":3}.
json date_expr(std::string_view kind, int64_t value) {
  return json{{"kind", kind}, {"value", value}};
}
// Wraps a value with its type, also inside lists: value_of("str", "P0") gives
// {"type":"str","value":"P0"}, and the "arr" value holds an array of such objects.
json value_of(std::string_view type, json v) {
  return json{{"type", type}, {"value", std::move(v)}};
}
json task_supertag() {
  return json{{"op", "supertag"}, {"id", "Task"}, {"include_descendants", false}};
}
json field(std::string_view id, std::string_view cmp, json value) {
  return json{{"op", "field"}, {"id", id}, {"cmp", cmp}, {"value", std::move(value)}};
}
// children has to be a JSON array already. Callers build it with json::array, which fixes the type
// instead of leaving it to the library's reading of a braced list.
json all_of(json children) {
  return json{{"op", "and"}, {"children", std::move(children)}};
}

struct DefaultView {
  const char* name;
  json query;
};

// A view is recognised by its name alone, so a changed query under an old name does not reach
// databases that already have that view.
std::vector<DefaultView> default_views() {
  std::vector<DefaultView> v;
  v.push_back({"今日任务",
               all_of(json::array({task_supertag(), field("due", "eq", value_of("date_expr", date_expr("today")))}))});
  // The braces after "range" become an object, not an array, because nlohmann turns a list made up
  // of string-and-value pairs into an object with the keys "from" and "to".
  v.push_back(
      {"本周高优先级",
       all_of(json::array(
           {task_supertag(),
            field("priority", "in", value_of("arr", json::array({value_of("str", "P0"), value_of("str", "P1")}))),
            json{{"op", "date_range"},
                 {"field_id", "due"},
                 {"range", {{"from", date_expr("this_week")}, {"to", date_expr("this_week")}}}}}))});
  v.push_back({"阻塞超过3天",
               all_of(json::array({task_supertag(), field("status", "eq", value_of("str", "阻塞")),
                                   field("updated_at", "lt", value_of("date_expr", date_expr("last_n_days", 3)))}))});
  v.push_back({"最近7天创建", field("created_at", "gt", value_of("date_expr", date_expr("last_n_days", 7)))});
  v.push_back({"关于Tavrin的所有提及", json{{"op", "content"}, {"cmp", "contains"}, {"value", "Tavrin"}}});
  return v;
}

constexpr std::string_view kCountViewsNamed = "SELECT COUNT(*) FROM saved_views WHERE name = ?1";

Result<bool> view_exists(db::Database& db, std::string_view name) {
  db::Stmt stmt = db.statement(kCountViewsNamed);
  stmt.bind(1, name);
  // COUNT(*) gives exactly one row even when nothing matches, so an unknown name reads as 0 and
  // not as a missing row.
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  int64_t count = 0;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, count));
  return count > 0;
}

// The parameters are numbered in column order; a column added or moved here means renumbering the
// binds in insert_view.
constexpr std::string_view kInsertView =
    "INSERT INTO saved_views (id, name, scope, scope_id, query_ast, layout, config, pinned, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// Stored exactly as a user's global list view: keys sorted (the JSON
// object type keeps them so), compact, config the JSON null.
Status insert_view(db::Database& db, const DefaultView& view) {
  // Taken once and bound twice, so created_at and updated_at of a new default view are equal.
  std::string now = now_rfc3339();
  db::Stmt stmt = db.statement(kInsertView);
  // The two nulls differ: scope_id gets an SQL NULL, while config gets the four-letter text null,
  // which is JSON. dump() without arguments writes the query without blanks or line breaks.
  stmt.bind(1, new_uuid_v4())
      .bind(2, view.name)
      .bind(3, "global")
      .bind(4, nullptr)
      .bind(5, view.query.dump())
      .bind(6, "list")
      .bind(7, "null")
      .bind(8, 0)
      .bind(9, now)
      .bind(10, now);
  return stmt.run();
}

}  // namespace

Result<int> seed_default_saved_views_counted(db::Database& db) {
  int created = 0;
  for (const DefaultView& view : default_views()) {
    // A failed check ends the run just as a failed insert does; the count of views created so far
    // is then not returned.
    TAVRIN_ASSIGN_OR_RETURN(bool exists, view_exists(db, view.name));
    if (exists) continue;
    TAVRIN_RETURN_IF_ERROR(insert_view(db, view));
    ++created;
  }
  return created;
}

Status seed_default_saved_views(db::Database& db) {
  return seed_default_saved_views_counted(db).status();
}

}  // namespace tavrin::services

// Default saved views: their query trees, written through the query
// language's own JSON writer and stored as any user's view would be.
#include "services/saved_views/seed_views.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/statement_records.h"
#include "query/tree.h"
#include "query/tree_json.h"
#include "services/saved_views/saved_views.h"

namespace tavrin::saved_views {

namespace {

using query::Cmp;
using query::DateExpr;
using query::DateExprKind;
using query::Node;
using query::Value;

// Builds the default views as typed query trees and inserts those whose name is not yet in the
// table. The full list is made afresh on each run, then the loop checks and inserts one view at a
// time, so a second run adds nothing while the names are still there. Inserting goes through
// save_view, which supplies the id and the times.
Node task_supertag() {
  return Node::Supertag{"Task", false};
}
Node field(std::string id, Cmp cmp, Value value) {
  return Node::Field{std::move(id), cmp, std::move(value)};
}

struct DefaultView {
  const char* name;
  Node query;
};

// The names double as keys: renaming an entry makes the next run add it as a new view beside the
// one stored under the old name.
std::vector<DefaultView> default_views() {
  std::vector<DefaultView> v;
  v.push_back(
      {"今日任务", Node::make_and({task_supertag(),
                                   field("due", Cmp::kEq, Value::date_expr(DateExpr::of(DateExprKind::kToday)))})});
  v.push_back(
      {"本周高优先级",
       Node::make_and(
           {task_supertag(), field("priority", Cmp::kIn, Value::arr({Value::str("P0"), Value::str("P1")})),
            Node::DateRange{"due", {DateExpr::of(DateExprKind::kThisWeek), DateExpr::of(DateExprKind::kThisWeek)}}})});
  // The comparison gives the day count its direction: kLt with 3 days looks for tasks last updated
  // before that span, while kGt with 7 days in the next view looks for recent ones.
  v.push_back(
      {"阻塞超过3天", Node::make_and({task_supertag(), field("status", Cmp::kEq, Value::str("阻塞")),
                                      field("updated_at", Cmp::kLt, Value::date_expr(DateExpr::last_n_days(3)))})});
  v.push_back({"最近7天创建", field("created_at", Cmp::kGt, Value::date_expr(DateExpr::last_n_days(7)))});
  v.push_back({"关于Tavrin的所有提及", Node::Content{query::TextCmp::kContains, "Tavrin"}});
  return v;
}

constexpr std::string_view kCountViewsNamed = "SELECT COUNT(*) FROM saved_views WHERE name = ?1";

Result<bool> view_exists(db::Database& db, std::string_view name) {
  TAVRIN_ASSIGN_OR_RETURN(int64_t count, db::query_int(db, kCountViewsNamed, name));
  // Names are not unique in the table, so the count can be 2 or more; one match is enough to skip
  // the default.
  return count > 0;
}

// A global list view with a new id, created now, config null, not pinned.
Status insert_view(db::Database& db, const DefaultView& view) {
  // id and created_at stay empty so that save_view fills them in, and scope_id stays unset because
  // a global view has no owner.
  saved_views::SavedView v;
  v.name = view.name;
  v.scope = "global";
  v.query_ast = query::query_node_to_json(view.query);
  v.layout = "list";
  v.config = nullptr;
  v.pinned = 0;
  return saved_views::save_view(db, v).status();
}

}  // namespace

Result<int> seed_default_saved_views_counted(db::Database& db) {
  int created = 0;
  for (const DefaultView& view : default_views()) {
    TAVRIN_ASSIGN_OR_RETURN(bool exists, view_exists(db, view.name));
    if (exists) continue;
    // An error returns from here without the count, even if earlier views were already created.
    TAVRIN_RETURN_IF_ERROR(insert_view(db, view));
    ++created;
  }
  return created;
}

Status seed_default_saved_views(db::Database& db) {
  return seed_default_saved_views_counted(db).status();
}

}  // namespace tavrin::saved_views

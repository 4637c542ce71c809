// Dashboard operations and their SQL.
#include "db/dashboards/dashboards.h"

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/time.h"
#include "db/dashboards/dashboards_json.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/transaction.h"

namespace tavrin::dashboards {

// Reads and writes the dashboards and dashboard_views rows, and the page row behind each
// dashboard. Single-statement operations hand their SQL straight to the db helpers, while creating
// or deleting a dashboard and adding a view run several steps inside an immediate transaction that
// must reach commit() to count. Reads and inserts share the column lists from the header, so the
// numbered parameters of an insert must stay in the order of its list. No state is kept between
// calls; everything lives in the connection passed in.
constexpr std::string_view kGetDashboard = db::sql<"SELECT ", kDashboardColumns, " FROM dashboards WHERE id = ?1">;

Result<Dashboard> get_dashboard_by_id(db::Database& db, std::string_view id) {
  return db::read_one<Dashboard>(db, kGetDashboard, id);
}

// The title comes from the joined page at read time, so a renamed page shows its new title here
// with no copy to update. The four columns stand in the order the DashboardSummary record lists
// them.
constexpr std::string_view kListDashboards =
    "SELECT d.id, d.page_id, p.title, d.updated_at FROM dashboards d JOIN pages p ON d.page_id = p.id "
    "ORDER BY d.updated_at DESC";

Result<std::vector<DashboardSummary>> list_dashboards(db::Database& db) {
  return db::read_all<DashboardSummary>(db, kListDashboards);
}

constexpr std::string_view kInsertDashboardPage =
    "INSERT INTO pages (id, title, icon, is_journal, sort_order, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, 0, 0.0, ?4, ?4)";
// ?3 fills both created_at and updated_at, so a new row starts with the two equal.
constexpr std::string_view kInsertDashboard =
    db::sql<"INSERT INTO dashboards (", kDashboardColumns, ") VALUES (?1, ?2, ?3, ?3)">;

Result<CreatedDashboard> create_dashboard(db::Database& db, std::string_view title) {
  const std::string page_id = std::string(kDashboardPagePrefix) + new_uuid_v4();
  const std::string id = new_uuid_v4();
  const std::string now = now_rfc3339();
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "create_dashboard"));
  // The page goes in first because the dashboard row refers to it through page_id.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertDashboardPage, page_id, title, kDashboardIcon, now));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertDashboard, id, page_id, now));
  // Read back before committing: a failed read keeps nothing.
  CreatedDashboard out;
  TAVRIN_ASSIGN_OR_RETURN(out.page, pages::get_page_by_id(db, page_id));
  TAVRIN_ASSIGN_OR_RETURN(out.dashboard, get_dashboard_by_id(db, id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return out;
}

constexpr std::string_view kDashboardPageId = "SELECT page_id FROM dashboards WHERE id = ?1";
constexpr std::string_view kDeleteDashboard = "DELETE FROM dashboards WHERE id = ?1";

Status delete_dashboard(db::Database& db, std::string_view id) {
  // An immediate transaction takes the write lock before the lookup, so no other connection can
  // change the row between reading page_id and the deletes.
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "delete_dashboard"));
  std::optional<std::string> page_id;
  {
    // The page id has to be read before the dashboard row goes, as that row is the only place this
    // function learns it from. With no such row page_id stays empty, the delete matches nothing
    // and the commit still succeeds.
    db::Stmt stmt = db.statement(kDashboardPageId);
    stmt.bind(1, id);
    TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (row) {
      std::string pid;
      TAVRIN_RETURN_IF_ERROR(stmt.read(0, pid));
      page_id = std::move(pid);
    }
  }
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteDashboard, id));
  // Deleting the dashboard does not remove its page, since the reference runs from dashboard to
  // page; without this step the hidden page would be left behind.
  if (page_id) TAVRIN_RETURN_IF_ERROR(pages::delete_page(db, *page_id));
  return txn.commit();
}

constexpr std::string_view kLoadViews =
    db::sql<"SELECT ", kDashboardViewColumns,
            " FROM dashboard_views WHERE dashboard_id = ?1 ORDER BY sort_order ASC, created_at ASC">;

Result<std::vector<DashboardView>> load_dashboard_views(db::Database& db, std::string_view dashboard_id) {
  return db::read_all<DashboardView>(db, kLoadViews, dashboard_id);
}

constexpr std::string_view kGetView = db::sql<"SELECT ", kDashboardViewColumns, " FROM dashboard_views WHERE id = ?1">;

Result<DashboardView> get_dashboard_view(db::Database& db, std::string_view id) {
  return db::read_one<DashboardView>(db, kGetView, id);
}

// MAX over no rows is NULL, which COALESCE turns into 0, so the query gives exactly one row even
// for a dashboard without views.
constexpr std::string_view kMaxViewOrder =
    "SELECT COALESCE(MAX(sort_order), 0) FROM dashboard_views WHERE dashboard_id = ?1";
constexpr std::string_view kInsertView =
    db::sql<"INSERT INTO dashboard_views (", kDashboardViewColumns, ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)">;

Result<DashboardView> create_dashboard_view(db::Database& db, std::string_view dashboard_id, std::string_view name,
                                            std::string_view config) {
  DashboardView view{.id = new_uuid_v4(),
                     .dashboard_id = std::string(dashboard_id),
                     .name = std::string(name),
                     .config = std::string(config),
                     .sort_order = 0,
                     .created_at = now_rfc3339(),
                     .updated_at = {}};
  view.updated_at = view.created_at;
  // The highest order and the insert in one transaction, so two writers on
  // separate connections never take the same order.
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "create_dashboard_view"));
  {
    db::Stmt stmt = db.statement(kMaxViewOrder);
    stmt.bind(1, dashboard_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, view.sort_order));
  }
  // Orders 1, 2 and 5 give 6, so gaps are not filled. Once the view with order 5 is deleted, the
  // next one gets 3.
  view.sort_order += 1;
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertView, view.id, view.dashboard_id, view.name, view.config, view.sort_order,
                                 view.created_at, view.updated_at));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  // The record is returned as built here, not read back, so its fields must be the same values
  // that were bound to the insert.
  return view;
}

constexpr std::string_view kDeleteView = "DELETE FROM dashboard_views WHERE id = ?1";

Status delete_dashboard_view(db::Database& db, std::string_view id) {
  return db::run(db, kDeleteView, id);
}

// Only the view's own updated_at moves; the dashboard's stays, and with it the dashboard's place
// in the list.
constexpr std::string_view kRenameView = "UPDATE dashboard_views SET name = ?1, updated_at = ?2 WHERE id = ?3";

Status rename_dashboard_view(db::Database& db, std::string_view id, std::string_view name) {
  return db::run(db, kRenameView, name, now_rfc3339(), id);
}

constexpr std::string_view kUpdateView = "UPDATE dashboard_views SET config = ?1, updated_at = ?2 WHERE id = ?3";

Status update_dashboard_view(db::Database& db, std::string_view id, std::string_view config) {
  return db::run(db, kUpdateView, config, now_rfc3339(), id);
}

}  // namespace tavrin::dashboards

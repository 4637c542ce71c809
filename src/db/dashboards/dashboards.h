// Dashboards: boards that show an ordered list of views. Each dashboard owns
// one hidden page ("dashpage:" + a UUID of its own, not the dashboard's id)
// whose title is the dashboard's title; the page lists leave such pages out.
// Deleting the page by any road removes the dashboard and its views through
// the foreign-key cascades.
//
// Every operation runs on a connection its caller has locked. Failures carry
// SQLite's own text; a missing dashboard read by id is "Query returned no
// rows". View configurations are opaque text, stored and returned unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "db/pages/pages.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::dashboards {

struct Dashboard {
  std::string id;
  std::string page_id;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Dashboard&) const = default;
};

// One entry of the dashboard list, with its page's current title.
struct DashboardSummary {
  std::string id;
  std::string page_id;
  std::string page_title;
  std::string updated_at;

  bool operator==(const DashboardSummary&) const = default;
};

struct DashboardView {
  std::string id;
  std::string dashboard_id;
  std::string name;
  std::string config;  // the client's JSON text, never parsed here
  int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  bool operator==(const DashboardView&) const = default;
};

// What create_dashboard made: the hidden page, then the dashboard.
struct CreatedDashboard {
  pages::Page page;
  Dashboard dashboard;
};

inline constexpr std::string_view kDashboardPagePrefix = "dashpage:";
inline constexpr std::string_view kDashboardIcon = "\xF0\x9F\x93\x8A";  // U+1F4CA bar chart

inline constexpr db::SqlText kDashboardColumns = "id, page_id, created_at, updated_at";
inline constexpr db::SqlText kDashboardViewColumns =
    "id, dashboard_id, name, config, sort_order, created_at, updated_at";

// Registers the dashboard commands.
void register_commands(commands::CommandRegistry& r);

Result<Dashboard> get_dashboard_by_id(db::Database& db, std::string_view id);
// Every dashboard, newest first (no operation changes updated_at after
// creation, so this is creation order, newest first).
Result<std::vector<DashboardSummary>> list_dashboards(db::Database& db);
// The hidden page and the dashboard, both stamped with one time, in one
// transaction (a savepoint when nested).
Result<CreatedDashboard> create_dashboard(db::Database& db, std::string_view title);
// The dashboard, its views and its page, in one transaction. An unknown id
// changes nothing and is no error.
Status delete_dashboard(db::Database& db, std::string_view id);

// The dashboard's views by sort order, then creation time; an unknown
// dashboard gives the empty list.
Result<std::vector<DashboardView>> load_dashboard_views(db::Database& db, std::string_view dashboard_id);
// One view by id ("Query returned no rows" when none has it).
Result<DashboardView> get_dashboard_view(db::Database& db, std::string_view id);
// Appends a view after the dashboard's highest order (1 for the first);
// orders are never renumbered. An unknown dashboard fails with the
// foreign-key error.
Result<DashboardView> create_dashboard_view(db::Database& db, std::string_view dashboard_id, std::string_view name,
                                            std::string_view config);
// Single-row changes; an unknown view id changes nothing and is no error.
Status delete_dashboard_view(db::Database& db, std::string_view id);
Status rename_dashboard_view(db::Database& db, std::string_view id, std::string_view name);
Status update_dashboard_view(db::Database& db, std::string_view id, std::string_view config);

}  // namespace tavrin::dashboards

// The dashboard operations declared once for their commands, tools and
// actions: argument records, the facts of each door, the bodies.
//
// The commands and actions name a dashboard or a view by `id`, the tools
// by dashboardId or viewId. The tools that create and change views read
// their configuration as a JSON value, not as text, so they stay in their
// family.
#include "db/dashboards/dashboards_ops.h"

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "common/json_reader.h"
#include "db/dashboards/dashboards.h"
#include "db/dashboards/dashboards_json.h"
#include "db/pages/pages_json.h"

namespace tavrin::dashboards {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

constexpr std::string_view kDashboardsTable = "dashboards";
constexpr std::string_view kViewsTable = "dashboard_views";

// ---- dashboards ----

Result<std::vector<DashboardSummary>> list_dashboards_body(db::Database& db, const ops::NoArgs&) {
  return list_dashboards(db);
}

struct CreateDashboardArgs {
  std::string title;
};

const RecordShape<CreateDashboardArgs>& create_dashboard_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<CreateDashboardArgs>("struct CreateDashboardArgs");
    s->field<&CreateDashboardArgs::title>("title", Presence::kRequired).schema(R"({"type":"string","minLength":1})");
    return s;
  }();
  return *s;
}

// The page and the dashboard by name; the dashboard's id is the one an
// action reports.
struct MadeDashboard {
  std::string id;
  CreatedDashboard made;
};

void to_json(json& j, const MadeDashboard& m) {
  j = json{{"page", m.made.page}, {"dashboard", m.made.dashboard}};
}

Result<MadeDashboard> create_dashboard_body(db::Database& db, const CreateDashboardArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(CreatedDashboard made, create_dashboard(db, a.title));
  std::string id = made.dashboard.id;
  return MadeDashboard{std::move(id), std::move(made)};
}

// The command's clients read the pair [page, dashboard].
Result<json> dashboard_pair_body(db::Database& db, const CreateDashboardArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(CreatedDashboard made, create_dashboard(db, a.title));
  return json::array({json(std::move(made.page)), json(std::move(made.dashboard))});
}

constexpr std::string_view kCreateDashboardSummary =
    "Create a dashboard with its hidden page; answers [page, dashboard].";

// A dashboard or a view, named by `id` (at the tool door by the key that
// says which).
struct BoardIdArgs {
  std::string id;
};

RecordShape<BoardIdArgs>* new_board_id_shape(std::string_view expected, std::string_view tool_key) {
  auto* s = new RecordShape<BoardIdArgs>(expected);
  s->field<&BoardIdArgs::id>("id", Presence::kRequired).tool_key(tool_key);
  return s;
}

const RecordShape<BoardIdArgs>& dashboard_id_shape() {
  static const auto* s = new_board_id_shape("struct DashboardIdArgs", "dashboardId");
  return *s;
}

const RecordShape<BoardIdArgs>& view_id_shape() {
  static const auto* s = new_board_id_shape("struct DashboardViewIdArgs", "viewId");
  return *s;
}

Status delete_dashboard_body(db::Database& db, const BoardIdArgs& a) {
  return delete_dashboard(db, a.id);
}

// ---- views ----

// The configuration is the client's text, kept as given.
struct CreateViewArgs {
  std::string dashboard_id;
  std::string name;
  std::string config;
};

const RecordShape<CreateViewArgs>& create_view_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<CreateViewArgs>("struct CreateDashboardViewArgs");
    s->field<&CreateViewArgs::dashboard_id>("dashboardId", Presence::kRequired)
        .field<&CreateViewArgs::name>("name", Presence::kRequired)
        .field<&CreateViewArgs::config>("config", Presence::kRequired)
        .note("the view's settings as JSON text, stored as given");
    return s;
  }();
  return *s;
}

Result<DashboardView> create_view_body(db::Database& db, const CreateViewArgs& a) {
  return create_dashboard_view(db, a.dashboard_id, a.name, a.config);
}

Status delete_view_body(db::Database& db, const BoardIdArgs& a) {
  return delete_dashboard_view(db, a.id);
}

constexpr jsonr::ArgNote kViewConfigNotes[] = {
    {.key = "config", .text = "the view's settings as JSON text, stored as given"},
};

constexpr ops::OperationEntry kDashboardOperations[] = {
    declare<&ops::no_args_shape, &list_dashboards_body>({
        .name = "list_dashboards",
        .summary = "List the dashboards with their page titles, newest first.",
        .read_only = true,
        .tool_description = "List dashboards with their IDs and metadata. Use get_dashboard_details to load "
                            "dashboard views.",
        .tool_groups = "whiteboards_dashboards",
    }),
    // The command answers in a shape of its own: it is the next entry, over
    // the same record. This one, found first by name, is the tool's and the
    // action's.
    declare<&create_dashboard_shape, &create_dashboard_body>({
        .name = "create_dashboard",
        .summary = kCreateDashboardSummary,
        .tool_description = "Create a dashboard and its backing page atomically through the same dashboard "
                            "business function used by the UI. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "whiteboards_dashboards",
        .preview = {.kind = "create", .entity = "dashboard", .key = "title", .keys = "title"},
        .action_id = "dashboards.create",
        .action_title = "创建仪表盘",
        .action_description = "Create a dashboard.",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kDashboardsTable,
        .command_door = false,
    }),
    declare<&create_dashboard_shape, &dashboard_pair_body>({
        .name = "create_dashboard",
        .summary = kCreateDashboardSummary,
    }),
    // The tool answers the id it deleted: it keeps a body of its own over
    // this record and body.
    declare<&dashboard_id_shape, &delete_dashboard_body>({
        .name = "delete_dashboard",
        .summary = "Delete a dashboard with its views and its page.",
        .tool_description = "Delete a dashboard and its backing page through the UI-equivalent cascade path. Read "
                            "get_dashboard_details first because dashboard views and page-owned records are removed. "
                            "Requires user confirmation.",
        .mutates = true,
        .tool_groups = "whiteboards_dashboards",
        .preview = {.kind = "delete_dashboard"},
        .action_id = "dashboards.delete",
        .action_title = "删除仪表盘",
        .action_description = "Delete a dashboard.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kDashboardsTable,
        .entity_key = "id",
    }),
    declare<&create_view_shape, &create_view_body>({
        .name = "create_dashboard_view",
        .summary = "Append a view to a dashboard.",
        .action_id = "dashboards.createView",
        .action_title = "创建仪表盘视图",
        .action_description = "Create dashboard view.",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kViewsTable,
    }),
    // The same for a view.
    declare<&view_id_shape, &delete_view_body>({
        .name = "delete_dashboard_view",
        .summary = "Delete a dashboard view.",
        .tool_description = "Delete one dashboard view while retaining its dashboard and backing page. Requires user "
                            "confirmation.",
        .mutates = true,
        .tool_groups = "whiteboards_dashboards",
        .preview = {.kind = "delete_dashboard_view"},
        .action_id = "dashboards.deleteView",
        .action_title = "删除仪表盘视图",
        .action_description = "Delete dashboard view.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kViewsTable,
        .entity_key = "id",
    }),
    ops::call_with<&load_dashboard_views, "dashboardId">({
        .name = "load_dashboard_views",
        .summary = "Read a dashboard's views in their order.",
        .read_only = true,
    }),
    ops::call_with<&update_dashboard_view, "id", "config">({
        .name = "update_dashboard_view",
        .summary = "Replace a dashboard view's configuration.",
        .notes = kViewConfigNotes,
    }),
};

}  // namespace

std::span<const ops::OperationEntry> operations() {
  return kDashboardOperations;
}

}  // namespace tavrin::dashboards

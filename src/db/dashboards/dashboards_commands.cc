// Dashboard commands: the list, creation and deletion with the hidden page,
// and the dashboard's ordered views.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/dashboards/dashboards.h"
#include "db/dashboards/dashboards_json.h"

namespace tavrin::dashboards {

namespace {

using commands::CommandContext;

Result<json> handle_list_dashboards(CommandContext& ctx, const json&) {
  return commands::reply(list_dashboards(ctx.db()));
}

Result<json> handle_create_dashboard(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto title, args::require_string(args, "title"));
  return commands::reply(create_dashboard(ctx.db(), title));
}

Result<json> handle_delete_dashboard(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  return commands::reply(delete_dashboard(ctx.db(), id));
}

Result<json> handle_load_dashboard_views(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto dashboard_id, args::require_string(args, "dashboardId"));
  return commands::reply(load_dashboard_views(ctx.db(), dashboard_id));
}

Result<json> handle_create_dashboard_view(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto dashboard_id, args::require_string(args, "dashboardId"));
  TAVRIN_ASSIGN_OR_RETURN(auto name, args::require_string(args, "name"));
  TAVRIN_ASSIGN_OR_RETURN(auto config, args::require_string(args, "config"));
  return commands::reply(create_dashboard_view(ctx.db(), dashboard_id, name, config));
}

Result<json> handle_update_dashboard_view(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  TAVRIN_ASSIGN_OR_RETURN(auto config, args::require_string(args, "config"));
  return commands::reply(update_dashboard_view(ctx.db(), id, config));
}

Result<json> handle_delete_dashboard_view(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  return commands::reply(delete_dashboard_view(ctx.db(), id));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "list_dashboards",
         .summary = "List the dashboards with their page titles, newest first.",
         .read_only = true,
         .handler = handle_list_dashboards});
  r.add({.name = "create_dashboard",
         .summary = "Create a dashboard with its hidden page; answers [page, dashboard].",
         .handler = handle_create_dashboard});
  r.add({.name = "delete_dashboard",
         .summary = "Delete a dashboard with its views and its page.",
         .handler = handle_delete_dashboard});
  r.add({.name = "load_dashboard_views",
         .summary = "Read a dashboard's views in their order.",
         .read_only = true,
         .handler = handle_load_dashboard_views});
  r.add({.name = "create_dashboard_view",
         .summary = "Append a view to a dashboard.",
         .handler = handle_create_dashboard_view});
  r.add({.name = "update_dashboard_view",
         .summary = "Replace a dashboard view's configuration.",
         .handler = handle_update_dashboard_view});
  r.add({.name = "delete_dashboard_view",
         .summary = "Delete a dashboard view.",
         .handler = handle_delete_dashboard_view});
}

}  // namespace tavrin::dashboards

// Dashboard commands: the list, creation and deletion with the hidden page,
// and the dashboard's ordered views. Those declared as operations come from
// their table (dashboards_ops.h); the others read their own arguments.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/operation.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/dashboards/dashboards.h"
#include "db/dashboards/dashboards_json.h"
#include "db/dashboards/dashboards_ops.h"

namespace tavrin::dashboards {

namespace {

using commands::CommandContext;

constexpr std::string_view kCommandActor = "user";

// The declared record and body, answered as the pair [page, dashboard]
// (dashboards_json.h) where the body names the two.
Result<json> handle_create_dashboard(const ops::OperationEntry& op, CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(ops::Outcome out, op.run(ctx.db(), args, ops::Door::kCommand, kCommandActor));
  return json::array({std::move(out.data["page"]), std::move(out.data["dashboard"])});
}

Result<json> handle_load_dashboard_views(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto dashboard_id, args::require_string(args, "dashboardId"));
  return commands::reply(load_dashboard_views(ctx.db(), dashboard_id));
}

Result<json> handle_update_dashboard_view(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  TAVRIN_ASSIGN_OR_RETURN(auto config, args::require_string(args, "config"));
  return commands::reply(update_dashboard_view(ctx.db(), id, config));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  const ops::OperationEntry& create = *ops::find_operation(operations(), "create_dashboard");
  r.add({.name = std::string(create.spec.name),
         .summary = std::string(create.spec.summary),
         .read_only = create.spec.read_only,
         .handler = commands::Handler(
             [&create](CommandContext& ctx, const json& args) { return handle_create_dashboard(create, ctx, args); })});
  r.add({.name = "load_dashboard_views",
         .summary = "Read a dashboard's views in their order.",
         .read_only = true,
         .handler = handle_load_dashboard_views});
  r.add({.name = "update_dashboard_view",
         .summary = "Replace a dashboard view's configuration.",
         .handler = handle_update_dashboard_view});
}

}  // namespace tavrin::dashboards

// Dashboard commands: the list, creation and deletion with the hidden page,
// and the dashboard's ordered views, all declared in their table
// (dashboards_ops.h); creation answers in a shape of its own.
#include <nlohmann/json.hpp>

#include "commands/operation.h"
#include "commands/registry.h"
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

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  const ops::OperationEntry& create = *ops::find_operation(operations(), "create_dashboard");
  r.add({.name = std::string(create.facts.name),
         .summary = std::string(create.facts.summary),
         .read_only = create.facts.read_only,
         .handler = commands::Handler(
             [&create](CommandContext& ctx, const json& args) { return handle_create_dashboard(create, ctx, args); })});
}

}  // namespace tavrin::dashboards

// Supertag view commands: list, create, update and delete.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/supertag_views/supertag_views.h"
#include "db/supertag_views/supertag_views_json.h"

namespace tavrin::supertag_views {

namespace {

using commands::CommandContext;

Result<json> handle_list_supertag_views(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto supertag_id, args::require_string(args, "supertagId"));
  return commands::reply(list_supertag_views(ctx.db(), supertag_id));
}

Result<json> handle_create_supertag_view(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto supertag_id, args::require_string(args, "supertagId"));
  TAVRIN_ASSIGN_OR_RETURN(auto name, args::require_string(args, "name"));
  TAVRIN_ASSIGN_OR_RETURN(auto config, args::require_string(args, "config"));
  return commands::reply(create_supertag_view(ctx.db(), supertag_id, name, config));
}

Result<json> handle_update_supertag_view(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  auto name = args::optional_string(args, "name");
  auto config = args::optional_string(args, "config");
  return commands::reply(update_supertag_view(ctx.db(), id, name, config));
}

Result<json> handle_delete_supertag_view(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  return commands::reply(delete_supertag_view(ctx.db(), id));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "list_supertag_views",
         .summary = "List a supertag's display views, oldest first.",
         .read_only = true,
         .handler = handle_list_supertag_views});
  r.add({.name = "create_supertag_view",
         .summary = "Add a named display view to a supertag.",
         .handler = handle_create_supertag_view});
  r.add({.name = "update_supertag_view",
         .summary = "Rename a supertag view or replace its configuration.",
         .handler = handle_update_supertag_view});
  r.add({.name = "delete_supertag_view", .summary = "Delete a supertag view.", .handler = handle_delete_supertag_view});
}

}  // namespace tavrin::supertag_views

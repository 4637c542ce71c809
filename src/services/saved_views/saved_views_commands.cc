// Saved-view commands: the view argument is read as the record's JSON form
// (object or positional array), its reader's message answered unchanged.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "services/saved_views/saved_views.h"
#include "services/saved_views/saved_views_json.h"

namespace tavrin::saved_views {

namespace {

using commands::CommandContext;

Result<SavedView> read_view_arg(const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(const json* view, args::require_value(args, "view"));
  return parse_saved_view_value(*view);
}

Result<json> handle_get_view(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  return commands::reply(get_view(ctx.db(), id));
}

Result<json> handle_list_views(CommandContext& ctx, const json& args) {
  auto scope = args::optional_string(args, "scope");
  auto scope_id = args::optional_string(args, "scopeId");
  return commands::reply(list_views(ctx.db(), scope, scope_id));
}

Result<json> handle_save_view(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(SavedView view, read_view_arg(args));
  return commands::reply(save_view(ctx.db(), view));
}

Result<json> handle_update_view(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  TAVRIN_ASSIGN_OR_RETURN(SavedView view, read_view_arg(args));
  return commands::reply(update_view(ctx.db(), id, view));
}

Result<json> handle_delete_view(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  return commands::reply(delete_view(ctx.db(), id));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "get_view", .summary = "Read one saved view.", .read_only = true, .handler = handle_get_view});
  r.add({.name = "list_views",
         .summary = "List saved views, optionally of one scope or scope id; pinned first, newest first.",
         .read_only = true,
         .handler = handle_list_views});
  r.add({.name = "save_view", .summary = "Store a new saved view.", .handler = handle_save_view});
  r.add({.name = "update_view", .summary = "Replace a saved view.", .handler = handle_update_view});
  r.add({.name = "delete_view", .summary = "Delete a saved view.", .handler = handle_delete_view});
}

}  // namespace tavrin::saved_views

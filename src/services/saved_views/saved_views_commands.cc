// Saved-view commands: the view argument is read as the record's JSON form
// (object or positional array), its reader's message answered unchanged.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/forward.h"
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

Result<json> handle_save_view(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(SavedView view, read_view_arg(args));
  return commands::reply(save_view(ctx.db(), view));
}

Result<json> handle_update_view(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  TAVRIN_ASSIGN_OR_RETURN(SavedView view, read_view_arg(args));
  return commands::reply(update_view(ctx.db(), id, view));
}

const ops::OperationEntry kSavedViewCalls[] = {
    ops::call_with<&get_view, "id">({.name = "get_view", .summary = "Read one saved view.", .read_only = true}),
    ops::call_with<&list_views, "?scope", "?scopeId">({
        .name = "list_views",
        .summary = "List saved views, optionally of one scope or scope id; pinned first, newest first.",
        .read_only = true,
    }),
    ops::call_with<&delete_view, "id">({.name = "delete_view", .summary = "Delete a saved view."}),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, kSavedViewCalls);
  r.add({.name = "save_view", .summary = "Store a new saved view.", .handler = handle_save_view});
  r.add({.name = "update_view", .summary = "Replace a saved view.", .handler = handle_update_view});
}

}  // namespace tavrin::saved_views

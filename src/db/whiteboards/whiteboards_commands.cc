// Whiteboard commands: the list, the page's whiteboard, creation, scene saves
// and deletion. Those declared as operations come from their table
// (whiteboards_ops.h); the others read their own arguments.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "db/whiteboards/whiteboards.h"
#include "db/whiteboards/whiteboards_json.h"
#include "db/whiteboards/whiteboards_ops.h"

namespace tavrin::whiteboards {

namespace {

using commands::CommandContext;

Result<json> handle_get_whiteboard_by_page_id(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  TAVRIN_ASSIGN_OR_RETURN(auto board, get_whiteboard_by_page_id(ctx.db(), page_id));
  if (!board) return json(nullptr);
  return json(*board);
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  r.add({.name = "get_whiteboard_by_page_id",
         .summary = "Read a page's whiteboard with its scene, or null.",
         .read_only = true,
         .handler = handle_get_whiteboard_by_page_id});
}

}  // namespace tavrin::whiteboards

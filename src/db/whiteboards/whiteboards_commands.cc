// Whiteboard commands: the list, the page's whiteboard, creation, scene saves
// and deletion.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/whiteboards/whiteboards.h"
#include "db/whiteboards/whiteboards_json.h"

namespace tavrin::whiteboards {

namespace {

using commands::CommandContext;

Result<json> handle_list_whiteboards(CommandContext& ctx, const json&) {
  return commands::reply(list_whiteboards(ctx.db()));
}

Result<json> handle_get_whiteboard_by_page_id(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  TAVRIN_ASSIGN_OR_RETURN(auto board, get_whiteboard_by_page_id(ctx.db(), page_id));
  if (!board) return json(nullptr);
  return json(*board);
}

Result<json> handle_create_whiteboard(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  return commands::reply(create_whiteboard(ctx.db(), id, page_id));
}

Result<json> handle_save_whiteboard_scene(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  TAVRIN_ASSIGN_OR_RETURN(auto scene, args::require_string(args, "sceneJson"));
  return commands::reply(save_whiteboard_scene(ctx.db(), id, scene));
}

Result<json> handle_delete_whiteboard(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  return commands::reply(delete_whiteboard(ctx.db(), id));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "list_whiteboards",
         .summary = "List the whiteboards, newest update first, without their scenes.",
         .read_only = true,
         .handler = handle_list_whiteboards});
  r.add({.name = "get_whiteboard_by_page_id",
         .summary = "Read a page's whiteboard with its scene, or null.",
         .read_only = true,
         .handler = handle_get_whiteboard_by_page_id});
  r.add({.name = "create_whiteboard",
         .summary = "Give a page its whiteboard (the existing one when it has one).",
         .handler = handle_create_whiteboard});
  r.add({.name = "save_whiteboard_scene",
         .summary = "Store a whiteboard's scene and rebuild its block and page references.",
         .handler = handle_save_whiteboard_scene});
  r.add({.name = "delete_whiteboard",
         .summary = "Delete a whiteboard with its references; the page stays.",
         .handler = handle_delete_whiteboard});
}

}  // namespace tavrin::whiteboards

// Mindmap commands: positions, visuals, settings, the viewport and
// snapshots. Record arguments are read whole, before any other argument,
// so a bad record fails the command before anything is written.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/mindmap_layouts/mindmap_layouts.h"
#include "db/mindmap_layouts/mindmap_layouts_json.h"

namespace tavrin::mindmap_layouts {

namespace {

using commands::CommandContext;

Result<json> handle_get_layouts(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  return commands::reply(get_mindmap_layouts(ctx.db(), page_id));
}

Result<json> handle_save_positions(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(const json* value, args::require_value(args, "positions"));
  TAVRIN_ASSIGN_OR_RETURN(auto positions, deserialize_mindmap_positions(*value));
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  return commands::reply(save_mindmap_positions(ctx.db(), page_id, positions));
}

Result<json> handle_get_visuals(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  return commands::reply(get_mindmap_visuals(ctx.db(), page_id));
}

Result<json> handle_save_visual(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(const json* value, args::require_value(args, "visual"));
  TAVRIN_ASSIGN_OR_RETURN(auto visual, deserialize_mindmap_node_visual(*value));
  return commands::reply(save_mindmap_visual(ctx.db(), visual));
}

Result<json> handle_get_settings(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  TAVRIN_ASSIGN_OR_RETURN(auto settings, get_mindmap_settings(ctx.db(), page_id));
  if (!settings) return json(nullptr);
  return json(std::move(*settings));
}

Result<json> handle_save_settings(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  TAVRIN_ASSIGN_OR_RETURN(auto settings, args::require_string(args, "settingsJson"));
  return commands::reply(save_mindmap_settings(ctx.db(), page_id, settings));
}

Result<json> handle_get_viewport(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  TAVRIN_ASSIGN_OR_RETURN(auto viewport, get_mindmap_viewport(ctx.db(), page_id));
  if (!viewport) return json(nullptr);
  return json(*viewport);
}

Result<json> handle_save_viewport(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(const json* value, args::require_value(args, "viewport"));
  TAVRIN_ASSIGN_OR_RETURN(auto viewport, deserialize_mindmap_viewport(*value));
  return commands::reply(save_mindmap_viewport(ctx.db(), viewport));
}

Result<json> handle_list_snapshots(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  return commands::reply(list_mindmap_snapshots(ctx.db(), page_id));
}

Result<json> handle_create_snapshot(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  TAVRIN_ASSIGN_OR_RETURN(auto name, args::require_string(args, "name"));
  TAVRIN_ASSIGN_OR_RETURN(auto state, args::require_string(args, "stateJson"));
  return commands::reply(create_mindmap_snapshot(ctx.db(), page_id, name, state));
}

Result<json> handle_delete_snapshot(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  return commands::reply(delete_mindmap_snapshot(ctx.db(), id));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "get_mindmap_layouts",
         .summary = "Read a page's mindmap node positions.",
         .read_only = true,
         .handler = handle_get_layouts});
  r.add({.name = "save_mindmap_positions",
         .summary = "Store mindmap node positions for a page, all or none.",
         .handler = handle_save_positions});
  r.add({.name = "get_mindmap_visuals",
         .summary = "Read a page's mindmap node styles and locks.",
         .read_only = true,
         .handler = handle_get_visuals});
  r.add({.name = "save_mindmap_visual",
         .summary = "Store one mindmap node's style and lock.",
         .handler = handle_save_visual});
  r.add({.name = "get_mindmap_settings",
         .summary = "Read a page's mindmap settings text, or null.",
         .read_only = true,
         .handler = handle_get_settings});
  r.add({.name = "save_mindmap_settings",
         .summary = "Store a page's mindmap settings text.",
         .handler = handle_save_settings});
  r.add({.name = "get_mindmap_viewport",
         .summary = "Read a page's mindmap viewport, or null.",
         .read_only = true,
         .handler = handle_get_viewport});
  r.add({.name = "save_mindmap_viewport",
         .summary = "Store a page's mindmap zoom, pan and focus.",
         .handler = handle_save_viewport});
  r.add({.name = "list_mindmap_snapshots",
         .summary = "List a page's mindmap snapshots, newest first.",
         .read_only = true,
         .handler = handle_list_snapshots});
  r.add({.name = "create_mindmap_snapshot",
         .summary = "Store a named copy of a page's mindmap state.",
         .handler = handle_create_snapshot});
  r.add({.name = "delete_mindmap_snapshot",
         .summary = "Delete a mindmap snapshot; true when one was deleted.",
         .handler = handle_delete_snapshot});
}

}  // namespace tavrin::mindmap_layouts

// Mindmap commands: positions, visuals, settings, the viewport and
// snapshots. Record arguments are read whole, before any other argument,
// so a bad record fails the command before anything is written. Those
// read as plain arguments are declared in mindmap_layouts_ops.cc.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/mindmap_layouts/mindmap_layouts.h"
#include "db/mindmap_layouts/mindmap_layouts_json.h"
#include "db/mindmap_layouts/mindmap_layouts_ops.h"

namespace tavrin::mindmap_layouts {

namespace {

using commands::CommandContext;

Result<json> handle_save_positions(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(const json* value, args::require_value(args, "positions"));
  TAVRIN_ASSIGN_OR_RETURN(auto positions, deserialize_mindmap_positions(*value));
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  return commands::reply(save_mindmap_positions(ctx.db(), page_id, positions));
}

// The visual and the viewport are whole records, each the only argument.
const ops::OperationEntry kMindmapRecordCalls[] = {
    ops::call_with<[](db::Database& db, const json& value) -> Status {
      TAVRIN_ASSIGN_OR_RETURN(auto visual, deserialize_mindmap_node_visual(value));
      return save_mindmap_visual(db, visual);
    }, "visual:json">({
        .name = "save_mindmap_visual",
        .summary = "Store one mindmap node's style and lock.",
    }),
    ops::call_with<[](db::Database& db, const json& value) -> Status {
      TAVRIN_ASSIGN_OR_RETURN(auto viewport, deserialize_mindmap_viewport(value));
      return save_mindmap_viewport(db, viewport);
    }, "viewport:json">({
        .name = "save_mindmap_viewport",
        .summary = "Store a page's mindmap zoom, pan and focus.",
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  r.add({.name = "save_mindmap_positions",
         .summary = "Store mindmap node positions for a page, all or none.",
         .handler = handle_save_positions});
  commands::add_operations(r, kMindmapRecordCalls);
}

}  // namespace tavrin::mindmap_layouts

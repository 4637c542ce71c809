// Prose layout and editor mode commands. The commands never store or answer
// the mindmap mode: a request for it stores outline, and a stored mindmap
// is turned into outline when read.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/page_layouts/page_layouts.h"
#include "db/page_layouts/page_layouts_json.h"
#include "db/pages/pages_json.h"

namespace tavrin::page_layouts {

namespace {

using commands::CommandContext;

// The join is read first, so a bad one is reported before a missing id.
Result<json> handle_upsert_block_layout(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(const json* value, args::require_value(args, "joinBefore"));
  TAVRIN_ASSIGN_OR_RETURN(JoinBefore join, read_join_before(*value));
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  TAVRIN_ASSIGN_OR_RETURN(auto block_id, args::require_string(args, "blockId"));
  return commands::reply(upsert_block_layout(ctx.db(), page_id, block_id, join));
}

Result<json> handle_set_page_editor_view_mode(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(const json* value, args::require_value(args, "mode"));
  TAVRIN_ASSIGN_OR_RETURN(pages::PageEditorMode mode, pages::parse_page_editor_mode(*value));
  if (mode == pages::PageEditorMode::kMindmap) mode = pages::PageEditorMode::kOutline;
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  return commands::reply(set_page_editor_view_mode(ctx.db(), page_id, mode));
}

constexpr ops::OperationEntry kPageLayoutOperations[] = {
    ops::call_with<&get_page_layouts, "pageId">({
        .name = "get_page_layouts",
        .summary = "Read how each block of a page joins the text before it in prose view.",
        .read_only = true,
    }),
    ops::call_with<&resolve_page_editor_view_config, "pageId">({
        .name = "get_page_editor_view_config",
        .summary = "Read a page's editor mode, outline when none is stored.",
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "upsert_block_layout",
         .summary = "Record how a block joins the text before it in prose view.",
         .args = {"joinBefore", "pageId", "blockId"},
         .handler = handle_upsert_block_layout});
  r.add({.name = "set_page_editor_view_mode",
         .summary = "Record a page's editor mode (mindmap is stored as outline).",
         .args = {"mode", "pageId"},
         .handler = handle_set_page_editor_view_mode});
  commands::add_operations(r, kPageLayoutOperations);
}

}  // namespace tavrin::page_layouts

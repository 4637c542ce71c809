// Block commands: reads (the blocks of journal pages among them), creation,
// edits, moves, restoring and relation display records. Reading one block,
// folding and deletion are declared with their actions (blocks_ops.h).
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/blocks/blocks.h"
#include "db/blocks/blocks_json.h"
#include "db/blocks/blocks_ops.h"
#include "db/pages/pages.h"

namespace tavrin::blocks {

namespace {

using commands::CommandContext;

Result<json> handle_get_blocks_by_ids(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto ids, args::require_string_array(args, "ids"));
  TAVRIN_ASSIGN_OR_RETURN(auto blocks, get_blocks_by_ids(ctx.db(), ids));
  return blocks_to_json(std::move(blocks));
}

// Page and subtree reads can be large: their replies are written as text
// straight from the records.
Result<std::string> handle_get_page_blocks(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  TAVRIN_ASSIGN_OR_RETURN(auto blocks, get_page_blocks(ctx.db(), page_id));
  return blocks_value_text(blocks);
}

// The root's id comes as rootBlockId, or as id from older clients.
Result<std::string> handle_get_block_subtree(CommandContext& ctx, const json& args) {
  auto root = args::optional_string(args, "rootBlockId");
  if (!root) {
    TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
    root = std::move(id);
  }
  TAVRIN_ASSIGN_OR_RETURN(auto blocks, get_block_subtree(ctx.db(), *root));
  return blocks_value_text(blocks);
}

// The blocks of the journal pages from fromDate to toDate inclusive, by
// page id, then position.
Result<json> handle_get_journal_blocks(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto from, args::require_string(args, "fromDate"));
  TAVRIN_ASSIGN_OR_RETURN(auto to, args::require_string(args, "toDate"));
  TAVRIN_ASSIGN_OR_RETURN(auto page_ids, pages::get_journal_page_ids_in_range(ctx.db(), from, to));
  TAVRIN_ASSIGN_OR_RETURN(auto blocks, get_blocks_for_pages(ctx.db(), page_ids));
  return blocks_to_json(std::move(blocks));
}

Result<json> handle_create_block(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  auto parent_id = args::optional_string(args, "parentId");
  std::string content = args::optional_string(args, "content").value_or("");
  double left_pos = args::optional_f64(args, "leftPos").value_or(1.0);
  auto meta = args::optional_string(args, "meta");
  return commands::reply(create_block(ctx.db(), page_id, parent_id, content, left_pos, meta));
}

Result<json> handle_update_block(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  auto content = args::optional_string(args, "content");
  std::optional<int32_t> heading;
  if (auto h = args::optional_i64(args, "heading")) {
    heading = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*h) & 0xFFFFFFFFu));
  }
  auto collapsed = args::optional_bool(args, "collapsed");
  auto meta = args::optional_string(args, "meta");
  return commands::reply(update_block(ctx.db(), id, content, heading, collapsed, meta));
}

// With newPageId the block moves to that page together with its subtree
// (a block's parent always lies on its own page, so this is the only way a
// block changes page); an unknown block then fails.
Result<json> handle_move_block(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  auto parent_id = args::optional_string(args, "newParentId");
  TAVRIN_ASSIGN_OR_RETURN(auto left_pos, args::require_f64(args, "newLeftPos"));
  auto page_id = args::optional_string(args, "newPageId");
  if (page_id) {
    std::vector<Block> previous_states;  // no journal on this path
    TAVRIN_RETURN_IF_ERROR(move_block_to_page(ctx.db(), id, parent_id, *page_id, left_pos, previous_states));
  } else {
    TAVRIN_RETURN_IF_ERROR(move_block(ctx.db(), id, parent_id, left_pos));
  }
  return json(nullptr);
}

// The whole list is read and checked before the transaction begins. A key
// present with null is not absent: it fails as a list, without falling
// back to the other spelling.
Result<json> handle_restore_blocks(CommandContext& ctx, const json& args) {
  const json* list = args::find(args, "blocksToRestore");
  if (list == nullptr) list = args::find(args, "blocks_to_restore");
  if (list == nullptr) return Status::invalid_argument("Missing argument: blocksToRestore");
  TAVRIN_ASSIGN_OR_RETURN(auto blocks, parse_block_list(*list));
  return commands::reply(restore_blocks(ctx.db(), blocks));
}

Result<json> handle_resolve_relation_blocks(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto ids, args::require_string_array(args, "blockIds"));
  return json(resolve_relation_blocks(ctx.db(), ids));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  r.add({.name = "get_blocks_by_ids",
         .summary = "Read blocks by id, in the order given; unknown ids are left out.",
         .read_only = true,
         .handler = handle_get_blocks_by_ids});
  r.add({.name = "get_page_blocks",
         .summary = "Read every block of a page, by position.",
         .read_only = true,
         .handler = handle_get_page_blocks});
  r.add({.name = "get_block_subtree",
         .summary = "Read a block and all its descendants in document order.",
         .read_only = true,
         .handler = handle_get_block_subtree});
  r.add({.name = "get_journal_blocks",
         .summary = "Blocks of the journal pages in a date range.",
         .read_only = true,
         .handler = handle_get_journal_blocks});
  r.add({.name = "create_block",
         .summary = "Create a block on a page, optionally under a parent block.",
         .handler = handle_create_block});
  r.add({.name = "update_block",
         .summary = "Change a block's content, heading, folding or meta.",
         .handler = handle_update_block});
  r.add({.name = "move_block",
         .summary = "Give a block a new parent and position, optionally on another page with its subtree.",
         .handler = handle_move_block});
  r.add({.name = "restore_blocks",
         .summary = "Re-insert deleted blocks from their records, all or none.",
         .handler = handle_restore_blocks});
  r.add({.name = "resolve_relation_blocks",
         .summary = "Display records (text and page title) of relation targets.",
         .read_only = true,
         .handler = handle_resolve_relation_blocks});
}

}  // namespace tavrin::blocks

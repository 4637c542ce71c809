// Block commands: reads (the blocks of journal pages among them), creation,
// edits, moves, restoring and relation display records. Reading one block,
// folding and deletion are declared with their actions (blocks_ops.h).
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "common/json_reader.h"
#include "db/blocks/blocks.h"
#include "db/blocks/blocks_json.h"
#include "db/blocks/blocks_ops.h"
#include "db/pages/pages.h"

namespace tavrin::blocks {

namespace {

// The whole list is read and checked before the transaction begins. A key
// present with null is not absent: it fails as a list, without falling
// back to the other spelling; a missing list is named by its first. The
// reference names its type as the clients send it.
struct RestoreArgs {
  json blocks_to_restore;
};

const jsonr::RecordShape<RestoreArgs>& restore_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<RestoreArgs>("struct RestoreBlocksArgs");
    s->field<&RestoreArgs::blocks_to_restore>("blocksToRestore", jsonr::Presence::kRequired)
        .alias("blocks_to_restore")
        .missing_named_by_key()
        .schema(R"({"type":"array"})")
        .described_by(&jsonr::shape_doc<Block>)
        .note(
            "the blocks as they were read before their deletion (each also taken as an array of its members in "
            "this order)");
    return s;
  }();
  return *s;
}

Status restore_body(db::Database& db, const RestoreArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(auto blocks, parse_block_list(a.blocks_to_restore));
  return restore_blocks(db, blocks);
}

struct NewBlockArgs {
  std::string page_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> content;
  std::optional<double> left_pos;
  std::optional<std::string> meta;
};

const jsonr::RecordShape<NewBlockArgs>& new_block_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<NewBlockArgs>("struct NewBlockArgs");
    s->field<&NewBlockArgs::page_id>("pageId", jsonr::Presence::kRequired)
        .field<&NewBlockArgs::parent_id>("parentId", jsonr::Presence::kOptional)
        .field<&NewBlockArgs::content>("content", jsonr::Presence::kOptional)
        .field<&NewBlockArgs::left_pos>("leftPos", jsonr::Presence::kOptional)
        .field<&NewBlockArgs::meta>("meta", jsonr::Presence::kOptional);
    return s;
  }();
  return *s;
}

struct BlockChangeArgs {
  std::string id;
  std::optional<std::string> content;
  std::optional<int32_t> heading;
  std::optional<bool> collapsed;
  std::optional<std::string> meta;
};

const jsonr::RecordShape<BlockChangeArgs>& block_change_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<BlockChangeArgs>("struct BlockChangeArgs");
    s->field<&BlockChangeArgs::id>("id", jsonr::Presence::kRequired)
        .field<&BlockChangeArgs::content>("content", jsonr::Presence::kOptional)
        .field<&BlockChangeArgs::heading>("heading", jsonr::Presence::kOptional)
        .field<&BlockChangeArgs::collapsed>("collapsed", jsonr::Presence::kOptional)
        .field<&BlockChangeArgs::meta>("meta", jsonr::Presence::kOptional);
    return s;
  }();
  return *s;
}

struct MoveArgs {
  std::string id;
  std::optional<std::string> new_parent_id;
  double new_left_pos = 0;
  std::optional<std::string> new_page_id;
};

const jsonr::RecordShape<MoveArgs>& block_move_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<MoveArgs>("struct MoveBlockArgs");
    s->field<&MoveArgs::id>("id", jsonr::Presence::kRequired)
        .field<&MoveArgs::new_parent_id>("newParentId", jsonr::Presence::kOptional)
        .field<&MoveArgs::new_left_pos>("newLeftPos", jsonr::Presence::kRequired)
        .field<&MoveArgs::new_page_id>("newPageId", jsonr::Presence::kOptional);
    return s;
  }();
  return *s;
}

// Arguments are read in the order listed: the first missing required one
// is refused.
constexpr ops::OperationEntry kBlockCalls[] = {
    ops::declare<&restore_shape, &restore_body>({
        .name = "restore_blocks",
        .summary = "Re-insert deleted blocks from their records, all or none.",
    }),
    ops::call_with<[](db::Database& db, const std::vector<std::string>& ids) -> Result<json> {
      TAVRIN_ASSIGN_OR_RETURN(auto blocks, get_blocks_by_ids(db, ids));
      return blocks_to_json(std::move(blocks));
    }, "ids:strings">({
        .name = "get_blocks_by_ids",
        .summary = "Read blocks by id, in the order given; unknown ids are left out.",
        .read_only = true,
    }),
    // The blocks of the journal pages from fromDate to toDate inclusive, by
    // page id, then position.
    ops::call_with<[](db::Database& db, const std::string& from, const std::string& to) -> Result<json> {
      TAVRIN_ASSIGN_OR_RETURN(auto page_ids, pages::get_journal_page_ids_in_range(db, from, to));
      TAVRIN_ASSIGN_OR_RETURN(auto blocks, get_blocks_for_pages(db, page_ids));
      return blocks_to_json(std::move(blocks));
    }, "fromDate", "toDate">({
        .name = "get_journal_blocks",
        .summary = "Blocks of the journal pages in a date range.",
        .read_only = true,
    }),
    ops::declare<&new_block_shape, [](db::Database& db, const NewBlockArgs& a) {
      return create_block(db, a.page_id, a.parent_id, a.content.value_or(""), a.left_pos.value_or(1.0), a.meta);
    }>({
        .name = "create_block",
        .summary = "Create a block on a page, optionally under a parent block.",
    }),
    // A heading keeps the low 32 bits of the integer given.
    ops::declare<&block_change_shape, [](db::Database& db, const BlockChangeArgs& a) {
      return update_block(db, a.id, a.content, a.heading, a.collapsed, a.meta);
    }>({
        .name = "update_block",
        .summary = "Change a block's content, heading, folding or meta.",
    }),
    // With newPageId the block moves to that page together with its subtree
    // (a block's parent always lies on its own page, so this is the only way
    // a block changes page); an unknown block then fails.
    ops::declare<&block_move_shape, [](db::Database& db, const MoveArgs& a) {
      std::vector<Block> previous_states;  // no journal on this path
      return a.new_page_id
                 ? move_block_to_page(db, a.id, a.new_parent_id, *a.new_page_id, a.new_left_pos, previous_states)
                 : move_block(db, a.id, a.new_parent_id, a.new_left_pos);
    }>({
        .name = "move_block",
        .summary = "Give a block a new parent and position, optionally on another page with its subtree.",
    }),
    // A page's blocks, written as text straight from the records: the
    // agent's tool of this name answers an outline instead, so only the
    // command is built here.
    ops::declare_text<&ops::key_shape<"pageId">,
                      [](db::Database& db, const std::string& page_id) -> Result<std::string> {
      TAVRIN_ASSIGN_OR_RETURN(auto blocks, get_page_blocks(db, page_id));
      return blocks_value_text(blocks);
    }>({
        .name = "get_page_blocks",
        .summary = "Read every block of a page, by position.",
        .read_only = true,
    }),
    ops::call_with<&resolve_relation_blocks, "blockIds:strings">({
        .name = "resolve_relation_blocks",
        .summary = "Display records (text and page title) of relation targets.",
        .read_only = true,
    }),
    // Subtree reads can be large: the reply is written as text straight
    // from the records. The root's id comes as rootBlockId, or as id from
    // older clients (a missing one is named id).
    ops::declare_text<&ops::key_shape<"rootBlockId|id">,
                      [](db::Database& db, const std::string& root) -> Result<std::string> {
      TAVRIN_ASSIGN_OR_RETURN(auto blocks, get_block_subtree(db, root));
      return blocks_value_text(blocks);
    }>({
        .name = "get_block_subtree",
        .summary = "Read a block and all its descendants in document order.",
        .read_only = true,
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  commands::add_operations(r, kBlockCalls);
}

}  // namespace tavrin::blocks

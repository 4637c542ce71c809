// Outline blocks: the Block record, its reads, positions, creation, edits,
// moves, deletion and tree queries over the `blocks` table.
//
// Every operation runs on a connection its caller has already locked (the
// shared one under the connection mutex, or a background task's own) and
// takes no lock of its own. A missing row is "Query returned no rows";
// database failures come back with SQLite's own text. Reads of many blocks
// use a fixed number of statements whatever the number of blocks; lists of
// ids travel as one JSON array read with json_each, so no read fails at the
// SQL parameter limit.
//
// Writes that span several statements run in one db::Transaction (a
// savepoint when the caller already has one open): a failing write leaves
// nothing behind. Input that would break the tree is refused before the
// first write: text that is not valid UTF-8 or holds a NUL, a parent on
// another page, and a move under the block itself or one of its
// descendants.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/function_ref.h"
#include "common/status.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
class Stmt;
}  // namespace tavrin::db

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::blocks {

// One node of a page's outline. A plain value owning all its members.
struct Block {
  std::string id;
  std::string page_id;
  std::optional<std::string> parent_id;  // none for a top-level block
  double left_pos = 0.0;                 // ascending within a sibling group is document order
  std::string content;
  bool collapsed = false;
  int32_t heading = 0;
  std::string meta = "{}";                // JSON object text, never parsed here
  std::vector<std::string> supertag_ids;  // empty when none or not loaded
  // Field-definition id -> value. Present only when loaded and non-empty.
  std::optional<std::map<std::string, std::string>> field_values;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Block&) const = default;
};

// A block with its depth below the start block of a tree read (0 = start).
struct BlockWithLevel {
  Block block;
  uint32_t level = 0;
};

// A new tagged block and the template blocks made under it
// (supertags::create_block_with_meta).
struct BlockWithTemplateBlocks {
  Block block;
  std::vector<Block> template_blocks;
};

// Children of one parent grouped by a supertag they carry.
struct ChildSupertagBlocks {
  std::string supertag_id;
  std::vector<std::string> block_ids;  // ascending position
};

// One line of a compact outline for the assistant.
struct OutlineRow {
  std::string id;
  std::optional<std::string> parent_id;
  uint32_t level = 0;
  std::string content;
  int32_t heading = 0;
  uint32_t child_count = 0;  // direct children stored, shown or not
  bool has_children = false;
  bool children_hidden = false;
};

// A relation target as shown beside a field: the block and its page title.
struct RelationBlock {
  std::string id;
  std::string content;
  std::string page_id;
  std::string page_title;  // the page id when the page cannot be read

  bool operator==(const RelationBlock&) const = default;
};

struct PageOutline {
  std::vector<OutlineRow> rows;
  bool truncated = false;  // the node cap dropped at least one row
};

// The ten block columns, in the order every block statement selects them
// (the Block record reads a row in this order).
inline constexpr db::SqlText kBlockColumns =
    "id, page_id, parent_id, left_pos, content, collapsed, heading, meta, created_at, updated_at";

// The closeness threshold: a gap strictly below it is too small to split.
inline constexpr double kMinPositionGap = 1e-10;
// Depth limits of the recursive walks; they also bound a cyclic parent chain.
inline constexpr int kSubtreeDepthLimit = 1024;
inline constexpr int kAncestorDepthLimit = 256;

// Registers the block commands.
void register_commands(commands::CommandRegistry& r);

// ---- Reads ----

// Maps the ten block columns of the current row (starting at `first`).
// Fails with the column-type error, or "Integer <v> out of range at index
// <i>" for collapsed and heading. The result has no supertags or values.
Result<Block> block_from_row(const db::Stmt& row, int first = 0);
// Loads the supertag ids (and, when asked, the field values) of all the
// blocks, one statement each: supertags in id order, a later value row of
// a field winning. A block listed twice is completed at its first place.
Status enrich_blocks(db::Database& db, std::vector<Block>& blocks, bool with_field_values);

// The enriched block: supertag ids and field values loaded.
Result<Block> get_block(db::Database& db, std::string_view id);
// All blocks of a page ordered by position over the whole page (parents
// and children interleaved; callers rebuild the tree from parent_id).
// Writes a "[get_by_page] page_id=" timing line to standard error when the
// read takes more than 5.0 ms.
Result<std::vector<Block>> get_page_blocks(db::Database& db, std::string_view page_id);
// Enriched blocks in the order of `ids`; unknown ids are skipped and a
// repeated id yields its block once, at its first position.
Result<std::vector<Block>> get_blocks_by_ids(db::Database& db, const std::vector<std::string>& ids);
// Enriched blocks of the pages, ordered by page id, then position.
Result<std::vector<Block>> get_blocks_for_pages(db::Database& db, const std::vector<std::string>& page_ids);
// The children of `parent_id` that carry supertags, grouped by supertag id
// (ascending); a child with two supertags appears in both groups.
Result<std::vector<ChildSupertagBlocks>> get_child_supertags(db::Database& db, std::string_view parent_id);
Result<std::vector<std::string>> get_block_supertag_ids(db::Database& db, std::string_view block_id);
Result<std::unordered_map<std::string, std::vector<std::string>>> get_supertag_ids_for_blocks(
    db::Database& db, const std::vector<std::string>& block_ids);
Result<std::unordered_map<std::string, std::map<std::string, std::string>>> get_field_values_for_blocks(
    db::Database& db, const std::vector<std::string>& block_ids);
// One display record per id that names a block, in list order (a repeated
// id repeats its record). Never fails on a read: blocks that cannot be read
// are skipped and unreadable pages fall back to their id.
std::vector<RelationBlock> resolve_relation_blocks(db::Database& db, const std::vector<std::string>& ids);
// "?<counter>" for each value, counting the caller's counter up by one each.
std::vector<std::string> number_sql_placeholders(const std::vector<std::string>& values, int32_t& counter);

// ---- Positions and creation ----

// The position for a new block after `anchor_id` among the children of
// `parent_id` (or the top-level blocks of `page_id`), or at the end of that
// group without an anchor. An anchor whose parent differs from `parent_id`
// is ignored (append). An anchor that does not exist fails with "Query
// returned no rows". When the gap after the anchor is below
// kMinPositionGap the group is renumbered 1.0, 2.0, ... first; the states
// of the renumbered blocks are appended to `previous_states`.
Result<double> compute_insert_position(db::Database& db, const std::optional<std::string>& parent_id,
                                       const std::optional<std::string>& anchor_id, std::string_view page_id,
                                       std::vector<Block>& previous_states);
// Rewrites the group's positions to 1.0, 2.0, ... in their current order
// (updated_at untouched), appending each block's prior state.
Status renumber_sibling_positions(db::Database& db, const std::optional<std::string>& parent_id,
                                  std::string_view page_id, std::vector<Block>& previous_states);

// Refuses text a block cannot hold: invalid UTF-8 or a NUL character.
// `what` names the value in the message ("content", "meta").
Status check_block_text(std::string_view text, std::string_view what);

// Inserts a block (meta "{}" when absent), indexes its links creating the
// pages its links name, and returns it as get_block reads it. An unknown
// page or parent fails with "FOREIGN KEY constraint failed".
Result<Block> create_block(db::Database& db, std::string_view page_id, const std::optional<std::string>& parent_id,
                           std::string_view content, double left_pos, const std::optional<std::string>& meta);
// Inserts a block with meta "{}" at the end of its group (first when the
// group's positions cannot be read) and returns the bare row (no supertags
// or values). Links are not indexed. Refused before the write: content a
// block cannot hold and a parent on another page; an unknown page or parent
// fails with "FOREIGN KEY constraint failed". For callers that add to the
// block in their own transaction (a tagged creation); opens none itself.
Result<Block> insert_bare_block(db::Database& db, std::string_view page_id, const std::optional<std::string>& parent_id,
                                std::string_view content);
// Re-inserts whole records (the undo of a deletion) in list order, in one
// transaction: the first failing record rolls back the whole list. A block
// whose id exists keeps its row but gains the record's supertags and field
// values. Positions and timestamps are kept as given; links are not
// indexed. A parent listed after its child fails with the foreign-key error.
Status restore_blocks(db::Database& db, const std::vector<Block>& blocks);

// ---- Edits, moves and deletion ----

// Applies the given parts in the order content, heading, collapsed, meta,
// all with one "now". Content (or meta) for an unknown id fails with
// "Query returned no rows"; heading or collapsed alone succeed then.
Status update_block(db::Database& db, std::string_view id, const std::optional<std::string>& content,
                    std::optional<int32_t> heading, std::optional<bool> collapsed,
                    const std::optional<std::string>& meta);
// New content: marks ranged annotations outdated and re-indexes the
// block's links without creating pages.
Status update_block_content(db::Database& db, std::string_view id, std::string_view content);
// Flips the collapsed flag; updated_at stays. Unknown ids change nothing.
Status toggle_collapse(db::Database& db, std::string_view id);
// Sets parent (none: top level of its page) and position; the page stays.
// Unknown block ids change nothing. Refused: a parent on another page, or
// the block itself or one of its descendants as parent.
Status move_block(db::Database& db, std::string_view id, const std::optional<std::string>& parent_id, double left_pos);
// Moves the block (and, to another page, its whole subtree) under
// `parent_id` on `page_id`, appending the prior state of every rewritten
// block in document order. An unknown block fails with "Query returned no
// rows". Refused as move_block, with the parent checked against `page_id`.
Status move_block_to_page(db::Database& db, std::string_view id, const std::optional<std::string>& parent_id,
                          std::string_view page_id, double left_pos, std::vector<Block>& previous_states);
// Deletes the block, its descendants (leaves first, in one transaction)
// and, through the foreign keys, every row that refers to them. Linear in
// the subtree's size at any depth. Unknown ids change nothing.
Status delete_block(db::Database& db, std::string_view id);

// ---- Tree queries (a missing start gives an empty result) ----

// The block, then all its descendants in document order, down to depth
// kSubtreeDepthLimit; enriched.
Result<std::vector<Block>> get_block_subtree(db::Database& db, std::string_view id);
// Whether `candidate_id` is `block_id` or lies below it, found by walking
// up from the candidate one lookup a level (so at any depth, and ending on
// rows that form a cycle). A candidate that names no block lies below
// nothing, so only equality counts for it.
Result<bool> is_in_block_subtree(db::Database& db, std::string_view candidate_id, std::string_view block_id);
// Level by level down to `depth_limit` (0: the block alone), positions
// ordering each level; supertag ids loaded, field values never.
Result<std::vector<BlockWithLevel>> get_block_subtree_levels(db::Database& db, std::string_view id,
                                                             uint32_t depth_limit);
// The top-most ancestor first, the block itself (level 0) last; supertag
// ids loaded, field values never.
Result<std::vector<BlockWithLevel>> get_block_ancestors(db::Database& db, std::string_view id);
// The page's outline (or the subtree of `start_id`) down to `depth_limit`,
// keeping at most `node_cap` rows deeper than level 1.
Result<PageOutline> get_page_outline(db::Database& db, std::string_view page_id,
                                     const std::optional<std::string>& start_id, uint32_t depth_limit,
                                     uint32_t node_cap);
// Blocks carrying the supertag, by page id then position; enriched.
Result<std::vector<Block>> get_blocks_with_supertag(db::Database& db, std::string_view supertag_id);
// The same rows (the ten block columns), each handed to `on_row` as it is
// read and nothing loaded besides: for callers that keep only some.
Status for_each_block_row_with_supertag(db::Database& db, std::string_view supertag_id,
                                        jsonr::FunctionRef<Status(const db::Stmt&)> on_row);
// Blocks carrying any of the supertags, each once, in ascending block id
// (byte order); enriched. One statement for the whole list.
Result<std::vector<Block>> get_blocks_with_any_supertag(db::Database& db, const std::vector<std::string>& supertag_ids);

}  // namespace tavrin::blocks

// Block tree queries: subtrees, levels, ancestors, the compact page outline
// and the blocks of a supertag. Each is one recursive statement plus at most
// one batch read of supertag ids and one of field values for all rows.
//
// Document order comes from a text path of fixed-width printed positions:
// a parent's path is a prefix of its children's and "/" sorts below every
// digit, so ordering by path is depth-first order.
#include <fmt/format.h>

#include "db/blocks/blocks.h"
#include "db/blocks/blocks_internal.h"
#include "db/database.h"

namespace tavrin::blocks {

namespace {

// The ten block columns followed by the column named "level".
Result<std::vector<BlockWithLevel>> read_blocks_with_level(db::Stmt& stmt) {
  std::vector<BlockWithLevel> out;
  // -1 means not looked up yet. The search runs on the first row only, so a statement that yields
  // no rows gives an empty list without checking that the column exists.
  int level_col = -1;
  Status st = stmt.for_each_row([&]() -> Status {
    if (level_col < 0) {
      for (int i = 0; i < stmt.column_count(); ++i) {
        if (stmt.column_name(i) == "level") level_col = i;
      }
      if (level_col < 0) return Status::database("Invalid column name: level");
    }
    BlockWithLevel row;
    TAVRIN_ASSIGN_OR_RETURN(row.block, block_from_row(stmt));
    int64_t level = 0;
    TAVRIN_RETURN_IF_ERROR(stmt.read(level_col, level));
    // Read as 64 bits first so that a value outside uint32_t is reported instead of wrapped:
    // 4294967296 would otherwise become level 0.
    if (level < 0 || level > UINT32_MAX) {
      return Status::database(fmt::format("Integer {} out of range at index {}", level, level_col));
    }
    row.level = static_cast<uint32_t>(level);
    out.push_back(std::move(row));
    return Status();
  });
  if (!st.ok()) return st;
  return out;
}

// Supertag ids (never field values) for level reads.
Status enrich_levels(db::Database& db, std::vector<BlockWithLevel>& rows) {
  if (rows.empty()) return Status();
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const BlockWithLevel& r : rows) ids.push_back(r.block.id);
  TAVRIN_ASSIGN_OR_RETURN(auto tags, get_supertag_ids_for_blocks(db, ids));
  if (tags.empty()) return Status();
  for (BlockWithLevel& r : rows) {
    auto it = tags.find(r.block.id);
    // Copied, not moved, because rows that form a cycle can bring the same id back at several
    // levels and each needs the tags. Blocks without tags have no entry in the map and are left as
    // they were read.
    if (it != tags.end()) r.block.supertag_ids = it->second;
  }
  return Status();
}

}  // namespace

// ?2 is kSubtreeDepthLimit, which also ends a walk over rows that form a
// cycle.
constexpr std::string_view kSubtree =
    db::sql<"WITH RECURSIVE subtree AS (SELECT ", kBlockColumns,
            ", printf('%015.5f', left_pos) as sort_path, 0 as depth FROM blocks WHERE id = ?1 "
            "UNION ALL SELECT ",
            db::qualified<"b.", kBlockColumns>,
            ", s.sort_path || '/' || printf('%015.5f', b.left_pos), s.depth + 1 "
            "FROM blocks b INNER JOIN subtree s ON b.parent_id = s.id WHERE s.depth < ?2) "
            "SELECT ",
            kBlockColumns, " FROM subtree ORDER BY sort_path">;

// A block at 1.5 has the path 000000001.50000 and its child at 2 has
// 000000001.50000/000000002.00000, which sorts before a sibling of the parent at 2. The start
// block's path is a prefix of the others, so it comes first; move_block_to_page relies on that
// when it skips index 0. An unknown id gives an empty list.
Result<std::vector<Block>> get_block_subtree(db::Database& db, std::string_view id) {
  return internal::query_blocks(db, kSubtree, id, kSubtreeDepthLimit);
}

// Rows come level by level, not in document order: left_pos is compared across different parents,
// so their children can interleave. The start block is level 0, and a limit of 2 returns levels 0,
// 1 and 2.
constexpr std::string_view kSubtreeLevels = db::sql<
    "WITH RECURSIVE subtree AS (SELECT *, 0 AS level FROM blocks WHERE id = ?1 "
    "UNION ALL SELECT b.*, st.level + 1 FROM blocks b JOIN subtree st ON b.parent_id = st.id WHERE st.level < ?2) "
    "SELECT ",
    kBlockColumns, ", level FROM subtree ORDER BY level ASC, left_pos ASC">;

Result<std::vector<BlockWithLevel>> get_block_subtree_levels(db::Database& db, std::string_view id,
                                                             uint32_t depth_limit) {
  std::vector<BlockWithLevel> rows;
  {
    // The inner scope ends the statement before enrich_levels runs its own query.
    db::Stmt stmt = db.statement(kSubtreeLevels);
    stmt.bind(1, id).bind(2, depth_limit);
    TAVRIN_ASSIGN_OR_RETURN(rows, read_blocks_with_level(stmt));
  }
  TAVRIN_RETURN_IF_ERROR(enrich_levels(db, rows));
  return rows;
}

// ?2 is kAncestorDepthLimit.
constexpr std::string_view kAncestors = db::sql<
    "WITH RECURSIVE ancestor_chain AS (SELECT *, 0 AS level FROM blocks WHERE id = ?1 "
    "UNION ALL SELECT b.*, ac.level + 1 FROM blocks b JOIN ancestor_chain ac ON b.id = ac.parent_id "
    "WHERE ac.level < ?2) "
    "SELECT ",
    kBlockColumns, ", level FROM ancestor_chain ORDER BY level DESC">;

// Levels count upwards from the block, and the highest comes first. For C under B under A the
// result is A at 2, B at 1 and C itself at 0, ready to read as a path from the top.
Result<std::vector<BlockWithLevel>> get_block_ancestors(db::Database& db, std::string_view id) {
  std::vector<BlockWithLevel> rows;
  {
    db::Stmt stmt = db.statement(kAncestors);
    stmt.bind(1, id).bind(2, kAncestorDepthLimit);
    TAVRIN_ASSIGN_OR_RETURN(rows, read_blocks_with_level(stmt));
  }
  TAVRIN_RETURN_IF_ERROR(enrich_levels(db, rows));
  return rows;
}

// The two outline statements differ only in their start rows.
constexpr std::string_view kPageOutline =
    "WITH RECURSIVE subtree AS (SELECT id, parent_id, left_pos, content, heading, 0 AS level, "
    "printf('%08.3f', left_pos) as sort_path FROM blocks WHERE page_id = ?1 AND parent_id IS NULL "
    "UNION ALL SELECT b.id, b.parent_id, b.left_pos, b.content, b.heading, st.level + 1, "
    "st.sort_path || '/' || printf('%08.3f', b.left_pos) FROM blocks b JOIN subtree st ON b.parent_id = st.id "
    "WHERE st.level <= ?2) "
    "SELECT s.id, s.parent_id, s.level, s.content, s.heading, "
    "(SELECT COUNT(*) FROM blocks b2 WHERE b2.parent_id = s.id) as child_count "
    "FROM subtree s ORDER BY s.sort_path ASC";
// The recursion test is <=, so the walk goes one level past the limit and get_page_outline drops
// those extra rows. child_count is counted from the table, not from the walk, so it is right for
// rows whose children are not returned.
constexpr std::string_view kSubtreeOutline =
    "WITH RECURSIVE subtree AS (SELECT id, parent_id, left_pos, content, heading, 0 AS level, "
    "printf('%08.3f', left_pos) as sort_path FROM blocks WHERE id = ?1 "
    "UNION ALL SELECT b.id, b.parent_id, b.left_pos, b.content, b.heading, st.level + 1, "
    "st.sort_path || '/' || printf('%08.3f', b.left_pos) FROM blocks b JOIN subtree st ON b.parent_id = st.id "
    "WHERE st.level <= ?2) "
    "SELECT s.id, s.parent_id, s.level, s.content, s.heading, "
    "(SELECT COUNT(*) FROM blocks b2 WHERE b2.parent_id = s.id) as child_count "
    "FROM subtree s ORDER BY s.sort_path ASC";

// With a start_id the outline covers that block's subtree and page_id is not used. Levels are
// relative to the start rows, which are level 0 in both statements.
Result<PageOutline> get_page_outline(db::Database& db, std::string_view page_id,
                                     const std::optional<std::string>& start_id, uint32_t depth_limit,
                                     uint32_t node_cap) {
  db::Stmt stmt = start_id ? db.statement(kSubtreeOutline) : db.statement(kPageOutline);
  if (start_id) {
    stmt.bind(1, *start_id);
  } else {
    stmt.bind(1, page_id);
  }
  stmt.bind(2, depth_limit);
  PageOutline outline;
  uint32_t deep_taken = 0;
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    OutlineRow row;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(row.id, row.parent_id, row.level, row.content, row.heading, row.child_count));
    // Dropped before the cap is looked at, so rows past the depth limit neither use up node_cap
    // nor mark the outline truncated.
    if (row.level > depth_limit) return Status();
    // Only levels 2 and deeper count towards node_cap. With a cap of 2 and three such rows, the
    // first two in path order are kept and the third sets truncated. The walk goes on after that,
    // because later rows of levels 0 and 1 must still be returned.
    if (row.level >= 2) {
      if (deep_taken >= node_cap) {
        outline.truncated = true;
        return Status();
      }
      ++deep_taken;
    }
    row.has_children = row.child_count > 0;
    // At the depth limit a row's children exist but are never in the outline.
    row.children_hidden = row.level == depth_limit && row.child_count > 0;
    outline.rows.push_back(std::move(row));
    return Status();
  }));
  // Which parents lost rows to the cap is not tracked, so each kept row below level 0 that has
  // children is marked, even if they were all returned. Level 0 is left out because its children
  // are level 1, which the cap does not touch.
  if (outline.truncated) {
    for (OutlineRow& row : outline.rows) {
      if (row.child_count > 0 && row.level > 0) row.children_hidden = true;
    }
  }
  return outline;
}

// The order is by page and then by position among siblings, so blocks of different parents on one
// page can interleave; it is not tree order.
constexpr std::string_view kBlocksWithSupertag =
    db::sql<"SELECT ", db::qualified<"b.", kBlockColumns>,
            " FROM blocks b JOIN block_supertags bs ON b.id = bs.block_id WHERE bs.supertag_id = ?1 "
            "ORDER BY b.page_id, b.left_pos">;

Result<std::vector<Block>> get_blocks_with_supertag(db::Database& db, std::string_view supertag_id) {
  return internal::query_blocks(db, kBlocksWithSupertag, supertag_id);
}

// Hands over rows one at a time instead of building a list, and reads no supertag ids or field
// values. on_row must take what it needs during the call: the statement moves on to the next row
// and is destroyed on return.
Status for_each_block_row_with_supertag(db::Database& db, std::string_view supertag_id,
                                        jsonr::FunctionRef<Status(const db::Stmt&)> on_row) {
  db::Stmt stmt = db.statement(kBlocksWithSupertag);
  stmt.bind(1, supertag_id);
  return stmt.for_each_row([&]() -> Status { return on_row(stmt); });
}

// DISTINCT matters because the join gives one row per matching tag: a block with two of the wanted
// supertags would otherwise come back twice. The ids travel as one JSON array, so the statement
// text is the same for any number of them, and an empty array matches nothing.
constexpr std::string_view kBlocksWithAnySupertag =
    db::sql<"SELECT DISTINCT ", db::qualified<"b.", kBlockColumns>,
            " FROM blocks b JOIN block_supertags bs ON b.id = bs.block_id "
            "WHERE bs.supertag_id IN (SELECT value FROM json_each(?1)) ORDER BY b.id">;

// Byte order of ids is the BINARY collation of the column.
Result<std::vector<Block>> get_blocks_with_any_supertag(db::Database& db,
                                                        const std::vector<std::string>& supertag_ids) {
  return internal::query_blocks(db, kBlocksWithAnySupertag, supertag_ids);
}

}  // namespace tavrin::blocks

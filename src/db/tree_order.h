// Orders rows of a parent-linked tree (blocks.parent_id) so that a set of
// them can be deleted leaves first, level by level, and runs such a
// deletion.
//
// Why leaves first: a row deleted while it still has children makes the
// foreign key's ON DELETE CASCADE delete them inside that deletion, one
// nested trigger level per tree level, which costs more than linear time
// and fails past SQLite's trigger depth limit. Deleting every row after its
// descendants leaves each cascade with nothing to do in the tree itself.
//
// Why in one statement: each statement that deletes a block pays a fixed
// cost for the trigger and foreign-key programs it runs, several times the
// cost of one more row in the same statement, and a chain has as many
// levels as rows. No row of a level is a child of another row of that
// level, so any order inside a level will do; row id order keeps the one a
// statement per level had.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace tavrin::db {

struct ParentLink {
  std::string id;
  std::optional<std::string> parent_id;
};

struct DeletionPlan {
  // Indexes into the rows, deepest level first; each level is the range
  // order[previous level's end, level_ends[k]).
  std::vector<size_t> order;
  std::vector<size_t> level_ends;
  // One row per cycle in the rows (sync can bring such rows in): its parent
  // link must be cut before the deletions, or the first deletion in the
  // cycle would cascade round it.
  std::vector<size_t> detach;
};

// Requires: the set is closed under children (every child of a row is a
// row), as a walk down from the start rows gives; ids are unique. A parent
// outside the set makes its child a root. Linear in the number of rows.
DeletionPlan plan_leaves_first_deletion(const std::vector<ParentLink>& rows);

class Database;

// Deletes the blocks that `links_sql` selects as (id, parent_id) rows, with
// `param` bound to ?1: cycles cut first, the rows' full-text entries
// removed in one pass, then leaves first as planned above, in one statement.
// Requires: an open transaction (the caller's), and a selection closed
// under children.
Status delete_blocks_leaves_first(Database& db, std::string_view links_sql, std::string_view param);

}  // namespace tavrin::db

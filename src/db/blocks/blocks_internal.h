// Helpers shared by the block operation files; not for other areas.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "db/blocks/blocks.h"
#include "db/database.h"

namespace tavrin::blocks::internal {

// Maps every row of a statement that selects the ten block columns first.
// `expected_rows` sizes the result up front: growing a vector of large
// records moves every one of them again at each doubling.
Result<std::vector<Block>> read_blocks(db::Stmt& stmt, size_t expected_rows = 0);

// Runs `sql` (block columns in row order) with `params` bound to ?1, ?2,
// ... and returns the blocks with their supertag ids and field values.
template <typename... Params>
Result<std::vector<Block>> query_blocks(db::Database& db, std::string_view sql, const Params&... params) {
  std::vector<Block> blocks;
  {
    db::Stmt stmt = db.statement(sql);
    int i = 1;
    (stmt.bind(i++, params), ...);
    TAVRIN_ASSIGN_OR_RETURN(blocks, read_blocks(stmt));
  }
  TAVRIN_RETURN_IF_ERROR(enrich_blocks(db, blocks, true));
  return blocks;
}

}  // namespace tavrin::blocks::internal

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

// Loads supertag ids (and, when asked, field values) of all blocks with
// one statement each.
Status enrich(db::Database& db, std::vector<Block>& blocks, bool with_field_values);

// Runs `sql` (block columns in row order) with one text parameter and
// returns the blocks with their supertag ids and field values.
Result<std::vector<Block>> query_blocks(db::Database& db, std::string_view sql, std::string_view param);

// The ids as one compact JSON array of strings, for json_each(?).
std::string json_id_array(const std::vector<std::string>& ids);

// Refuses text a block cannot hold: invalid UTF-8 or a NUL character.
// `what` names the value in the message ("content", "meta").
Status check_block_text(std::string_view text, std::string_view what);

}  // namespace tavrin::blocks::internal

// The size of a page's block list, for readers that need the count
// without the blocks (kept apart from blocks.h so its few users alone
// depend on it).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::blocks {

// The number of blocks on the page, nested ones included (0 for an unknown
// page).
Result<int64_t> count_page_blocks(db::Database& db, std::string_view page_id);

}  // namespace tavrin::blocks

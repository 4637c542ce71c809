// Helpers shared by the chain operation files; not for other areas.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/status.h"
#include "db/chains/chains.h"
#include "db/chains/chains_json.h"
#include "db/database.h"
#include "db/errors.h"
#include "db/statement_records.h"

namespace tavrin::chains::internal {

using db::query_int;
using db::query_texts;
using db::read_all;
using db::read_one;
using db::run;

// The chain naming rule: the block's content trimmed of Unicode white
// space, cut to 40 characters followed by "…" when longer, becomes the
// chain's name (the hidden page keeps its title). Blank content, or a block
// that no longer exists, leaves the name alone.
Status name_chain_from_block(db::Database& db, std::string_view chain_id, std::string_view block_id);

// Makes `node_id` the chain's current node (none clears it) and moves the
// chain's updated_at.
Status set_current_node(db::Database& db, std::string_view chain_id, const std::optional<std::string>& node_id);

// The status a branch writes into a target: "empty" without a block, else
// "active" (followed) or "blocked"; a "done" or "archived" target keeps its
// status.
Status set_branch_target_status(db::Database& db, std::string_view node_id, bool follow);

// Releases the listed nodes where their dependency and merge predecessors
// allow it (progression.h, refresh_dependent_node), in one statement.
Status refresh_nodes(db::Database& db, const std::vector<std::string>& node_ids);

}  // namespace tavrin::chains::internal

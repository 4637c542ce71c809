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
#include "db/records.h"

namespace tavrin::chains::internal {

// A refusal of a chain operation: "Invalid parameter name: " + message.
Status refuse(std::string_view message);

using db::bind_all;
using db::read_all;
using db::read_one;
using db::run;

// The integer in column 0 of the one row `sql` selects.
template <typename... Params>
Result<int64_t> query_int(db::Database& db, std::string_view sql, const Params&... params) {
  db::Stmt stmt = db.statement(sql);
  bind_all(stmt, params...);
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  int64_t v = 0;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, v));
  return v;
}

// Column 0 of every row, as text.
template <typename... Params>
Result<std::vector<std::string>> query_texts(db::Database& db, std::string_view sql, const Params&... params) {
  db::Stmt stmt = db.statement(sql);
  bind_all(stmt, params...);
  return stmt.read_text_column();
}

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

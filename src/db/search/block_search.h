// The reads of the assistant's block search: its candidate query, the block
// sets of its hard tag filters, and the graph and tag reads of its ranking
// walk. The composition (filter resolution, ranking) is the agent's.
//
// Every read runs on a connection its caller has already locked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "db/blocks/blocks.h"

namespace tavrin::search {

inline constexpr uint32_t kCandidateFtsLimit = 80;
inline constexpr uint32_t kCandidateLimit = 160;

// Blocks of any page whose content is LIKE `like_pattern` (already escaped
// for ESCAPE '\') or that are among the first kCandidateFtsLimit full-text
// matches of `match_expression` by rank; at most kCandidateLimit, in no
// set order, without supertags or values.
Result<std::vector<blocks::Block>> find_block_search_candidates(db::Database& db, std::string_view match_expression,
                                                                std::string_view like_pattern);

// The blocks carrying a plain tag whose name, folded to lower case for
// ASCII letters, equals `lower_name`.
Result<std::vector<std::string>> block_ids_with_tag_name(db::Database& db, std::string_view lower_name);
// The blocks carrying the plain tag with this id.
Result<std::vector<std::string>> block_ids_with_tag_id(db::Database& db, std::string_view tag_id);
// The blocks carrying the supertag with this id (not looked up).
Result<std::vector<std::string>> block_ids_with_supertag(db::Database& db, std::string_view supertag_id);

// The graph neighbours of a block, appended to `out` in this order: its
// parent, its children, the blocks it links to, the blocks linking to it;
// reading stops after `max_rows` rows. Returns the rows read. Never fails:
// a read that fails adds nothing, NULL values are skipped (but counted).
// The two link reads are served by covering indexes, one per direction.
size_t append_block_neighbours(db::Database& db, std::string_view block_id, size_t max_rows,
                               std::vector<std::string>& out);
// The names of the block's plain tags; none when the read cannot start.
std::optional<std::vector<std::string>> block_plain_tag_names(db::Database& db, std::string_view block_id);

}  // namespace tavrin::search

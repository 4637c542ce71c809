// The block search behind search_blocks: the request the tool builds from
// the model's query, the hard tag and supertag filters, and the search
// that collects, filters and ranks the candidates.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/read_tools/relevance.h"
#include "common/status.h"
#include "db/blocks/blocks.h"

namespace tavrin::agent {

struct BlockSearchRequest {
  std::vector<std::string> hashtags;  // `#tag` tokens without the '#', in query order
  std::vector<std::string> tag_ids, tag_names, supertag_ids, supertag_names;  // trimmed, sorted, distinct
  std::vector<std::string> terms;     // the other tokens; empty: no text search
  std::string match_expression;       // each term quoted for the full-text index
  std::string like_pattern;           // "%" + the terms joined by blanks, escaped + "%"
  std::vector<std::string> tag_match_names;  // hashtags, tag names, supertag names
  std::optional<std::string> anchor_block_id;
  uint32_t limit = 5;                 // 1 to 50
};

// One set of block ids per filter value: hashtags, tag ids, tag names,
// supertag ids, supertag names. A hashtag or supertag name that names no
// supertag (and, for a hashtag, no plain tag with blocks) fails with the
// supertag resolver's message.
Result<std::vector<std::set<std::string>>> resolve_hard_filter_block_ids(db::Database& db,
                                                                         const BlockSearchRequest& request);
// The blocks in every set, loaded in ascending id order; none for no sets.
Result<std::vector<blocks::Block>> intersect_hard_filter_results(db::Database& db,
                                                                 const std::vector<std::set<std::string>>& sets);
// Filters, candidates (the text query, or the filters' intersection when
// there are no terms), ranking; the first `limit` hits. Requires: the
// caller holds the connection's lock.
Result<std::vector<BlockSearchHit>> run_block_search(db::Database& db, const BlockSearchRequest& request);

}  // namespace tavrin::agent

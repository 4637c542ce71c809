// The ranking of the assistant's block search: each candidate scored by the
// share of query words it contains, the share of requested tag names it
// carries as plain tags, its closeness in the block graph to the run's
// anchor block, and how recently it changed.
//
// Closeness comes from a breadth-first walk from the anchor over parent,
// child and link edges (both directions), at most kWalkMaxHops edges deep
// and over at most kWalkNodeCap blocks, so a densely linked workspace costs
// a bounded walk. The walk only reads and never fails: a failed read
// lowers the affected scores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/blocks/blocks.h"

namespace tavrin::agent {

struct BlockSearchHit {
  std::string id;
  std::string snippet;
  std::string reason;
  double score = 0.0;
};

struct RelevanceWeights {
  double words = 0.0;
  double proximity = 0.0;
  double tags = 0.0;
  double recency = 0.0;
};

inline constexpr uint32_t kWalkMaxHops = 5;
inline constexpr size_t kWalkNodeCap = 2000;

// The block id -> hop count from the anchor, for every block the walk
// reached (the anchor itself 0).
std::unordered_map<std::string, uint32_t> walk_block_graph(db::Database& db, const std::string& anchor_id);

// One hit per candidate (only id, content and updated_at are read), best
// score first; equal scores keep the candidate order. Requires: the
// caller holds the connection's lock.
std::vector<BlockSearchHit> relevance_neighbourhood(db::Database& db, const std::vector<blocks::Block>& candidates,
                                                    const std::vector<std::string>& terms,
                                                    const std::vector<std::string>& tag_names,
                                                    const std::optional<std::string>& anchor_id,
                                                    const RelevanceWeights& weights);

}  // namespace tavrin::agent

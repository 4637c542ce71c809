// The ranking of the assistant's block search: each candidate scored by the
// share of query words it contains, the share of requested tag names it
// carries as plain tags, its closeness in the block graph to the run's
// anchor block, and how recently it changed.
//
// Closeness comes from a breadth-first walk from the anchor over parent,
// child and link edges (both directions), at most kWalkMaxHops edges deep,
// over at most kWalkNodeCap blocks and kWalkRowCap neighbour rows, so a
// densely linked workspace costs a bounded walk: without the row bound a
// clique just under the node cap reads every one of its links from both
// ends. The walk ends as soon as every candidate is reached, since a hop
// count never changes once set. It only reads and never fails: a failed
// read lowers the affected scores.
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
// Fifty rows per block the walk may hold: far more than an outline with
// ordinary linking needs to fill the node cap.
inline constexpr size_t kWalkRowCap = 50 * kWalkNodeCap;

struct WalkLimits {
  size_t node_cap = kWalkNodeCap;
  size_t row_cap = kWalkRowCap;
};

// The block id -> hop count from the anchor, for every block the walk
// reached (the anchor itself 0). With `wanted` not empty the walk stops
// once all of those are reached, so other blocks may be missing.
std::unordered_map<std::string, uint32_t> walk_block_graph(db::Database& db, const std::string& anchor_id,
                                                           const std::vector<std::string>& wanted = {},
                                                           const WalkLimits& limits = {});

// One hit per candidate (only id, content and updated_at are read), best
// score first; equal scores keep the candidate order. Requires: the
// caller holds the connection's lock.
std::vector<BlockSearchHit> relevance_neighbourhood(db::Database& db, const std::vector<blocks::Block>& candidates,
                                                    const std::vector<std::string>& terms,
                                                    const std::vector<std::string>& tag_names,
                                                    const std::optional<std::string>& anchor_id,
                                                    const RelevanceWeights& weights);

}  // namespace tavrin::agent

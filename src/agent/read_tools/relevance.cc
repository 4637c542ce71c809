// The relevance walk and scoring of the block search (see relevance.h).
#include "agent/read_tools/relevance.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/strings.h"
#include "common/time.h"
#include "db/search/block_search.h"

namespace tavrin::agent {
namespace {

// Scores candidate blocks for a search by blending four shares between 0 and 1: query words, graph
// proximity, tags and recency. relevance_neighbourhood first has walk_block_graph fill a map of
// hop counts around the anchor, then rates each candidate against that map and the lowered words
// and tag names, and sorts last. Both sides of a word or tag comparison are lowercased, so terms
// and names may arrive in any case. Nothing is kept between calls, and the clock is read once per
// ranking so that all ages share one instant.
constexpr size_t kSnippetChars = 100;
// With the decay used for recency this age yields exp(-1), about 0.37, so a block with an
// unparsable timestamp ranks neither as fresh nor as very old.
constexpr double kUnreadableAgeDays = 30.0;
constexpr double kMsPerDay = 86'400'000.0;

double age_days(std::string_view updated_at, int64_t now_ms) {
  std::optional<Instant> at = parse_rfc3339_instant(updated_at);
  if (!at) return kUnreadableAgeDays;
  const int64_t at_ms = at->seconds * 1000 + at->nanos / 1'000'000;
  // A timestamp ahead of the clock gives a negative difference; raising it to 0 keeps recency from
  // exceeding 1.
  return std::max(0.0, static_cast<double>(now_ms - at_ms) / kMsPerDay);
}

// Round half to even, as a whole number.
std::string percent(double share) { return std::to_string(static_cast<int64_t>(std::nearbyint(share * 100.0))); }

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

double tag_score(db::Database& db, const std::string& block_id, const std::vector<std::string>& lowered_names) {
  if (lowered_names.empty()) return 0.0;
  std::optional<std::vector<std::string>> names = search::block_plain_tag_names(db, block_id);
  if (!names) return 0.0;
  // A set, so a name the block carries in two spellings counts once. For wanted names work and
  // home, a block tagged Work scores 1 / 2 = 0.5.
  std::set<std::string> carried;
  for (const std::string& n : *names) carried.insert(to_lower_unicode(n));
  size_t found = 0;
  for (const std::string& n : lowered_names) found += carried.count(n);
  return static_cast<double>(found) / static_cast<double>(lowered_names.size());
}

}  // namespace

std::unordered_map<std::string, uint32_t> walk_block_graph(db::Database& db, const std::string& anchor_id,
                                                           const std::vector<std::string>& wanted,
                                                           const WalkLimits& limits) {
  std::unordered_map<std::string, uint32_t> hops{{anchor_id, 0}};
  // The views point into the strings of `wanted`, which must stay unchanged during the walk.
  std::unordered_set<std::string_view> unreached(wanted.begin(), wanted.end());
  // The anchor is reached at hop 0. If it is the only wanted block, the loop below never runs.
  unreached.erase(anchor_id);
  const bool stop_when_reached = !wanted.empty();
  std::deque<std::pair<std::string, uint32_t>> queue{{anchor_id, 0}};
  std::vector<std::string> neighbours;
  size_t rows_left = limits.row_cap;
  while (!queue.empty() && hops.size() < limits.node_cap && rows_left > 0 &&
         !(stop_when_reached && unreached.empty())) {
    // The entry is moved out before pop_front destroys it.
    auto [id, h] = std::move(queue.front());
    queue.pop_front();
    // Blocks at the last hop are recorded but not expanded.
    if (h >= kWalkMaxHops) continue;
    neighbours.clear();
    rows_left -= search::append_block_neighbours(db, id, rows_left, neighbours);
    for (std::string& n : neighbours) {
      if (hops.size() >= limits.node_cap) break;
      // The queue is first in, first out, so the first hop count stored is the shortest and a
      // later emplace leaves it alone. `n` may be moved from here, hence at->first below.
      auto [at, added] = hops.emplace(std::move(n), h + 1);
      if (!added) continue;
      unreached.erase(at->first);
      queue.emplace_back(at->first, h + 1);
    }
  }
  return hops;
}

std::vector<BlockSearchHit> relevance_neighbourhood(db::Database& db, const std::vector<blocks::Block>& candidates,
                                                    const std::vector<std::string>& terms,
                                                    const std::vector<std::string>& tag_names,
                                                    const std::optional<std::string>& anchor_id,
                                                    const RelevanceWeights& weights) {
  std::vector<BlockSearchHit> hits;
  if (candidates.empty()) return hits;
  const int64_t now_ms = now_unix_ms();
  std::unordered_map<std::string, uint32_t> hops;
  if (anchor_id) {
    std::vector<std::string> wanted;
    wanted.reserve(candidates.size());
    for (const blocks::Block& b : candidates) wanted.push_back(b.id);
    hops = walk_block_graph(db, *anchor_id, wanted);
  }
  std::vector<std::string> lowered_terms, lowered_tags;
  for (const std::string& t : terms) lowered_terms.push_back(to_lower_unicode(t));
  for (const std::string& t : tag_names) lowered_tags.push_back(to_lower_unicode(t));

  hits.reserve(candidates.size());
  for (const blocks::Block& b : candidates) {
    double words = 0.0;
    if (!lowered_terms.empty()) {
      const std::string content = to_lower_unicode(b.content);
      size_t found = 0;
      for (const std::string& t : lowered_terms) found += content.find(t) != std::string::npos ? 1 : 0;
      words = static_cast<double>(found) / static_cast<double>(lowered_terms.size());
    }
    const double tags = tag_score(db, b.id, lowered_tags);
    auto reached = hops.find(b.id);
    // The anchor gives 1, one hop 0.5, three hops 0.25; a block the walk didn't reach, or a search
    // without an anchor, gives 0.
    const double proximity = reached == hops.end() ? 0.0 : 1.0 / (reached->second + 1.0);
    const double age = age_days(b.updated_at, now_ms);
    const double recency = std::exp(age / -30.0);
    BlockSearchHit hit;
    hit.id = b.id;
    // With weights 0.4, 0.3, 0.2 and 0.1, a block changed just now, one hop away, holding one of
    // two words and no tags scores 0.2 + 0.15 + 0 + 0.1 = 0.45.
    hit.score = weights.words * words + weights.proximity * proximity + weights.tags * tags + weights.recency * recency;
    hit.snippet = std::string(utf8_prefix(b.content, kSnippetChars));
    if (utf8_length(b.content) > kSnippetChars) hit.snippet += "...";
    hit.reason = "Hits: " + percent(words) + "% words, " + percent(tags) + "% tags. " +
                 (reached == hops.end() ? std::string("Unreachable") : std::to_string(reached->second)) +
                 " hops. Updated " + one_decimal(age) + "d ago.";
    hits.push_back(std::move(hit));
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const BlockSearchHit& a, const BlockSearchHit& b) { return a.score > b.score; });
  return hits;
}

}  // namespace tavrin::agent

// Query-result cache.
#include "db/query_cache.h"

namespace tavrin::db {

// Serves stored results from a map whose entries hold iterators into a recency list, so get and
// put refresh a key without searching. A lookup under another generation misses but leaves the
// entry for put to replace or evict.
std::optional<std::string> QueryResultCache::get(const std::string& key, uint64_t generation) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.generation != generation) {
    ++misses_;
    return std::nullopt;
  }
  ++hits_;
  recency_.splice(recency_.end(), recency_, it->second.recency);
  return it->second.value;
}

void QueryResultCache::put(const std::string& key, std::string value, uint64_t generation) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    recency_.splice(recency_.end(), recency_, it->second.recency);
    // A slower run from an older snapshot keeps the newer result.
    if (it->second.generation > generation) return;
    it->second.value = std::move(value);
    it->second.generation = generation;
    return;
  }
  // The entry goes before its list node, since the key given to erase lives in that node. With a
  // limit of 0 the empty list ends the loop.
  while (entries_.size() >= limit_ && !recency_.empty()) {
    entries_.erase(recency_.front());
    recency_.pop_front();
  }
  if (limit_ == 0) return;
  recency_.push_back(key);
  entries_.emplace(key, CachedResult{std::move(value), generation, std::prev(recency_.end())});
}

void QueryResultCache::clear() {
  recency_.clear();
  entries_.clear();
}

}  // namespace tavrin::db

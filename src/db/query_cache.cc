// Query-result cache.
#include "db/query_cache.h"

namespace tavrin::db {

std::optional<std::string> QueryResultCache::get(const std::string& key, int64_t total_changes, int64_t data_version) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.total_changes != total_changes || it->second.data_version != data_version) {
    ++misses_;
    return std::nullopt;
  }
  ++hits_;
  recency_.splice(recency_.end(), recency_, it->second.recency);
  return it->second.value;
}

void QueryResultCache::put(const std::string& key, std::string value, int64_t total_changes, int64_t data_version) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    recency_.splice(recency_.end(), recency_, it->second.recency);
    it->second.value = std::move(value);
    it->second.total_changes = total_changes;
    it->second.data_version = data_version;
    return;
  }
  while (entries_.size() >= limit_ && !recency_.empty()) {
    entries_.erase(recency_.front());
    recency_.pop_front();
  }
  if (limit_ == 0) return;
  recency_.push_back(key);
  entries_.emplace(key, CachedResult{std::move(value), total_changes, data_version, std::prev(recency_.end())});
}

void QueryResultCache::clear() {
  recency_.clear();
  entries_.clear();
}

}  // namespace tavrin::db

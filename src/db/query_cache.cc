// Query-result cache.
#include "db/query_cache.h"

#include <algorithm>

namespace tavrin::db {

std::optional<std::string> QueryResultCache::get(const std::string& key, int64_t total_changes, int64_t data_version) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.total_changes != total_changes || it->second.data_version != data_version) {
    ++misses_;
    return std::nullopt;
  }
  ++hits_;
  return it->second.value;
}

void QueryResultCache::put(const std::string& key, std::string value, int64_t total_changes, int64_t data_version) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second = CachedResult{std::move(value), total_changes, data_version};
    return;
  }
  while (entries_.size() >= limit_ && !keys_.empty()) {
    entries_.erase(keys_.front());
    keys_.pop_front();
  }
  keys_.push_back(key);
  entries_.emplace(key, CachedResult{std::move(value), total_changes, data_version});
}

void QueryResultCache::clear() {
  keys_.clear();
  entries_.clear();
}

}  // namespace tavrin::db

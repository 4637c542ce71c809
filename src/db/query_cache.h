// The query-result cache carried by the database handle: at most `limit`
// entries, the least recently used evicted first (a hit or a repeated put
// makes its key the most recent). An entry is served only while the
// database is unchanged since it was stored (total changes of the shared
// connection and PRAGMA data_version, which sees other connections'
// commits). Not synchronised: the handle's cache mutex guards it.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace tavrin::db {

struct CachedResult {
  std::string value;  // the serialised result
  int64_t total_changes = 0;
  int64_t data_version = 0;
  std::list<std::string>::iterator recency;  // the key's place in the recency list
};

class QueryResultCache {
 public:
  explicit QueryResultCache(size_t limit = 50) : limit_(limit) {}

  // The stored value for `key` when the database is unchanged since then.
  std::optional<std::string> get(const std::string& key, int64_t total_changes, int64_t data_version);
  void put(const std::string& key, std::string value, int64_t total_changes, int64_t data_version);
  void clear();

  size_t size() const { return entries_.size(); }
  size_t limit() const { return limit_; }
  uint64_t hits() const { return hits_; }
  uint64_t misses() const { return misses_; }

 private:
  size_t limit_;
  std::list<std::string> recency_;  // least recently used first
  std::unordered_map<std::string, CachedResult> entries_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

}  // namespace tavrin::db

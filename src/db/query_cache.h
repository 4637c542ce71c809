// The query-result cache carried by the database handle: at most `limit`
// entries, the least recently used evicted first (a hit or a repeated put
// makes its key the most recent). An entry is served only while no
// connection has committed since it was stored: it keeps the commit
// generation its result was read under (Database::cache_generation), and
// a lookup under any other generation misses. Not synchronised: the
// handle's cache mutex guards it.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace tavrin::db {

struct CachedResult {
  std::string value;  // the serialised result
  uint64_t generation = 0;
  std::list<std::string>::iterator recency;  // the key's place in the recency list
};

class QueryResultCache {
 public:
  explicit QueryResultCache(size_t limit = 50) : limit_(limit) {}

  // The stored value for `key` when it was stored under `generation`.
  std::optional<std::string> get(const std::string& key, uint64_t generation);
  // Stores or replaces `key`'s value, unless the one stored is of a later
  // generation.
  void put(const std::string& key, std::string value, uint64_t generation);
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

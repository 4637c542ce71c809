// A larger page cache on one connection for the span of one pass over many
// rows: a sort of the whole change log, a compaction, a deletion of a large
// tree whose change rows and tombstones land all over their indexes. With
// the default cache such a pass rereads the same pages again and again, or
// spills to temporary files; the earlier size comes back when it ends.
#pragma once

#include <cstdint>
#include <optional>

namespace tavrin::db {

class Database;

class LargePass {
 public:
  explicit LargePass(Database& db);
  ~LargePass();
  LargePass(const LargePass&) = delete;
  LargePass& operator=(const LargePass&) = delete;

 private:
  Database& db_;
  std::optional<int64_t> previous_;
};

}  // namespace tavrin::db

// A larger page cache on one connection for the span of one pass over many
// rows: a sort of the whole change log, a compaction, a deletion of a large
// tree whose change rows and tombstones land all over their indexes. With
// the default cache such a pass rereads the same pages again and again, or
// spills to temporary files; the earlier size comes back when it ends.
//
// While it lasts the write-ahead log is not cut back when it restarts: the
// pass writes it full again at once, and each cut (a quarter millisecond
// of work for every MiB it frees) falls on whichever commit comes first
// after the restart, often another command's. The limit comes back with
// the cache size, and the first restart after the pass cuts the log once.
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
  std::optional<int64_t> previous_log_limit_;
};

}  // namespace tavrin::db

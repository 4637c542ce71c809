// A VFS for power-loss tests: every write, truncation and file growth since
// a file's last sync is kept aside with what it replaced, and cut() plays
// the power failure: from then on every read, write, sync and deletion fails, and
// each write not yet synced is kept, dropped, or torn (some of its 512-byte
// sectors written, the others not), chosen by the seeded generator, the
// newest first, so the disk holds what a machine losing power could have
// left. A sync covers only the writes finished before it began; one under
// way when the power goes off fails. Deleting a file is taken as durable.
//
// Under a spell of a failing disk (db/vfs_shim.h) a sync it refused
// leaves the file's unsynced writes in doubt, as a kernel that failed to
// write pages may mark them clean and serve them from its cache until it
// evicts them: a later sync no longer covers them, only a later write of
// the same bytes does, and a cut keeps, drops or tears each one still in
// doubt.
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "db/vfs_shim.h"

namespace tavrin::testing {

class PowerLossVfs final : public db::VfsShim {
 public:
  PowerLossVfs() : VfsShim("tavrin-power-loss") {}

  // The power failure. Returns how many unsynced (or doubtful) writes
  // were torn or dropped.
  size_t cut(std::mt19937_64& random);
  // Power back: writes reach the disk again. Requires: every connection
  // that was open at the cut has been closed.
  void restore();

  int read(File& file, void* data, int amount, sqlite3_int64 offset) override;
  int write(File& file, const void* data, int amount, sqlite3_int64 offset) override;
  int sync(File& file, int flags) override;
  int truncate(File& file, sqlite3_int64 size) override;
  int remove(const char* path, int sync_dir) override;
  void sync_refused(File& file) override;

 private:
  struct Unsynced {
    uint64_t seq = 0;
    sqlite3_int64 offset = 0;
    std::string before;           // the bytes it replaced, up to the old end
    sqlite3_int64 old_size = 0;   // the file's size before it
    sqlite3_int64 new_end = 0;    // where what it wrote ends
  };
  Unsynced remember(File& file, sqlite3_int64 offset, sqlite3_int64 end);
  // Where what `u` may have changed ends (a truncation is kept as the write
  // of nothing over what it cut off), and the part [from, to) of it.
  static sqlite3_int64 span_end(const Unsynced& u);
  static Unsynced slice(const Unsynced& u, sqlite3_int64 from, sqlite3_int64 to);
  // Plays the fate of `u` at a cut (1 dropped, 2 torn): each sector dropped
  // gets back what it held before, the old bytes or nothing (zeros) past
  // the old end of the file. Returns whether a sector of it stayed.
  static bool undo(int fd, const Unsynced& u, int fate, std::mt19937_64& random);
  // Takes [from, to) out of the writes in doubt of `path`: written again.
  // Requires: mu_ is held.
  void rewritten(const std::string& path, sqlite3_int64 from, sqlite3_int64 to);

  std::mutex mu_;
  std::atomic<bool> off_{false};
  uint64_t seq_ = 0;
  std::map<std::string, std::vector<Unsynced>> unsynced_;  // by path, oldest first
  std::map<std::string, std::vector<Unsynced>> in_doubt_;  // by path; their ranges never overlap
};

}  // namespace tavrin::testing

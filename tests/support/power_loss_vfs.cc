/*
 * Keeps undo records per path beside the real writes: write() and truncate() save the old bytes
 * through remember() before they forward, and a sync that succeeds erases the records it covers. A
 * refused sync moves them to in_doubt_, where rewritten() trims them as the same bytes are written
 * again. cut() sets off_ and rolls a random part of both maps back with pwrite on the files
 * themselves. mu_ guards the maps and seq_; sync() lets go of it while the real sync runs.
 */
#include "support/power_loss_vfs.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace tavrin::testing {

namespace {

// Tearing follows multiples of this size in the file, not in the write.
constexpr sqlite3_int64 kPowerLossSector = 512;

// pwrite may take fewer bytes than asked, so data, n and offset move on together until nothing is
// left.
void power_loss_put_bytes(int fd, sqlite3_int64 offset, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, offset);
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
}

}  // namespace

// A write of [0, 100) over a 40-byte file ends at 100 by new_end; a truncation from 100 to 40 has
// new_end 40 but 60 saved bytes, and ends at 100 as well.
sqlite3_int64 PowerLossVfs::span_end(const Unsynced& u) {
  return std::max(u.new_end, u.offset + static_cast<sqlite3_int64>(u.before.size()));
}

// `from` must not lie before u.offset. With 50 bytes saved from offset 100, the slice [120, 200)
// keeps the 30 that belong to [120, 150); the rest lay past the old end.
PowerLossVfs::Unsynced PowerLossVfs::slice(const Unsynced& u, sqlite3_int64 from, sqlite3_int64 to) {
  Unsynced part = u;
  part.offset = from;
  part.new_end = to;
  part.before.clear();
  const sqlite3_int64 have = static_cast<sqlite3_int64>(u.before.size());
  const sqlite3_int64 skip = from - u.offset;
  if (skip < have)
    part.before = u.before.substr(static_cast<size_t>(skip), static_cast<size_t>(std::min(have, to - u.offset) - skip));
  return part;
}

bool PowerLossVfs::undo(int fd, const Unsynced& u, int fate, std::mt19937_64& random) {
  bool kept = false;
  const sqlite3_int64 end = span_end(u);
  for (sqlite3_int64 at = u.offset; at < end;) {
    // Steps end at sector boundaries: a span [500, 1100) is handled as [500, 512), [512, 1024) and
    // [1024, 1100).
    const sqlite3_int64 next = std::min(end, (at / kPowerLossSector + 1) * kPowerLossSector);
    // Fate 1 draws nothing from the generator, so changing the order of this test changes what a
    // given seed replays.
    const bool dropped = fate == 1 || random() % 2 == 0;
    if (!dropped) {
      kept = true;
    } else {
      // Starts as zeros, so whatever the saved bytes do not cover is zeroed.
      std::string old(static_cast<size_t>(next - at), '\0');
      const sqlite3_int64 from = at - u.offset;
      const sqlite3_int64 have = static_cast<sqlite3_int64>(u.before.size());
      if (from < have) {
        const size_t n = static_cast<size_t>(std::min(have, next - u.offset) - from);
        std::copy_n(u.before.data() + from, n, old.data());
      }
      power_loss_put_bytes(fd, at, old.data(), old.size());
    }
    at = next;
  }
  return kept;
}

void PowerLossVfs::rewritten(const std::string& path, sqlite3_int64 from, sqlite3_int64 to) {
  auto it = in_doubt_.find(path);
  if (it == in_doubt_.end()) return;
  std::vector<Unsynced> left;
  for (const Unsynced& u : it->second) {
    const sqlite3_int64 end = span_end(u);
    // Ranges are half open, so one that merely touches the new write stays whole. A write of [30,
    // 60) into a doubtful [0, 100) leaves [0, 30) and [60, 100).
    if (to <= u.offset || end <= from) {
      left.push_back(u);
      continue;
    }
    if (u.offset < from) left.push_back(slice(u, u.offset, from));
    if (to < end) left.push_back(slice(u, to, end));
  }
  it->second = std::move(left);
}

// Must run before the change is forwarded, or xRead would fetch the new bytes, and with mu_ held,
// as it advances seq_.
PowerLossVfs::Unsynced PowerLossVfs::remember(File& file, sqlite3_int64 offset, sqlite3_int64 end) {
  Unsynced u;
  u.seq = ++seq_;
  u.offset = offset;
  u.new_end = end;
  sqlite3_int64 size = 0;
  (void)file.real->pMethods->xFileSize(file.real, &size);
  u.old_size = size;
  // A write of [80, 120) to a 100-byte file saves 20 bytes; one that starts at or past the end
  // saves none.
  if (offset < size) {
    u.before.resize(static_cast<size_t>(std::min(end, size) - offset));
    (void)file.real->pMethods->xRead(file.real, u.before.data(), static_cast<int>(u.before.size()), offset);
  }
  return u;
}

int PowerLossVfs::read(File& file, void* data, int amount, sqlite3_int64 offset) {
  if (off_) return SQLITE_IOERR_READ;
  return forward_read(file, data, amount, offset);
}

int PowerLossVfs::write(File& file, const void* data, int amount, sqlite3_int64 offset) {
  std::lock_guard<std::mutex> lock(mu_);
  if (off_) return SQLITE_IOERR_WRITE;
  // cut() reopens files by path, so a file without one is forwarded and not recorded.
  if (file.path.empty()) return forward_write(file, data, amount, offset);
  Unsynced u = remember(file, offset, offset + amount);
  const int rc = forward_write(file, data, amount, offset);
  if (rc == SQLITE_OK) {
    unsynced_[file.path].push_back(std::move(u));
    rewritten(file.path, offset, offset + amount);
  }
  return rc;
}

int PowerLossVfs::truncate(File& file, sqlite3_int64 size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (off_) return SQLITE_IOERR_TRUNCATE;
  if (file.path.empty()) return forward_truncate(file, size);
  sqlite3_int64 was = 0;
  (void)file.real->pMethods->xFileSize(file.real, &was);
  // Kept as a write of nothing over the part cut off: undone, it comes back.
  Unsynced u = remember(file, size, std::max(size, was));
  // remember() was given the old end so that it saves the bytes cut off; nothing was written
  // there, so new_end goes back to the new size.
  u.new_end = size;
  const int rc = forward_truncate(file, size);
  if (rc == SQLITE_OK) {
    unsynced_[file.path].push_back(std::move(u));
    rewritten(file.path, size, std::max(size, was));
  }
  return rc;
}

int PowerLossVfs::sync(File& file, int flags) {
  uint64_t covers = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (off_) return SQLITE_IOERR_FSYNC;
    // Writes that other threads finish while the sync runs get higher numbers and so stay
    // unsynced.
    covers = seq_;
  }
  const int rc = forward_sync(file, flags);
  std::lock_guard<std::mutex> lock(mu_);
  if (off_) return SQLITE_IOERR_FSYNC;  // the power went while it ran
  if (rc != SQLITE_OK || file.path.empty()) return rc;
  auto it = unsynced_.find(file.path);
  if (it != unsynced_.end()) {
    std::erase_if(it->second, [&](const Unsynced& u) { return u.seq <= covers; });
  }
  return rc;
}

void PowerLossVfs::sync_refused(File& file) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = unsynced_.find(file.path);
  if (it == unsynced_.end()) return;
  auto& doubtful = in_doubt_[file.path];
  for (const Unsynced& u : it->second) {
    // Trimming before the push keeps the doubtful ranges apart. `doubtful` stays valid, as
    // rewritten() assigns to that same vector.
    rewritten(file.path, u.offset, span_end(u));  // the newer bytes are the ones in doubt
    doubtful.push_back(u);
  }
  unsynced_.erase(it);
}

int PowerLossVfs::remove(const char* path, int sync_dir) {
  std::lock_guard<std::mutex> lock(mu_);
  if (off_) return SQLITE_IOERR_DELETE;
  // Otherwise a cut could put the old file's bytes into a new one made under the same path.
  unsynced_.erase(path);
  in_doubt_.erase(path);
  return forward_remove(path, sync_dir);
}

size_t PowerLossVfs::cut(std::mt19937_64& random) {
  std::lock_guard<std::mutex> lock(mu_);
  off_ = true;
  size_t lost = 0;
  for (auto& [path, writes] : unsynced_) {
    if (writes.empty()) continue;
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) continue;
    // Stays true while no sector of a write survives, a torn write that lost them all included.
    // Otherwise the file keeps its length.
    bool all_dropped = true;
    // Each record holds what was there just before its write, so undoing runs backwards: with A
    // then B on one sector, dropping both brings back A, then the bytes before A.
    for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
      const int fate = static_cast<int>(random() % 3);  // 0 kept, 1 dropped, 2 torn
      if (fate == 0) {
        all_dropped = false;
        continue;
      }
      ++lost;
      if (undo(fd, *it, fate, random)) all_dropped = false;
    }
    // Nothing since the last sync survived: the file has its synced size.
    if (all_dropped) (void)::ftruncate(fd, writes.front().old_size);
    ::close(fd);
  }
  // Older than every unsynced write, and apart from what was written since.
  for (auto& [path, writes] : in_doubt_) {
    if (writes.empty()) continue;
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) continue;
    for (const Unsynced& u : writes) {
      const int fate = static_cast<int>(random() % 3);
      if (fate == 0) continue;
      ++lost;
      (void)undo(fd, u, fate, random);
    }
    ::close(fd);
  }
  unsynced_.clear();
  in_doubt_.clear();
  return lost;
}

void PowerLossVfs::restore() {
  std::lock_guard<std::mutex> lock(mu_);
  off_ = false;
  unsynced_.clear();
  in_doubt_.clear();
}

}  // namespace tavrin::testing

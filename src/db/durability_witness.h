// The durability witness of test servers: a VFS shim that notes, per
// thread, every commit frame written to a write-ahead log and every
// completed sync of that log, so that the dispatcher can check, just before
// a reply goes out, that each commit the command made is covered by a sync
// that began after the commit was written. Production never installs it;
// the end-to-end test fixture turns it on for every server it starts
// (TAVRIN_TEST_DURABILITY_WITNESS), so every test that writes is also a
// durability test, whatever SQL shape made the commit.
//
// A commit frame is the frame header (24 bytes, written on its own) whose
// database-size field is not zero; frames of a transaction that rolls back
// never carry one, so they are never counted.
//
// Thread safety: every function may be called from any thread; the span
// of a command is that of the thread that runs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/status.h"
#include "db/vfs_shim.h"

namespace tavrin::db::witness {

// Installs the witness as the default VFS. Requires: called before any
// connection is opened that it should watch. Calling it again does nothing.
Status install();
bool installed();

// Starts a command on the calling thread: forgets what it wrote before.
void begin_command();
// Whether every commit frame the calling thread wrote since begin_command()
// is covered by a sync of its log that began after it was written. Always
// true when the witness is not installed.
bool command_flushed();
// Whether the calling thread wrote a commit frame since begin_command():
// the command committed something, on any connection. Always false when
// the witness is not installed.
bool command_committed();
// Commit frames and syncs seen so far (for the witness's own tests).
uint64_t commit_frames_seen();

// The line a server writes when a reply would go out too early; the test
// fixture looks for it.
inline constexpr std::string_view kViolation = "Durability witness: reply before its commit was flushed: ";

// ---- Implementation (header-only: the server and the tests include it) ----

namespace detail {

inline constexpr int kWitnessFrameHeader = 24;
inline constexpr sqlite3_int64 kWitnessLogHeader = 32;

// One log file, however many connections have it open.
struct WitnessLog {
  std::atomic<uint64_t> synced{0};  // every write numbered up to this is on disk
};

// Write numbers, process-wide; a sync covers every number handed out
// before it began.
inline constinit std::atomic<uint64_t> g_witness_writes{0};

// The newest commit frame the thread wrote to each log in this command.
inline thread_local std::vector<std::pair<WitnessLog*, uint64_t>> t_witness_unsynced;

inline bool is_commit_frame(const void* data, int amount, sqlite3_int64 offset) {
  if (amount != kWitnessFrameHeader || offset < kWitnessLogHeader) return false;
  unsigned char size[4];
  std::memcpy(size, static_cast<const unsigned char*>(data) + 4, sizeof size);
  return (size[0] | size[1] | size[2] | size[3]) != 0;
}

class WitnessVfs final : public VfsShim {
 public:
  WitnessVfs() : VfsShim("tavrin-durability-witness") {}

  void opened(File& file) override {
    if (!file.is_log()) return;
    std::lock_guard<std::mutex> lock(mu_);
    auto& log = logs_[file.path];
    if (!log) log = std::make_unique<WitnessLog>();
    file.state = log.get();
  }

  int write(File& file, const void* data, int amount, sqlite3_int64 offset) override {
    const int rc = forward_write(file, data, amount, offset);
    if (rc != SQLITE_OK || file.state == nullptr || !is_commit_frame(data, amount, offset)) return rc;
    auto* log = static_cast<WitnessLog*>(file.state);
    // Numbered once written: a sync that begins later covers it.
    const uint64_t n = g_witness_writes.fetch_add(1, std::memory_order_acq_rel) + 1;
    frames_.fetch_add(1, std::memory_order_relaxed);
    for (auto& [seen, last] : t_witness_unsynced) {
      if (seen == log) {
        last = n;
        return rc;
      }
    }
    t_witness_unsynced.emplace_back(log, n);
    return rc;
  }

  int sync(File& file, int flags) override {
    const uint64_t covers = g_witness_writes.load(std::memory_order_acquire);
    const int rc = forward_sync(file, flags);
    if (rc == SQLITE_OK && file.state != nullptr) {
      auto& synced = static_cast<WitnessLog*>(file.state)->synced;
      uint64_t was = synced.load(std::memory_order_acquire);
      while (was < covers && !synced.compare_exchange_weak(was, covers, std::memory_order_acq_rel)) {
      }
    }
    return rc;
  }

  uint64_t frames() const { return frames_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<WitnessLog>> logs_;  // never shrinks
  std::atomic<uint64_t> frames_{0};
};

// Never destroyed: connections may close until the process ends.
inline WitnessVfs* g_witness = nullptr;
inline std::mutex g_witness_install_mu;

}  // namespace detail

inline Status install() {
  std::lock_guard<std::mutex> lock(detail::g_witness_install_mu);
  if (detail::g_witness != nullptr) return Status();
  auto* vfs = new detail::WitnessVfs();
  Status st = vfs->install();
  if (!st.ok()) {
    delete vfs;
    return st;
  }
  detail::g_witness = vfs;
  return Status();
}

inline bool installed() {
  std::lock_guard<std::mutex> lock(detail::g_witness_install_mu);
  return detail::g_witness != nullptr;
}

inline void begin_command() {
  detail::t_witness_unsynced.clear();
}

inline bool command_flushed() {
  for (const auto& [log, last] : detail::t_witness_unsynced) {
    if (log->synced.load(std::memory_order_acquire) < last) return false;
  }
  return true;
}

inline bool command_committed() {
  return !detail::t_witness_unsynced.empty();
}

inline uint64_t commit_frames_seen() {
  std::lock_guard<std::mutex> lock(detail::g_witness_install_mu);
  return detail::g_witness == nullptr ? 0 : detail::g_witness->frames();
}

}  // namespace tavrin::db::witness

// Threads that serve connections. At most `max_active` connections are
// served at once; the accept loop waits for a free slot before it accepts
// the next one, so the rest wait in the listen backlog and descriptors and
// memory stay bounded. Each connection gets a thread at once: an idle one
// when there is one, else a new one. Finished threads wait for the next
// connection instead of exiting, since creating a thread costs far more
// than serving a small request; at most `max_idle` are kept waiting.
//
// Thread safety: all members may be called from any thread, but the "free
// slot" answer of wait_for_free_slot holds only while nobody else submits,
// so one thread (the accept loop) should do both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/socket.h"

namespace tavrin::http {

class ConnectionPool {
 public:
  using ServeFn = std::function<void(platform::Socket)>;
  // Requires: max_active > 0.
  ConnectionPool(ServeFn serve, size_t max_active, size_t max_idle);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // Waits for the connections being served and lets idle threads exit.
  // Requires: no submit() during or after it.
  ~ConnectionPool();

  // True once fewer than max_active connections are being served; false
  // when `timeout` passed first.
  bool wait_for_free_slot(std::chrono::milliseconds timeout);
  // How many connections have been served to the end so far.
  uint64_t finished() const;
  // Returns once more than `seen` connections have finished, or after
  // `timeout`. A connection ending frees a descriptor: the accept loop reads
  // finished() before it accepts, and after a failure waits for this cue.
  void wait_for_finished_beyond(uint64_t seen, std::chrono::milliseconds timeout);

  // Hands the socket to an idle thread, or starts a new one. Fails only
  // when no thread can be started (the socket is then closed). Callers wait
  // for a free slot first; a socket submitted over the bound is still served.
  Status submit(platform::Socket sock);

  size_t active() const;
  size_t idle_threads() const;

 private:
  void worker(platform::Socket first);

  ServeFn serve_;
  const size_t max_active_;
  const size_t max_idle_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // a socket was queued, or stopping_
  std::condition_variable done_cv_;  // a connection ended, or a thread exited
  // All guarded by mu_.
  std::deque<platform::Socket> queue_;
  size_t active_ = 0;      // connections submitted and not yet served
  size_t idle_ = 0;        // threads waiting for work
  size_t threads_ = 0;     // threads alive
  uint64_t finished_ = 0;  // connections served so far
  bool stopping_ = false;
};

}  // namespace tavrin::http

// Threads that accept connections and serve them. Each thread serves the
// connection it accepted: none is handed from one thread to another, since
// waking a second thread for it cost as much as serving a small request
// (several times more when the machine had just been idle, as after a
// commit's flush).
//
// Idle threads all wait in accept, and the system gives each connection to
// one of them. At most `max_active` threads exist, so at most that many
// connections are served at once and the rest wait in the listen backlog,
// which bounds descriptors and memory. While fewer than `max_active` are
// served, at least one thread waits: the thread that takes the last waiting
// place starts another before it serves. A thread that has served its
// connection waits for the next one, unless `max_idle` others (and at least
// one) already wait: then it exits. Creating a thread costs far more than
// serving a small request, so a steady run of connections reuses a few.
//
// An accept that fails (most often: out of descriptors, which a connection
// ending frees) is reported and tried again once a connection has finished,
// or after `accept_retry`, whichever comes first. A thread that cannot be
// started is reported; the connection that needed it is served all the
// same, and new ones wait until a thread is free.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "common/status.h"
#include "platform/socket.h"

namespace tavrin::http {

class ConnectionPool {
 public:
  // The next connection; called by several threads at once, each waiting.
  using AcceptFn = std::function<Result<platform::Socket>()>;
  using ServeFn = std::function<void(platform::Socket)>;
  enum class Failure { kAccept, kThread };
  // Told each failure to accept or to start a thread, from the pool's threads.
  using ReportFn = std::function<void(Failure, const Status&)>;

  struct Limits {
    size_t max_active = 1;  // > 0
    size_t max_idle = 0;
    std::chrono::milliseconds accept_retry{50};
  };

  ConnectionPool(AcceptFn accept, ServeFn serve, ReportFn report, Limits limits);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // Waits for the connections being served and for every thread to leave.
  // Requires: from now on every accept() fails at once instead of waiting;
  // shutting the listening socket down makes it so.
  ~ConnectionPool();

  // Starts the first thread; fails when it cannot be started.
  Status start();

  // How many connections have been served to the end so far.
  uint64_t finished() const;
  // Connections being served now.
  size_t active() const;
  // Threads waiting in accept now (or started to do so).
  size_t idle_threads() const;

 private:
  Status start_thread();
  void worker();

  AcceptFn accept_;
  ServeFn serve_;
  ReportFn report_;
  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable done_cv_;  // a connection ended, a thread exited, or stopping_
  // All guarded by mu_.
  size_t waiting_ = 0;     // threads in accept, or started to go there
  size_t active_ = 0;      // connections accepted and not yet served
  size_t threads_ = 0;     // threads alive
  uint64_t finished_ = 0;  // connections served so far
  bool stopping_ = false;
};

}  // namespace tavrin::http

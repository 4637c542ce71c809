// Threads that serve connections: every accepted connection is served on a
// thread of its own at once, but finished threads wait for the next
// connection instead of exiting, since creating a thread costs far more
// than serving a small request. There is no limit on busy threads; at most
// `max_idle` threads are kept waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/socket.h"

namespace tavrin::http {

class ConnectionPool {
 public:
  using ServeFn = std::function<void(platform::Socket)>;
  ConnectionPool(ServeFn serve, size_t max_idle) : serve_(std::move(serve)), max_idle_(max_idle) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Hands the socket to an idle thread, or starts a new one. Fails only
  // when no thread can be started (the socket is then closed).
  Status submit(platform::Socket sock);

 private:
  void worker(platform::Socket first);

  ServeFn serve_;
  size_t max_idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<platform::Socket> queue_;
  size_t idle_ = 0;  // threads waiting for work, guarded by mu_
};

}  // namespace tavrin::http

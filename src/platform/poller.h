// Readiness of many descriptors at once (epoll), and a way for other
// threads to wake the one thread that waits on it (an eventfd).
//
// A descriptor is watched either for every moment it is ready (watch, or
// watch_shared for a listening socket several pollers share, each new
// connection waking one of them) or for one event at a time (watch_once, then
// rearm after handling it): a connection's descriptor reports one event,
// then stays quiet while its owner works with it, even on another thread,
// and closing it ends the watch without a call here.
//
// Thread safety: wake() may be called from any thread; everything else by
// the one thread that waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/status.h"

namespace tavrin::platform {

class Poller {
 public:
  enum class Interest : uint8_t { kNone, kRead, kWrite };
  struct Event {
    uint64_t key = 0;
    bool readable = false;
    bool writable = false;
    bool failed = false;  // hang-up or error: the next read or write tells which
  };

  static Result<Poller> create();
  Poller(Poller&& o) noexcept;
  Poller& operator=(Poller&& o) noexcept;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  // Reports `fd` under `key` whenever it is ready for `interest` (kNone:
  // not at all, while it stays registered); a second call changes it.
  Status watch(int fd, uint64_t key, Interest interest);
  // Reports `fd` whenever it is readable, and to one of the pollers that
  // watch it so and wait, not all (a listener several loops share).
  // Changed only by forget(); a second call while watched fails.
  Status watch_shared(int fd, uint64_t key);
  // Reports `fd` once when it is ready for `interest`, then no more until
  // rearm(). Requires: `fd` not watched yet.
  Status watch_once(int fd, uint64_t key, Interest interest);
  Status rearm(int fd, uint64_t key, Interest interest);
  Status forget(int fd);

  struct Waited {
    size_t events = 0;  // filled into the front of `out`
    bool woken = false;  // wake() was called since the last wait
  };
  // Waits up to `timeout_ms` (-1: without limit) for events or a wake().
  Waited wait(std::span<Event> out, int timeout_ms);
  // Ends the current or the next wait. Thread safe; never fails.
  void wake();

 private:
  Poller(int epoll_fd, int wake_fd) : epoll_fd_(epoll_fd), wake_fd_(wake_fd) {}
  Status control(int op, int fd, uint64_t key, uint32_t events);
  void close_all();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace tavrin::platform

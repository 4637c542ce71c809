// epoll and eventfd behind the Poller.
#include "platform/poller.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tavrin::platform {

namespace {

// The wake descriptor's key; connection keys never reach it.
constexpr uint64_t kWakeKey = std::numeric_limits<uint64_t>::max();
// Sizes the stack array in wait(). A caller with a longer span still gets at most this many per
// call; the rest stay ready for the next wait.
constexpr size_t kMaxEventsPerWait = 256;

uint32_t events_of(Poller::Interest interest) {
  switch (interest) {
    case Poller::Interest::kNone: return 0;
    case Poller::Interest::kRead: return EPOLLIN;
    case Poller::Interest::kWrite: return EPOLLOUT;
  }
  return 0;
}

// Takes its text from errno, so call it straight after the failed call, before another one can
// overwrite errno.
Status system_failure(std::string_view what) {
  return Status::unavailable(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Result<Poller> Poller::create() {
  int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return system_failure("epoll_create1");
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    // The message is built before close(), which may change errno.
    Status st = system_failure("eventfd");
    ::close(epoll_fd);
    return st;
  }
  // From here `p` owns both descriptors, so its destructor closes them if the registration below
  // fails.
  Poller p(epoll_fd, wake_fd);
  TAVRIN_RETURN_IF_ERROR(p.control(EPOLL_CTL_ADD, wake_fd, kWakeKey, EPOLLIN));
  return p;
}

// The source is left at -1, so its destructor closes nothing and each descriptor keeps one owner.
Poller::Poller(Poller&& o) noexcept : epoll_fd_(o.epoll_fd_), wake_fd_(o.wake_fd_) {
  o.epoll_fd_ = o.wake_fd_ = -1;
}

Poller& Poller::operator=(Poller&& o) noexcept {
  if (this != &o) {
    close_all();
    epoll_fd_ = o.epoll_fd_;
    wake_fd_ = o.wake_fd_;
    o.epoll_fd_ = o.wake_fd_ = -1;
  }
  return *this;
}

Poller::~Poller() {
  close_all();
}

void Poller::close_all() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  epoll_fd_ = wake_fd_ = -1;
}

Status Poller::control(int op, int fd, uint64_t key, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_fd_, op, fd, &ev) != 0) return system_failure("epoll_ctl");
  return Status();
}

Status Poller::watch(int fd, uint64_t key, Interest interest) {
  epoll_event ev{};
  ev.events = events_of(interest);
  ev.data.u64 = key;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0) return Status();
  // EEXIST means the descriptor is registered already, so the call becomes a change of its key and
  // interest. Trying the add first saves keeping a list of watched descriptors here.
  if (errno != EEXIST) return system_failure("epoll_ctl");
  return control(EPOLL_CTL_MOD, fd, key, events_of(interest));
}

// EPOLLEXCLUSIVE is accepted only when a descriptor is added, and epoll refuses to modify such an
// entry; hence no path to EPOLL_CTL_MOD as in watch().
Status Poller::watch_shared(int fd, uint64_t key) {
  return control(EPOLL_CTL_ADD, fd, key, EPOLLIN | EPOLLEXCLUSIVE);
}

Status Poller::watch_once(int fd, uint64_t key, Interest interest) {
  return control(EPOLL_CTL_ADD, fd, key, events_of(interest) | EPOLLONESHOT);
}

// After its one event the descriptor is still registered, only disabled, so this modifies the
// entry instead of adding it. The key and interest are set anew and may differ from before.
Status Poller::rearm(int fd, uint64_t key, Interest interest) {
  return control(EPOLL_CTL_MOD, fd, key, events_of(interest) | EPOLLONESHOT);
}

Status Poller::forget(int fd) {
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr) != 0) return system_failure("epoll_ctl");
  return Status();
}

Poller::Waited Poller::wait(std::span<Event> out, int timeout_ms) {
  epoll_event raw[kMaxEventsPerWait];
  const int room = static_cast<int>(std::min(out.size(), kMaxEventsPerWait));
  // On failure, for instance when a signal interrupts it, n is -1: the loop is skipped and the
  // caller sees the same as after a time-out. `out` must not be empty, since epoll_wait refuses a
  // room of 0.
  int n = ::epoll_wait(epoll_fd_, raw, room, timeout_ms);
  Waited w;
  for (int i = 0; i < n; ++i) {
    if (raw[i].data.u64 == kWakeKey) {
      uint64_t count = 0;
      // Reads the count back to zero; a failed read only means no wake.
      (void)!::read(wake_fd_, &count, sizeof count);
      // The wake takes a place in `raw` but none in `out`: three raw events with the wake in the
      // middle fill out[0] and out[1].
      w.woken = true;
      continue;
    }
    Event& e = out[w.events++];
    e.key = raw[i].data.u64;
    e.readable = (raw[i].events & EPOLLIN) != 0;
    e.writable = (raw[i].events & EPOLLOUT) != 0;
    // epoll reports these two unasked, so an event may have `failed` set with both other flags
    // false.
    e.failed = (raw[i].events & (EPOLLHUP | EPOLLERR)) != 0;
  }
  return w;
}

// Adds one to the eventfd's counter. Three calls before a wait leave it at 3, and the single read
// in wait() clears them all, so they count as one wake.
void Poller::wake() {
  const uint64_t one = 1;
  // A full counter already means a wake is pending.
  (void)!::write(wake_fd_, &one, sizeof one);
}

}  // namespace tavrin::platform

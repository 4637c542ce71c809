// Stop signals (sigwait on a thread of their own) and the descriptor limit.
#include "platform/process.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tavrin::platform {

namespace {

struct StopState {
  // Guards the flag, which goes from false to true once and is never set back.
  std::mutex mu;
  std::condition_variable requested_cv;
  bool requested = false;  // guarded by mu
};

// Lives as long as the process: the waiting thread uses it until the end.
StopState& stop_state() {
  static auto* state = new StopState();
  return *state;
}

// Used both for blocking the signals and for sigwait, which must agree: a signal waited for but
// not blocked could still take its default action.
sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void end_by_signal(int sig) {
  ::signal(sig, SIG_DFL);
  // The calling thread inherited a mask that blocks `sig`; without unblocking it, raise() would
  // only leave the signal pending.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // only if the default action did not end us
}

void wait_for_stop_signals() {
  const sigset_t set = stop_signal_set();
  StopState& state = stop_state();
  while (true) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    std::lock_guard<std::mutex> lock(state.mu);
    // The second signal need not be the same one: SIGINT followed by SIGTERM ends the process by
    // SIGTERM.
    if (state.requested) end_by_signal(sig);
    state.requested = true;
    state.requested_cv.notify_all();
  }
}

}  // namespace

StopSignals& StopSignals::install() {
  // The static's initializer runs once, even if several threads call at the same time. The mask is
  // set before the thread starts, so that thread inherits it.
  static StopSignals* signals = [] {
    const sigset_t set = stop_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(wait_for_stop_signals).detach();
    return new StopSignals();
  }();
  return *signals;
}

bool StopSignals::requested() const {
  StopState& state = stop_state();
  std::lock_guard<std::mutex> lock(state.mu);
  return state.requested;
}

void StopSignals::wait() const {
  StopState& state = stop_state();
  std::unique_lock<std::mutex> lock(state.mu);
  // The predicate returns at once if the stop came before this call, and ignores spurious
  // wake-ups.
  state.requested_cv.wait(lock, [&] { return state.requested; });
}

size_t raise_descriptor_limit(size_t wanted) {
  rlimit limit{};
  // 0 tells the caller that the limit could not be read.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    // With a soft limit of 1024, a hard limit of 4096 and 65536 wanted, this gives 4096. If
    // setrlimit fails, `limit` keeps the old value and that is returned.
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<size_t>(limit.rlim_cur);
}

size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<size_t>(CPU_COUNT(&set));
  // hardware_concurrency() may return 0 when it does not know, hence the lower bound of 1.
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace tavrin::platform

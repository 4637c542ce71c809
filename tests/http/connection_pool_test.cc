// Connection threads: the bound on connections served at once, the retry
// after a failed accept and the cue a finished connection gives it, and
// the reuse of idle threads.
#include "http/connection_pool.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_db.h"

namespace tavrin::http {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kPatience{10000};

// A serve function whose calls block until the test lets them go, and
// which counts the threads that served.
class Gate {
 public:
  ConnectionPool::ServeFn serve() {
    return [this](platform::Socket) {
      // Fresh for every new thread, even one that reuses an old thread's id.
      thread_local int served_here = 0;
      std::unique_lock<std::mutex> lock(mu_);
      ++started_;
      if (++served_here == 1) ++threads_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_ > 0; });
      --released_;
    };
  }
  void release(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    released_ += n;
    cv_.notify_all();
  }
  bool wait_started(int n, milliseconds patience = kPatience) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return started_ >= n; });
  }
  int threads_that_served() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int released_ = 0;
  int threads_ = 0;
};

// Stands in for a listening socket: accept() waits until the test offers a
// connection or makes the next accepts fail; once closed, every accept fails.
class FakeListener {
 public:
  ConnectionPool::AcceptFn accept_fn() {
    return [this]() -> Result<platform::Socket> {
      std::unique_lock<std::mutex> lock(mu_);
      ++waiting_;
      ++calls_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return pending_ > 0 || failing_ > 0 || closed_; });
      --waiting_;
      if (closed_) return Status::unavailable("closed");
      if (failing_ > 0) {
        --failing_;
        return Status::unavailable("Too many open files");
      }
      --pending_;
      return platform::Socket();
    };
  }
  void offer(int n) {
    change([&] { pending_ += n; });
  }
  void fail_next(int n) {
    change([&] { failing_ += n; });
  }
  void close() {
    change([&] { closed_ = true; });
  }
  // Connections offered and not yet taken.
  int pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return pending_;
  }
  // Until `done(calls, waiting)` holds; false at the deadline.
  template <typename F>
  bool wait_for(F done, milliseconds patience = kPatience) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return done(calls_, waiting_); });
  }

 private:
  template <typename F>
  void change(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    f();
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
  int failing_ = 0;
  bool closed_ = false;
  int waiting_ = 0;  // threads inside accept now
  int calls_ = 0;    // accepts begun so far
};

// The pool on a fake listener, closed before the pool stops, as the pool
// requires; failures reported are counted.
struct Served {
  explicit Served(ConnectionPool::Limits limits)
      : pool(
            listener.accept_fn(), gate.serve(), [this](ConnectionPool::Failure f, const Status&) { count(f); },
            limits) {}
  ~Served() { listener.close(); }
  void count(ConnectionPool::Failure f) {
    std::lock_guard<std::mutex> lock(mu);
    if (f == ConnectionPool::Failure::kAccept) ++accept_failures;
  }
  int accept_failures_seen() {
    std::lock_guard<std::mutex> lock(mu);
    return accept_failures;
  }

  std::mutex mu;
  int accept_failures = 0;
  Gate gate;
  FakeListener listener;
  ConnectionPool pool;
};

// Waits until `done()` holds; false at the deadline.
template <typename F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ConnectionPool, AtMostMaxActiveAtOnce) {
  Served s({.max_active = 2, .max_idle = 2});
  ASSERT_OK(s.pool.start());
  s.listener.offer(3);
  ASSERT_TRUE(s.gate.wait_started(2));
  EXPECT_EQ(s.pool.active(), 2u);
  // The third waits in the backlog: no thread is left to take it.
  EXPECT_FALSE(s.gate.wait_started(3, milliseconds(20)));
  EXPECT_EQ(s.listener.pending(), 1);
  EXPECT_EQ(s.pool.idle_threads(), 0u);

  s.gate.release(1);
  ASSERT_TRUE(s.gate.wait_started(3));
  EXPECT_EQ(s.pool.active(), 2u);
  s.gate.release(2);
  EXPECT_TRUE(eventually([&] { return s.pool.active() == 0 && s.pool.finished() == 3; }));
  EXPECT_LE(s.gate.threads_that_served(), 2);
}

TEST(ConnectionPool, AFailedAcceptIsTriedAgainOnceAConnectionEnds) {
  // A retry far beyond the test's patience: only the cue can end the wait.
  Served s({.max_active = 4, .max_idle = 4, .accept_retry = milliseconds(60000)});
  ASSERT_OK(s.pool.start());
  s.listener.offer(1);
  ASSERT_TRUE(s.gate.wait_started(1));
  // The thread started in the first one's place fails and waits.
  ASSERT_TRUE(s.listener.wait_for([](int calls, int waiting) { return calls == 2 && waiting == 1; }));
  s.listener.fail_next(1);
  ASSERT_TRUE(eventually([&] { return s.accept_failures_seen() == 1; }));
  EXPECT_FALSE(s.listener.wait_for([](int, int waiting) { return waiting > 0; }, milliseconds(20)));

  s.gate.release(1);
  // Both are back in accept: the one that served, and the one that failed.
  EXPECT_TRUE(s.listener.wait_for([](int calls, int waiting) { return calls == 4 && waiting == 2; }));
  EXPECT_EQ(s.pool.finished(), 1u);
}

TEST(ConnectionPool, AFailedAcceptIsTriedAgainAfterTheRetryTime) {
  constexpr milliseconds kRetry{20};
  Served s({.max_active = 4, .max_idle = 4, .accept_retry = kRetry});
  ASSERT_OK(s.pool.start());
  ASSERT_TRUE(s.listener.wait_for([](int calls, int waiting) { return calls == 1 && waiting == 1; }));
  const auto start = std::chrono::steady_clock::now();
  s.listener.fail_next(1);
  EXPECT_TRUE(s.listener.wait_for([](int calls, int waiting) { return calls == 2 && waiting == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kRetry);
  EXPECT_EQ(s.accept_failures_seen(), 1);
}

TEST(ConnectionPool, IdleThreadsServeLaterConnections) {
  struct Case {
    std::string name;
    size_t max_idle;
    int rounds;  // one connection at a time
    size_t idle_between;
    int fewest_threads;  // that served
    int most_threads;
  } cases[] = {
      // The one that served and the one started in its place share them.
      {"two idle threads serve them all", 2, 6, 2, 1, 2},
      // One always waits; each that served exits: a new thread each.
      {"no idle threads: a new thread each", 0, 3, 1, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s({.max_active = 8, .max_idle = c.max_idle});
    ASSERT_OK(s.pool.start());
    for (int i = 0; i < c.rounds; ++i) {
      s.listener.offer(1);
      ASSERT_TRUE(s.gate.wait_started(i + 1));
      s.gate.release(1);
      ASSERT_TRUE(eventually([&] { return s.pool.active() == 0 && s.pool.idle_threads() == c.idle_between; }));
    }
    EXPECT_GE(s.gate.threads_that_served(), c.fewest_threads);
    EXPECT_LE(s.gate.threads_that_served(), c.most_threads);
  }
}

TEST(ConnectionPool, KeepsNoMoreThanMaxIdleThreads) {
  Served s({.max_active = 8, .max_idle = 2});
  ASSERT_OK(s.pool.start());
  s.listener.offer(6);
  ASSERT_TRUE(s.gate.wait_started(6));
  EXPECT_EQ(s.pool.idle_threads(), 1u);  // the seventh, started in the sixth one's place
  s.gate.release(6);
  ASSERT_TRUE(eventually([&] { return s.pool.active() == 0; }));
  EXPECT_LE(s.pool.idle_threads(), 2u);
  EXPECT_TRUE(eventually([&] { return s.pool.idle_threads() == 2; }));
}

}  // namespace
}  // namespace tavrin::http

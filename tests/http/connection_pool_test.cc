// Connection threads: the bound on connections served at once, the cue a
// finished connection gives, and the reuse of idle threads.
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
// which counts how many calls the busiest thread made.
class Gate {
 public:
  ConnectionPool::ServeFn serve() {
    return [this](platform::Socket) {
      // Fresh for every new thread, even one that reuses an old thread's id.
      thread_local int served_here = 0;
      std::unique_lock<std::mutex> lock(mu_);
      ++started_;
      most_by_one_thread_ = std::max(most_by_one_thread_, ++served_here);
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
  bool wait_started(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return started_ >= n; });
  }
  int most_by_one_thread() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_by_one_thread_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int released_ = 0;
  int most_by_one_thread_ = 0;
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
  Gate gate;
  ConnectionPool pool(gate.serve(), /*max_active=*/2, /*max_idle=*/2);
  EXPECT_TRUE(pool.wait_for_free_slot(milliseconds(0)));
  ASSERT_OK(pool.submit(platform::Socket()));
  EXPECT_TRUE(pool.wait_for_free_slot(milliseconds(0)));
  ASSERT_OK(pool.submit(platform::Socket()));
  ASSERT_TRUE(gate.wait_started(2));
  EXPECT_EQ(pool.active(), 2u);
  EXPECT_FALSE(pool.wait_for_free_slot(milliseconds(20)));

  gate.release(1);
  EXPECT_TRUE(pool.wait_for_free_slot(kPatience));
  EXPECT_TRUE(eventually([&] { return pool.active() == 1; }));
  gate.release(1);
  EXPECT_TRUE(eventually([&] { return pool.active() == 0; }));
}

TEST(ConnectionPool, AFinishedConnectionEndsTheWait) {
  Gate gate;
  ConnectionPool pool(gate.serve(), 4, 4);
  ASSERT_OK(pool.submit(platform::Socket()));
  ASSERT_TRUE(gate.wait_started(1));
  const uint64_t seen = pool.finished();
  EXPECT_EQ(seen, 0u);
  auto start = std::chrono::steady_clock::now();
  std::thread releaser([&] { gate.release(1); });
  pool.wait_for_finished_beyond(seen, kPatience);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
  EXPECT_EQ(pool.finished(), 1u);
  releaser.join();

  // Nothing more ends: the wait is over after its time-out.
  start = std::chrono::steady_clock::now();
  pool.wait_for_finished_beyond(1, milliseconds(20));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(20));
}

TEST(ConnectionPool, IdleThreadsServeLaterConnections) {
  struct Case {
    std::string name;
    size_t max_idle;
    int rounds;  // one connection at a time
    int most_by_one_thread;
  } cases[] = {
      {"one idle thread serves them all", 1, 5, 5},
      {"no idle threads: a new thread each", 0, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    ConnectionPool pool(gate.serve(), 8, c.max_idle);
    for (int i = 0; i < c.rounds; ++i) {
      ASSERT_OK(pool.submit(platform::Socket()));
      ASSERT_TRUE(gate.wait_started(i + 1));
      gate.release(1);
      ASSERT_TRUE(eventually([&] { return pool.active() == 0 && pool.idle_threads() == c.max_idle; }));
    }
    EXPECT_EQ(gate.most_by_one_thread(), c.most_by_one_thread);
  }
}

TEST(ConnectionPool, KeepsNoMoreThanMaxIdleThreads) {
  Gate gate;
  ConnectionPool pool(gate.serve(), 8, /*max_idle=*/2);
  for (int i = 0; i < 6; ++i) ASSERT_OK(pool.submit(platform::Socket()));
  ASSERT_TRUE(gate.wait_started(6));
  gate.release(6);
  ASSERT_TRUE(eventually([&] { return pool.active() == 0; }));
  EXPECT_LE(pool.idle_threads(), 2u);
  EXPECT_TRUE(eventually([&] { return pool.idle_threads() == 2; }));
}

}  // namespace
}  // namespace tavrin::http

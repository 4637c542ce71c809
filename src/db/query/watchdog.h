// The watchdog of the run_query command: interrupts the statement running
// on a connection once the client's time-out has passed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::query_exec {

// Started before a query and destroyed as soon as it returns. Its thread
// touches only the connection's interrupt (which SQLite allows from any
// thread), never the connection lock; it interrupts at most once. The
// destructor wakes and joins the thread, so no interrupt can land after it
// returns, on a statement of a later command. A time-out of 0 interrupts
// at once.
class QueryWatchdog {
 public:
  // Fails when the thread cannot be started.
  static Result<std::unique_ptr<QueryWatchdog>> start(db::Database& db, uint32_t timeout_ms);
  ~QueryWatchdog();
  QueryWatchdog(const QueryWatchdog&) = delete;
  QueryWatchdog& operator=(const QueryWatchdog&) = delete;

  // Whether the time-out passed and the interrupt was sent.
  bool fired() const { return fired_.load(); }

 private:
  QueryWatchdog() = default;
  void watch(db::Database* db, uint32_t timeout_ms);

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace tavrin::query_exec

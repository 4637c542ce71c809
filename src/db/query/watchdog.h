// The watchdog of the run_query command: interrupts the statement running
// on a connection once the client's time-out has passed.
#pragma once

#include <cstdint>
#include <memory>

#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::query_exec {

struct WatchEntry;

// Armed before a query and destroyed as soon as it returns. One thread of
// the process serves every armed watchdog, so guarding a fast query costs a
// lock and a wake-up, not the start and join of a thread (which, on a busy
// machine, waits for the new thread to be scheduled at all). That thread
// touches only the connection's interrupt (which SQLite allows from any
// thread), never the connection lock, and interrupts at most once per
// watchdog. It interrupts while holding the watch lock and the destructor
// takes that lock, so no interrupt can land after the destructor returns,
// on a statement of a later command. A time-out of 0 interrupts at once.
class QueryWatchdog {
 public:
  // Fails when the serving thread cannot be started.
  static Result<std::unique_ptr<QueryWatchdog>> start(db::Database& db, uint32_t timeout_ms);
  ~QueryWatchdog();
  QueryWatchdog(const QueryWatchdog&) = delete;
  QueryWatchdog& operator=(const QueryWatchdog&) = delete;

  // Whether the time-out passed and the interrupt was sent.
  bool fired() const;

 private:
  explicit QueryWatchdog(std::shared_ptr<WatchEntry> entry) : entry_(std::move(entry)) {}

  std::shared_ptr<WatchEntry> entry_;
};

}  // namespace tavrin::query_exec

// The time budget of statements built from request text (queries,
// searches): however large the request, no statement keeps the connection
// (and so its lock) past the budget.
//
// While a TimeBudget lives, SQLite calls it every 1000 virtual-machine
// steps of the connection's statements and aborts the running one once
// the budget has passed since the TimeBudget was made; the statement then
// fails with SQLite's "interrupted". Work done inside a single step (a
// full-text index reading one term) is not cut short, so callers bound
// what they hand to one step. One TimeBudget per connection at a time (it
// owns the connection's progress handler); the destructor removes it.
#pragma once

#include <chrono>
#include <cstdint>

struct sqlite3;

namespace tavrin::db {

class Database;

inline constexpr uint32_t kTimeBudgetMs = 5000;

class TimeBudget {
 public:
  explicit TimeBudget(Database& db, uint32_t budget_ms = kTimeBudgetMs);
  ~TimeBudget();
  TimeBudget(const TimeBudget&) = delete;
  TimeBudget& operator=(const TimeBudget&) = delete;

  // Whether the budget ran out and a statement was aborted for it.
  bool expired() const { return expired_; }

 private:
  static int exceeded(void* self);

  sqlite3* db_;
  std::chrono::steady_clock::time_point deadline_;
  bool expired_ = false;
};

}  // namespace tavrin::db

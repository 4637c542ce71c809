// Statement time budgets over SQLite's progress handler.
#include "db/time_budget.h"

#include <sqlite3.h>

#include "db/database.h"

namespace tavrin::db {

namespace {
constexpr int kStepsBetweenChecks = 1000;
}

TimeBudget::TimeBudget(Database& db, uint32_t budget_ms)
    : db_(db.raw()), deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms)) {
  // SQLite keeps this raw pointer until the destructor clears it, so the object must stay at one
  // address while it lives.
  sqlite3_progress_handler(db_, kStepsBetweenChecks, &TimeBudget::exceeded, this);
}

TimeBudget::~TimeBudget() {
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

int TimeBudget::exceeded(void* self) {
  auto* budget = static_cast<TimeBudget*>(self);
  // A check landing exactly on the deadline still passes; past it, the nonzero return makes SQLite
  // interrupt the statement.
  if (std::chrono::steady_clock::now() <= budget->deadline_) return 0;
  budget->expired_ = true;
  return 1;
}

}  // namespace tavrin::db

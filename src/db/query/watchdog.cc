// The query watchdog: one thread per guarded query, woken early when the
// query returns.
#include "db/query/watchdog.h"

#include <chrono>
#include <system_error>

#include "db/database.h"

namespace tavrin::query_exec {

Result<std::unique_ptr<QueryWatchdog>> QueryWatchdog::start(db::Database& db, uint32_t timeout_ms) {
  std::unique_ptr<QueryWatchdog> w(new QueryWatchdog());
  try {
    w->thread_ = std::thread(&QueryWatchdog::watch, w.get(), &db, timeout_ms);
  } catch (const std::system_error& e) {
    return Status::unavailable(std::string("Cannot start the query watchdog: ") + e.what());
  }
  return w;
}

QueryWatchdog::~QueryWatchdog() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

// The time-out counts from the start of the watch, not of the query.
void QueryWatchdog::watch(db::Database* db, uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(mu_);
  if (cv_.wait_until(lock, deadline, [this] { return done_; })) return;
  fired_ = true;
  db->interrupt();
}

}  // namespace tavrin::query_exec

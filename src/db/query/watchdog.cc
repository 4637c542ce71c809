// The query watchdog: one serving thread for the whole process, started on
// first use and never stopped, waiting for the earliest armed deadline.
#include "db/query/watchdog.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "db/database.h"

namespace tavrin::query_exec {

using Clock = std::chrono::steady_clock;

struct WatchEntry {
  db::Database* db = nullptr;
  Clock::time_point deadline;
  bool armed = true;   // cleared by the destructor or when fired
  bool fired = false;  // guarded by the service's mutex
};

namespace {

class WatchService {
 public:
  // The process's service; never destroyed, since its thread outlives main.
  static WatchService& instance() {
    static WatchService* service = new WatchService();
    return *service;
  }

  // Starts the serving thread on first use; false when it cannot be
  // started (a later call tries again).
  bool ensure_running() {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return true;
    try {
      std::thread(&WatchService::serve, this).detach();
    } catch (const std::system_error&) {
      return false;
    }
    running_ = true;
    return true;
  }

  // The serving thread is woken only when the new deadline comes before the
  // one it sleeps until: otherwise it finds the entry when it wakes anyway.
  void arm(const std::shared_ptr<WatchEntry>& e) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      entries_.push_back(e);
      wake = e->deadline < sleeping_until_;
    }
    if (wake) cv_.notify_one();
  }

  void disarm(const std::shared_ptr<WatchEntry>& e) {
    std::lock_guard<std::mutex> lock(mu_);
    e->armed = false;
    entries_.remove(e);
  }

  bool fired(const WatchEntry& e) {
    std::lock_guard<std::mutex> lock(mu_);
    return e.fired;
  }

 private:
  // Interrupts under the lock, so a disarm that returned has seen its
  // last interrupt.
  void serve() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      const Clock::time_point now = Clock::now();
      for (auto it = entries_.begin(); it != entries_.end();) {
        WatchEntry& e = **it;
        if (e.armed && e.deadline <= now) {
          e.fired = true;
          e.armed = false;
          e.db->interrupt();
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
      if (entries_.empty()) {
        sleeping_until_ = Clock::time_point::max();
        cv_.wait(lock);
      } else {
        auto next = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
        sleeping_until_ = (*next)->deadline;
        cv_.wait_until(lock, sleeping_until_);
      }
      // Awake: every entry is looked at again before the next sleep.
      sleeping_until_ = Clock::time_point::min();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<WatchEntry>> entries_;
  // What the serving thread waits for (guarded by mu_): max while it waits
  // for any entry, min while it is awake or not yet started.
  Clock::time_point sleeping_until_ = Clock::time_point::min();
  bool running_ = false;
};

}  // namespace

Result<std::unique_ptr<QueryWatchdog>> QueryWatchdog::start(db::Database& db, uint32_t timeout_ms) {
  WatchService& service = WatchService::instance();
  if (!service.ensure_running()) return Status::unavailable("Cannot start the query watchdog");
  auto entry = std::make_shared<WatchEntry>();
  entry->db = &db;
  // The time-out counts from the start of the watch, not of the query.
  entry->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  service.arm(entry);
  return std::unique_ptr<QueryWatchdog>(new QueryWatchdog(std::move(entry)));
}

QueryWatchdog::~QueryWatchdog() {
  if (entry_) WatchService::instance().disarm(entry_);
}

bool QueryWatchdog::fired() const {
  return WatchService::instance().fired(*entry_);
}

}  // namespace tavrin::query_exec

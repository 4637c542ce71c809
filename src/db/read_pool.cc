// The pool of read connections.
#include "db/read_pool.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "common/log.h"
#include "db/database.h"

namespace tavrin::db {

namespace {

// Deferred: the snapshot is taken by the command's first read, after the
// generation was pinned.
constexpr std::string_view kBeginRead = "BEGIN";
// Ends the read transaction; nothing on a query-only connection could be
// committed anyway.
constexpr std::string_view kEndRead = "ROLLBACK";

}  // namespace

size_t default_read_pool_size() {
  return std::max<size_t>(2, std::thread::hardware_concurrency());
}

ReadPool::ReadPool(std::filesystem::path file, size_t size) : file_(std::move(file)), size_(size) {}

ReadPool::~ReadPool() = default;

ReadPool::Lease::Lease(ReadPool* pool, std::unique_ptr<Database> conn) : pool_(pool), conn_(std::move(conn)) {}

ReadPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}

ReadPool::Lease::~Lease() {
  if (pool_ != nullptr && conn_ != nullptr) pool_->give_back(std::move(conn_));
}

Result<ReadPool::Lease> ReadPool::acquire() {
  std::unique_ptr<Database> conn;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else if (open_ < size_) {
      ++open_;  // this place is ours while the connection opens
    } else {
      Waiter me;
      waiters_.push_back(&me);
      me.served_cv.wait(lock, [&] { return me.served; });
      conn = std::move(me.conn);  // or, if null, a place to open one in
    }
  }
  if (conn == nullptr) {
    auto opened = Database::open(file_, ConnectionOptions{.create = false, .query_only = true});
    if (!opened.ok()) {
      // Reported once until a connection opens again: callers fall back
      // to the writing connection, so a lasting failure would otherwise
      // write a line per command.
      bool report = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        report = !std::exchange(open_failure_reported_, true);
      }
      forget_one();
      if (report) log::line("Cannot open a read connection: " + opened.status().message());
      return opened.status();
    }
    conn = std::move(*opened);
    std::lock_guard<std::mutex> lock(mu_);
    open_failure_reported_ = false;
  }
  conn->pin_generation(commit_generation());
  Status begun = conn->statement(kBeginRead).run();
  if (!begun.ok()) {
    give_back(std::move(conn));
    return begun;
  }
  return Lease(this, std::move(conn));
}

size_t ReadPool::open_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

size_t ReadPool::waiting_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_.size();
}

void ReadPool::give_back(std::unique_ptr<Database> conn) {
  conn->pin_generation(std::nullopt);
  // Nothing the command left running may keep its snapshot, and so the
  // log, past the command.
  (void)conn->reset_running_statements();
  if (!conn->autocommit()) (void)conn->statement(kEndRead).run();
  // A connection planning with statistics older than the latest refresh
  // is closed; the one opened in its place reads the new ones.
  if (conn->faulted() || !conn->autocommit() || conn->statistics_outdated()) {
    conn.reset();  // closed outside the lock
    forget_one();
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (waiters_.empty()) {
    idle_.push_back(std::move(conn));
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->conn = std::move(conn);
  next->served = true;
  next->served_cv.notify_one();
}

void ReadPool::forget_one() {
  std::lock_guard<std::mutex> lock(mu_);
  if (waiters_.empty()) {
    --open_;
    return;
  }
  // The place passes to the longest waiter, which opens a connection in it.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->served = true;
  next->served_cv.notify_one();
}

}  // namespace tavrin::db

// Connection threads and the bound on connections served at once.
#include "http/connection_pool.h"

#include <cassert>
#include <system_error>
#include <thread>

namespace tavrin::http {

ConnectionPool::ConnectionPool(ServeFn serve, size_t max_active, size_t max_idle)
    : serve_(std::move(serve)), max_active_(max_active), max_idle_(max_idle) {
  assert(max_active_ > 0);
}

ConnectionPool::~ConnectionPool() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  done_cv_.wait(lock, [this] { return threads_ == 0; });
}

bool ConnectionPool::wait_for_free_slot(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return done_cv_.wait_for(lock, timeout, [this] { return active_ < max_active_; });
}

uint64_t ConnectionPool::finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

void ConnectionPool::wait_for_finished_beyond(uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  done_cv_.wait_for(lock, timeout, [&] { return finished_ > seen; });
}

Status ConnectionPool::submit(platform::Socket sock) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++active_;
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(sock));
      work_cv_.notify_one();
      return Status();
    }
    ++threads_;
  }
  try {
    std::thread([this, s = std::move(sock)]() mutable { worker(std::move(s)); }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> lock(mu_);
    --active_;
    --threads_;
    done_cv_.notify_all();
    return Status::unavailable(e.what());
  }
  return Status();
}

size_t ConnectionPool::active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

size_t ConnectionPool::idle_threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_;
}

void ConnectionPool::worker(platform::Socket first) {
  platform::Socket sock = std::move(first);
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    lock.unlock();
    serve_(std::move(sock));
    lock.lock();
    --active_;
    ++finished_;
    done_cv_.notify_all();
    if (idle_ >= max_idle_ || stopping_) break;
    ++idle_;
    work_cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty()) break;  // stopping
    sock = std::move(queue_.front());
    queue_.pop_front();
  }
  // The last touch of the pool: once threads_ is 0 the destructor may run.
  --threads_;
  done_cv_.notify_all();
}

}  // namespace tavrin::http

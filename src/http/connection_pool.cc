// Connection threads and the bound on connections served at once.
#include "http/connection_pool.h"

#include <cassert>
#include <system_error>
#include <thread>

namespace tavrin::http {

ConnectionPool::ConnectionPool(AcceptFn accept, ServeFn serve, ReportFn report, Limits limits)
    : accept_(std::move(accept)), serve_(std::move(serve)), report_(std::move(report)), limits_(limits) {
  assert(limits_.max_active > 0);
}

ConnectionPool::~ConnectionPool() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  done_cv_.notify_all();
  done_cv_.wait(lock, [this] { return threads_ == 0; });
}

Status ConnectionPool::start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++threads_;
    ++waiting_;
  }
  return start_thread();
}

// Requires: the caller counted the new thread in threads_ and waiting_
// (before it runs, so that no other thread starts one for the same place);
// the counts are taken back when it cannot be started.
Status ConnectionPool::start_thread() {
  try {
    std::thread([this] { worker(); }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> lock(mu_);
    --threads_;
    --waiting_;
    done_cv_.notify_all();
    return Status::unavailable(e.what());
  }
  return Status();
}

uint64_t ConnectionPool::finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

size_t ConnectionPool::active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

size_t ConnectionPool::idle_threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

void ConnectionPool::worker() {
  std::unique_lock<std::mutex> lock(mu_);
  // Counted in waiting_ by whoever started it, and again each time it
  // goes back to accept.
  while (true) {
    // Read before the accept: a connection that ends between a failed
    // accept and the wait below still cuts the wait short.
    const uint64_t seen = finished_;
    lock.unlock();
    Result<platform::Socket> sock = accept_();
    lock.lock();
    if (!sock.ok()) {
      if (stopping_) break;
      lock.unlock();
      report_(Failure::kAccept, sock.status());
      lock.lock();
      // Trying again at once would fail again at once (out of descriptors
      // until a connection ends), so wait for that, briefly.
      done_cv_.wait_for(lock, limits_.accept_retry, [&] { return finished_ > seen || stopping_; });
      if (stopping_) break;
      continue;
    }
    --waiting_;
    ++active_;
    const bool another = waiting_ == 0 && threads_ < limits_.max_active && !stopping_;
    if (another) {
      ++threads_;
      ++waiting_;
    }
    lock.unlock();
    if (another) {
      Status started = start_thread();
      if (!started.ok()) report_(Failure::kThread, started);
    }
    serve_(std::move(*sock));
    lock.lock();
    --active_;
    ++finished_;
    done_cv_.notify_all();
    if (stopping_ || (waiting_ > 0 && waiting_ >= limits_.max_idle)) {
      --threads_;
      done_cv_.notify_all();
      return;  // the last touch of the pool: once threads_ is 0 it may go
    }
    ++waiting_;
  }
  // Left from accept, while still counted there.
  --waiting_;
  --threads_;
  done_cv_.notify_all();
}

}  // namespace tavrin::http

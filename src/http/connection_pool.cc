// Connection threads.
#include "http/connection_pool.h"

#include <system_error>
#include <thread>

namespace tavrin::http {

Status ConnectionPool::submit(platform::Socket sock) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(sock));
      cv_.notify_one();
      return Status();
    }
  }
  try {
    std::thread([this, s = std::move(sock)]() mutable { worker(std::move(s)); }).detach();
  } catch (const std::system_error& e) {
    return Status::unavailable(e.what());
  }
  return Status();
}

void ConnectionPool::worker(platform::Socket first) {
  platform::Socket sock = std::move(first);
  while (true) {
    serve_(std::move(sock));
    std::unique_lock<std::mutex> lock(mu_);
    if (idle_ >= max_idle_) return;
    ++idle_;
    cv_.wait(lock, [this] { return !queue_.empty(); });
    --idle_;
    sock = std::move(queue_.front());
    queue_.pop_front();
  }
}

}  // namespace tavrin::http

// The shared state behind CancelToken: an atomic flag for cheap checks and
// a condition variable for pauses that must end as soon as it is set.
#include "platform/cancel.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/long_wait.h"

namespace tavrin::platform {

struct CancelToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable cv;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->cancelled.store(true, std::memory_order_release);
  }
  state_->cv.notify_all();
}

bool CancelToken::cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

bool CancelToken::wait_for(std::chrono::milliseconds duration) const {
  LongWait pause;
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, duration, [&] { return state_->cancelled.load(std::memory_order_acquire); });
}

}  // namespace tavrin::platform

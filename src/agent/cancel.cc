// The shared cancellation flag and its wakers.
#include "agent/cancel.h"

namespace tavrin::agent {

// Of several calls only the first gets past the exchange; a repeat reads true and returns. Wakers
// run with the mutex held, so one that subscribes to this token would deadlock.
void CancelToken::cancel() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->flag.exchange(true, std::memory_order_acq_rel)) return;
  for (auto& [id, wake] : state_->wakers) wake();
}

CancelToken::Subscription CancelToken::subscribe(std::function<void()> wake) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Tested under the lock cancel() takes: a cancel is either seen here or finds the waker listed.
  if (cancelled()) {
    wake();
    return Subscription();
  }
  size_t id = state_->next_id++;
  state_->wakers.emplace_back(id, std::move(wake));
  return Subscription(state_, id);
}

CancelToken::Subscription& CancelToken::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // The old waker goes first; once state_ is overwritten nothing could unregister it.
    release();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

void CancelToken::Subscription::release() {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& w = state_->wakers;
  for (auto it = w.begin(); it != w.end(); ++it) {
    if (it->first == id_) {
      w.erase(it);
      break;
    }
  }
  state_.reset();
}

}  // namespace tavrin::agent

// CancelToken: the cancellation flag one background task shares with
// whoever may stop it (cancel_ai_task, the task's own waits, the progress
// callback of an outbound call).
//
// Copies share one flag. Cancelling is idempotent, safe from any thread at
// any time (also after the task ended), and wakes every subscriber once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrin::agent {

class CancelToken {
  struct Shared {
    std::atomic<bool> flag{false};
    std::mutex mu;
    size_t next_id = 1;
    std::vector<std::pair<size_t, std::function<void()>>> wakers;
  };

 public:
  CancelToken() : state_(std::make_shared<Shared>()) {}

  void cancel() const;
  bool cancelled() const { return state_->flag.load(std::memory_order_acquire); }

  // Keeps a waker registered while it lives. Move-only; safe when moved from.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    Subscription& operator=(Subscription&& o) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { release(); }

   private:
    friend class CancelToken;
    Subscription(std::shared_ptr<Shared> s, size_t id) : state_(std::move(s)), id_(id) {}
    void release();
    std::shared_ptr<Shared> state_;
    size_t id_ = 0;
  };

  // Calls `wake` once when the token is cancelled (at once, on this thread,
  // when it already is) while the subscription lives. `wake` runs on the
  // cancelling thread, under the token's lock: it must only notify.
  [[nodiscard]] Subscription subscribe(std::function<void()> wake) const;

 private:
  std::shared_ptr<Shared> state_;
};

}  // namespace tavrin::agent

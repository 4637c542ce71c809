// Cancellation of work that waits on the outside world (outbound HTTP,
// retry pauses): one side cancels, the waiting side notices at its next
// check or wakes from its pause at once.
#pragma once

#include <chrono>
#include <memory>

namespace tavrin::platform {

// A shared flag with a wake-up. Copies share one state, so the task that
// owns a token hands copies to the calls it starts and cancels them all at
// once. Thread safe; cancellation is permanent.
class CancelToken {
 public:
  CancelToken();  // a fresh token, not cancelled

  void cancel() const;
  bool cancelled() const;
  // Waits up to `duration`; true when the token is (or becomes) cancelled,
  // false when the time ran out first.
  bool wait_for(std::chrono::milliseconds duration) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::platform

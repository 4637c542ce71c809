// The budget's accounting.
#include "http/body_budget.h"

namespace tavrin::http {

// Keeps one sum of the reservations above the ordinary size; smaller ones count as zero. Shrinking
// always succeeds, while growth must fit beside the others.
bool BodyBudget::try_replace(uint64_t held, uint64_t bytes) {
  const uint64_t was = counted(held);
  const uint64_t now = counted(bytes);
  if (now <= was) {
    if (now < was) replace_anyway(held, bytes);
    return true;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The sum already includes `was`, so `held` must be the amount granted before, or the
  // subtraction wraps.
  const uint64_t others = large_reserved_ - was;
  // With a total of 100 and others at 60, 50 is refused; with others at 0, even 150 is granted.
  if (others != 0 && others + now > limits_.total_bytes) return false;
  large_reserved_ = others + now;
  return true;
}

void BodyBudget::replace_anyway(uint64_t held, uint64_t bytes) {
  const uint64_t was = counted(held);
  const uint64_t now = counted(bytes);
  if (was == now) return;
  std::lock_guard<std::mutex> lock(mu_);
  large_reserved_ = large_reserved_ - was + now;
}

bool BodyBudget::release(uint64_t bytes) {
  if (counted(bytes) == 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  large_reserved_ -= bytes;
  return true;
}

uint64_t BodyBudget::large_reserved() const {
  std::lock_guard<std::mutex> lock(mu_);
  return large_reserved_;
}

}  // namespace tavrin::http

// The body budget's accounting.
#include "http/body_budget.h"

namespace tavrin::http {

bool BodyBudget::try_reserve(uint64_t bytes) {
  if (bytes <= limits_.ordinary_bytes) return true;
  std::lock_guard<std::mutex> lock(mu_);
  if (large_reserved_ != 0 && large_reserved_ + bytes > limits_.total_bytes) return false;
  large_reserved_ += bytes;
  return true;
}

bool BodyBudget::release(uint64_t bytes) {
  if (bytes <= limits_.ordinary_bytes) return false;
  std::lock_guard<std::mutex> lock(mu_);
  large_reserved_ -= bytes;
  return true;
}

uint64_t BodyBudget::large_reserved() const {
  std::lock_guard<std::mutex> lock(mu_);
  return large_reserved_;
}

}  // namespace tavrin::http

// The budget's accounting.
#include "http/memory_budget.h"

#include <algorithm>

namespace tavrin::http {

// Keeps one sum under a mutex; callers pass in what they hold, which must already be counted in
// it, or the subtraction wraps.
bool MemoryBudget::try_replace(uint64_t held, uint64_t bytes, uint64_t ceiling) {
  if (bytes <= held) {
    replace_anyway(held, bytes);
    return true;
  }
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t others = reserved_ - held;
  // Subtracting keeps others + bytes from overflowing: with limit 100, others 80 and bytes 30, 80
  // > 70 refuses.
  if (others != 0 && (bytes > std::min(ceiling, total_) || others > std::min(ceiling, total_) - bytes)) return false;
  reserved_ = others + bytes;
  return true;
}

void MemoryBudget::replace_anyway(uint64_t held, uint64_t bytes) {
  if (held == bytes) return;
  std::lock_guard<std::mutex> lock(mu_);
  reserved_ = reserved_ - held + bytes;
}

uint64_t MemoryBudget::reserved() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reserved_;
}

}  // namespace tavrin::http

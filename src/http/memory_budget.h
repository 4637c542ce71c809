// The one memory budget that requests in flight share: the bytes of those
// still arriving, what answering those that have arrived takes (their
// bytes, the parsed body, the command's work on it), and the replies their
// clients have not taken yet (http/connection_loop.h says who reserves
// what, and when).
//
// A reservation is granted while the others leave room for it under the
// ceiling its caller names (at most the total), or when no other holds any
// (so nothing is refused for its size alone); otherwise its caller waits
// and asks again, and in the end refuses it. What is small enough not to
// matter is never reserved: the caller decides (its ordinary sizes).
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace tavrin::http {

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t total_bytes) : total_(total_bytes) {}

  uint64_t total_bytes() const { return total_; }
  // Turns a reservation of `held` bytes granted before into one of `bytes`
  // (larger or smaller) when, by the rule above, the others leave room for
  // it under `ceiling`: true when it did, false (keeping `held`) when not.
  bool try_replace(uint64_t held, uint64_t bytes, uint64_t ceiling);
  // The same whether or not they fit: for bytes that exist already, so
  // that what asks after them waits for them.
  void replace_anyway(uint64_t held, uint64_t bytes);
  // What all reservations hold now.
  uint64_t reserved() const;

 private:
  const uint64_t total_;
  mutable std::mutex mu_;
  uint64_t reserved_ = 0;  // guarded by mu_
};

}  // namespace tavrin::http

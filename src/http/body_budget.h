// A memory budget for request bodies; the server has two: one for the
// bytes of requests being received, one for bodies parsed at once.
//
// Before a request's bytes are read it reserves the most they can take;
// before a body is parsed, the most its parsed value can take
// (RequestBuffer::parsed_body_bound). Both are given back once its command
// has answered. Reservations of at most `ordinary_bytes` are always
// granted: there is at most one per open connection (of parsed bodies, one
// per worker), so they stay small together, and no ordinary request ever
// waits on a large one. A larger reservation is granted while the larger
// ones granted before leave room for it within `total_bytes`, or when no
// other larger one holds any (so no body is refused for its size alone);
// otherwise its caller waits and asks again, and in the end refuses it.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace tavrin::http {

class BodyBudget {
 public:
  struct Limits {
    uint64_t total_bytes = 0;
    uint64_t ordinary_bytes = 0;
  };

  explicit BodyBudget(Limits limits) : limits_(limits) {}

  // Reserves `bytes` and answers true, or reserves nothing and answers false.
  bool try_reserve(uint64_t bytes);
  // Gives back what try_reserve(bytes) granted; true when that made room.
  bool release(uint64_t bytes);
  // What the bodies larger than ordinary hold now.
  uint64_t large_reserved() const;

 private:
  const Limits limits_;
  mutable std::mutex mu_;
  uint64_t large_reserved_ = 0;  // guarded by mu_
};

}  // namespace tavrin::http

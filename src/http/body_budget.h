// A memory budget; the server has three: one for the bytes of requests
// being received, one for request bodies parsed at once, one for the bytes
// of replies their clients have not taken yet.
//
// Before a request's bytes are read it reserves the most they can take;
// before a body is parsed, the most its parsed value can take
// (RequestBuffer::parsed_body_bound); before a reply is written, its bytes.
// Each is given back once its command has answered (a reply's once it has
// been taken or its connection closed). Reservations of at most
// `ordinary_bytes` are always granted: there is at most one per open
// connection (of parsed bodies, one per worker), so they stay small
// together, and nothing ordinary ever waits on a large one. A larger
// reservation is granted while the larger ones granted before leave room
// for it within `total_bytes`, or when no other larger one holds any (so
// nothing is refused for its size alone); otherwise its caller waits and
// asks again, and in the end refuses it.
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
  bool try_reserve(uint64_t bytes) { return try_replace(0, bytes); }
  // Turns a reservation of `held` bytes granted before into one of `bytes`,
  // by the rule above with the others' reservations only: true when it did,
  // false (keeping `held`) when `bytes` do not fit.
  bool try_replace(uint64_t held, uint64_t bytes);
  // The same whether or not they fit: for bytes that exist already, so
  // that what asks after them waits for them.
  void replace_anyway(uint64_t held, uint64_t bytes);
  // Gives back what try_reserve(bytes) granted; true when that made room.
  bool release(uint64_t bytes);
  // What the reservations larger than ordinary hold now.
  uint64_t large_reserved() const;

 private:
  // What a reservation of `bytes` counts for.
  uint64_t counted(uint64_t bytes) const { return bytes <= limits_.ordinary_bytes ? 0 : bytes; }

  const Limits limits_;
  mutable std::mutex mu_;
  uint64_t large_reserved_ = 0;  // guarded by mu_
};

}  // namespace tavrin::http

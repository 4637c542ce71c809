// Helpers shared inside the peer half of sync.
#pragma once

#include <chrono>
#include <mutex>

#include "db/handle.h"

namespace tavrin::sync {

// A peer that accepts the connection but stays silent, or stops sending,
// must not hold a run (and its connection thread) for ever.
inline constexpr std::chrono::milliseconds kPeerConnectTimeout{10'000};
inline constexpr std::chrono::seconds kPeerIdleTimeout{60};

// Runs `fn` on the shared connection with the connection lock held for
// that call only (never across a peer call).
template <class Fn>
auto locked(db::DatabaseHandle& handle, Fn&& fn) {
  std::lock_guard lock(handle.connection_mutex());
  return fn(handle.connection());
}

}  // namespace tavrin::sync

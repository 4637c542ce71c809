// Helpers shared inside the sync area.
#pragma once

#include <chrono>
#include <mutex>
#include <string_view>

#include "db/handle.h"

namespace tavrin::db::sync {

// A peer that accepts the connection but stays silent, or stops sending,
// must not hold a run (and its connection thread) for ever.
inline constexpr std::chrono::milliseconds kPeerConnectTimeout{10'000};
inline constexpr std::chrono::seconds kPeerIdleTimeout{60};

// The change id of a dependency row an export adds in front of a change:
// "snapshot:<table>:<id>". Such rows are no change of the log.
inline constexpr std::string_view kSnapshotPrefix = "snapshot:";

// Runs `fn` on the shared connection with the connection lock held for
// that call only (never across a peer call).
template <class Fn>
auto locked(DatabaseHandle& handle, Fn&& fn) {
  std::lock_guard lock(handle.connection_mutex());
  return fn(handle.connection());
}

}  // namespace tavrin::db::sync

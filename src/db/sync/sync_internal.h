// Helpers shared inside the sync area.
#pragma once

#include <mutex>

#include "db/handle.h"

namespace tavrin::db::sync {

// Runs `fn` on the shared connection with the connection lock held for
// that call only (never across a peer call).
template <class Fn>
auto locked(DatabaseHandle& handle, Fn&& fn) {
  std::lock_guard lock(handle.connection_mutex());
  return fn(handle.connection());
}

}  // namespace tavrin::db::sync

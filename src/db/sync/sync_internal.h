// Helpers shared inside the sync area.
#pragma once

#include <string_view>

namespace tavrin::db::sync {

// The change id of a dependency row an export adds in front of a change:
// "snapshot:<table>:<id>". Such rows are no change of the log.
inline constexpr std::string_view kSnapshotPrefix = "snapshot:";

}  // namespace tavrin::db::sync

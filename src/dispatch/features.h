// Feature groups that start-up can switch off, and which commands they hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace tavrin::dispatch {

// Declaration order is the sort order of the disabled list.
enum class FeatureGroup { kAi, kSync, kImport };

std::string_view feature_name(FeatureGroup g);
// Trims Unicode white space and lower-cases ASCII; unknown names fail with
// "Unknown feature '<name>'. Expected one of: ai, sync, import".
Result<FeatureGroup> parse_disabled_feature(std::string_view text);
std::optional<FeatureGroup> feature_group_of(std::string_view command);

// Whether a successful command of this name may have changed data, so the
// query-result cache must be cleared.
bool is_cache_invalidating_command(std::string_view command);

}  // namespace tavrin::dispatch

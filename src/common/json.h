// The JSON value type. Headers include this (forward declarations only);
// the full nlohmann header comes from the precompiled header.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tavrin {
using json = nlohmann::json;
}  // namespace tavrin

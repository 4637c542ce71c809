// What the writer and the readers of query tree JSON share: the names of
// the enumerations tree.h does not name itself. Included only by
// tree_json*.cc.
#pragma once

#include <array>
#include <string_view>

namespace tavrin::query::internal {

// A ref's "type": by RefKind.
inline constexpr std::array<std::string_view, 2> kRefNames = {"page", "block"};
// A page node's "type": by PageRefKind.
inline constexpr std::array<std::string_view, 3> kPageRefNames = {"title", "id", "is_journal"};

}  // namespace tavrin::query::internal

// What the parts of the query planner share: the helpers both the node
// conditions (planner.cc) and the statement assembly (planner_statement.cc)
// read. Included only by planner*.cc.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tavrin::query_exec::internal {

// The built-in block columns a field or date range may name, spliced as
// these constants, never as the tree's text.
inline std::optional<std::string_view> builtin_column(std::string_view name) {
  for (std::string_view c : {"heading", "created_at", "updated_at"}) {
    if (name == c) return c;
  }
  return std::nullopt;
}

// The characters of UTF-8 text: its bytes less the continuation bytes.
inline size_t code_points(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace tavrin::query_exec::internal

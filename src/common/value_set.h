// A fixed list of texts that an argument takes, declared once beside the
// check that holds input to it: the check asks the set, and the generated
// reference prints it under its name, so the two cannot drift apart.
//
//   constexpr std::string_view kModeNames[] = {"outline", "prose", "mindmap"};
//   constexpr jsonr::ValueSet kEditorModes{"editor mode", kModeNames};
//   if (!kEditorModes.contains(mode)) return ...;
//
// A set whose texts are only the ones clients write by convention (any
// other text is taken as well) says so in `otherwise`.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tavrin::jsonr {

struct ValueSet {
  // What one value names ("field type"): the set's heading in the
  // reference, unique among the sets.
  std::string_view what;
  std::span<const std::string_view> values;
  // Empty for a closed set (another text is refused); else what becomes of
  // another text ("stored as given").
  std::string_view otherwise = {};

  constexpr bool contains(std::string_view v) const {
    for (std::string_view n : values) {
      if (n == v) return true;
    }
    return false;
  }
  constexpr bool empty() const { return values.empty(); }
  constexpr size_t size() const { return values.size(); }
  constexpr auto begin() const { return values.begin(); }
  constexpr auto end() const { return values.end(); }
  constexpr std::string_view operator[](size_t i) const { return values[i]; }
};

}  // namespace tavrin::jsonr

// Writing JSON text straight from C++ values, byte for byte as the JSON
// value writer dumps them (compact, strings with quotes, backslashes and
// control characters escaped, other bytes as they are; text that is not
// valid UTF-8 gets U+FFFD for each bad sequence). Large replies are written
// this way without building JSON values first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tavrin::jsontext {

void append(std::string& out, std::string_view s);
inline void append(std::string& out, const std::string& s) {
  append(out, std::string_view(s));
}
inline void append(std::string& out, const char* s) {
  append(out, std::string_view(s));
}
void append(std::string& out, bool b);
void append(std::string& out, int32_t v);
void append(std::string& out, int64_t v);
void append(std::string& out, uint32_t v);
void append(std::string& out, uint64_t v);
// As the value writer prints a double: shortest round trip, "1.0" for
// whole numbers, null for NaN and infinities.
void append(std::string& out, double d);
void append(std::string& out, const json& value);
// The value as compact text with sorted keys, as values are stored and
// replied; text that is not valid UTF-8 gets U+FFFD rather than failing.
std::string compact(const json& value);
void append(std::string& out, const std::vector<std::string>& list);
// Keys in map order (the value writer's sorted order).
void append(std::string& out, const std::map<std::string, std::string>& map);
void append_null(std::string& out);

// True when `text` is one JSON value in exactly the text compact() writes for
// it, so that stored text may go into a reply as it stands. Sound, not
// complete: forms it does not vouch for (any number with a fraction or an
// exponent, escaped keys, nesting past 64) answer false, and the caller
// parses and writes the value again.
bool is_compact(std::string_view text);

template <typename T>
void append(std::string& out, const std::optional<T>& v) {
  if (v) {
    append(out, *v);
  } else {
    append_null(out);
  }
}

// `"key":` for an object member.
void append_key(std::string& out, std::string_view key);

// One member of an object written from texts: `key_text` as it stands (such
// as `,"id":`), then the value as a JSON string, none as null, or, when
// `raw`, the value as JSON text that is already compact.
struct MemberText {
  std::string_view key_text;
  std::optional<std::string_view> value;
  bool raw = false;
};
// Appends the members in order, as append() writes each. When no text needs
// an escape (ids, names and times usually) all go in with one append: rows
// written straight from a statement spend more on appends than on bytes.
void append_members(std::string& out, std::span<const MemberText> members);

}  // namespace tavrin::jsontext

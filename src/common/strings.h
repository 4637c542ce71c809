// Small text helpers shared by every area.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Trims ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view trim_ascii(std::string_view s);
// Trims Unicode white space (White_Space property), for user-facing names.
std::string trim_unicode(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);
bool is_valid_utf8(std::string_view s);
// The length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes
// there are not one (i < s.size()).
size_t utf8_sequence_length(std::string_view s, size_t i);
// Escapes control characters so client text stays on one log line.
std::string escape_control_chars(std::string_view s);
// Escapes `\`, `%` and `_` for a LIKE pattern used with ESCAPE '\'.
std::string escape_like(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);

}  // namespace tavrin

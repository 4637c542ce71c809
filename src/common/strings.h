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
// The byte length of the Unicode white space that `s` starts with.
size_t unicode_space_prefix(std::string_view s);
std::string to_lower_ascii(std::string_view s);
// Lower-cases every letter by the Unicode rules (full case mapping, final
// sigma included), not by any locale's.
std::string to_lower_unicode(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);
bool is_valid_utf8(std::string_view s);
// The code points of UTF-8 text, each invalid sequence read as one U+FFFD
// (the same replacement as utf8_lossy).
std::u32string decode_utf8_lossy(std::string_view s);
// Appends one code point as UTF-8 (surrogates and values past U+10FFFF as
// U+FFFD).
void append_utf8(std::string& out, char32_t cp);
// Length in Unicode scalar values (an invalid byte counts as one).
size_t utf8_length(std::string_view s);
// The first `n` scalar values of `s` (all of it when shorter), for names
// cut to a number of characters rather than bytes.
std::string_view utf8_prefix(std::string_view s, size_t n);
// Escapes control characters so client text stays on one log line.
std::string escape_control_chars(std::string_view s);
// Escapes `\`, `%` and `_` for a LIKE pattern used with ESCAPE '\'.
std::string escape_like(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
// Every occurrence of `from` (found left to right, without overlap)
// replaced by `to`; an empty `from` matches nothing.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Shortest texts that read back as the same double ("NaN", "inf", "-inf"
// for the non-finite values).
// Debug form: at least one fractional digit, exponent form from 1e16 up and
// below 1e-4: "3.0", "2.5", "0.0001", "1e16", "1.5e-5".
std::string format_double_debug(double d);
// Plain form: never an exponent, whole numbers without a fraction: "3",
// "2.5", "0.0000001", "100000000000000000000".
std::string format_double_plain(double d);

}  // namespace tavrin

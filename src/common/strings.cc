// Text helpers.
#include "common/strings.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tavrin {

namespace {

// Trims, lowercases, compares, splits, escapes and re-encodes byte strings, and turns doubles into
// decimal text. The code-point work rests on one strict decoder, utf8_seq, whose zero return marks
// bad input; its callers then stop, step over the byte, or put U+FFFD in its place. Doubles pass
// through stages: non-finite values are answered first, then sign and zero, and only then are the
// shortest digits extracted and laid out. Nothing is kept between calls, and functions returning a
// string_view point into the caller's bytes.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t utf8_seq(std::string_view s, size_t i, char32_t& cp) {
  // The first byte is read unchecked, so callers must ensure i < s.size(). On a zero return cp may
  // be untouched or half built and must not be used.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The length is known to fit, but the value may still be illegal: C0 AF decodes to 0x2F, below
  // the two-byte minimum 0x80, so this overlong form is refused, as are surrogates and values past
  // U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // The range ends at U+200A, so the zero width space U+200B counts as text and survives
    // trimming.
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trim_ascii(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && is_ascii_space(s[a])) ++a;
  while (b > a && is_ascii_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::string trim_unicode(std::string_view s) {
  // Walk code points; keep the span between the first and last non-space.
  size_t first = std::string_view::npos, last_end = 0, i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = utf8_seq(s, i, cp);
    if (n == 0) {
      // A bad byte is stepped over singly and treated as U+FFFD, which is not a space, so trimming
      // never removes malformed bytes at either end.
      n = 1;
      cp = 0xFFFD;
    }
    if (!is_unicode_space(cp)) {
      if (first == std::string_view::npos) first = i;
      last_end = i + n;
    }
    i += n;
  }
  if (first == std::string_view::npos) return std::string();
  return std::string(s.substr(first, last_end - first));
}

// Returns a count of bytes, not code points: one U+3000 before a letter gives 3. Malformed input
// ends the prefix.
size_t unicode_space_prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = utf8_seq(s, i, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    i += n;
  }
  return i;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so they never fall within A-Z and
    // pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_lower_unicode(std::string_view s) {
  std::string out;
  // The root locale keeps the result independent of the machine's language settings, such as
  // Turkish rules for I. The byte length may change, and ICU turns malformed input into U+FFFD.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A run of ASCII is valid as it is and copied at once: request heads and
  // most texts are nothing else.
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  out.append(s.data(), i);
  while (i < s.size()) {
    char32_t cp;
    size_t n = utf8_seq(s, i, cp);
    if (n == 0) {
      // One replacement stands for the bad byte and the continuation bytes after it: E2 82 41
      // becomes U+FFFD followed by "A".
      out += "\xEF\xBF\xBD";
      // Skip the maximal invalid prefix: one lead byte plus its continuations.
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        char32_t dummy;
        if (utf8_seq(s, i, dummy) != 0) break;
        ++i;
      }
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::u32string decode_utf8_lossy(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = utf8_seq(s, i, cp);
    if (n == 0) {
      // Groups bad bytes as utf8_lossy does, so both give the same sequence of code points for the
      // same input.
      out.push_back(0xFFFD);
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        char32_t dummy;
        if (utf8_seq(s, i, dummy) != 0) break;
        ++i;
      }
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  // Must come before the length is chosen, so that the substitute U+FFFD takes the three-byte
  // branch.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  }
  // The final six bits are written here for every multi-byte length: U+00E9 gets C3 from the
  // two-byte branch and A9 from this line.
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = utf8_seq(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t utf8_length(std::string_view s) {
  size_t count = 0, i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = utf8_seq(s, i, cp);
    // Each undecodable byte counts as one, so E2 82 41 has length 3 here, although
    // decode_utf8_lossy yields two code points for it.
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

// Takes n units as utf8_length counts them, so a valid sequence is never cut in half; a shorter
// text comes back whole.
std::string_view utf8_prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    char32_t cp;
    size_t len = utf8_seq(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

std::string escape_control_chars(std::string_view s) {
  std::string out;
  // One byte to spare: a log line ends with a newline added after this.
  out.reserve(s.size() + 1);
  size_t run = 0;  // start of the pending run of bytes kept as they are
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept, which leaves UTF-8 sequences intact.
    if (u >= 0x20 && u != 0x7F) continue;
    out.append(s, run, i - run);
    run = i + 1;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\u{{{:x}}}", u);
    }
  }
  out.append(s, run, s.size() - run);
  return out;
}

std::string escape_like(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  for (char c : s) {
    // The backslash is escaped too, or one in the input would change the meaning of the character
    // after it. SQLite's LIKE has no default escape character, so the query must name it with
    // ESCAPE '\'.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Empty fields are kept: "a,,b" gives three parts, a trailing separator adds an empty last part,
// and empty input gives one empty string.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      break;
    }
    parts.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
  return parts;
}

namespace {

// The shortest round-trip digits of a finite positive double and the
// decimal exponent of its first digit: d = 0.DIGITS * 10^point.
struct ShortestDigits {
  std::string digits;
  int point = 0;
};

ShortestDigits shortest_digits(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  ShortestDigits out;
  // For 123.45 the text is 1.2345e+02: the digits become 12345 and point becomes 3. A single digit
  // such as 5e+00 has no decimal point to skip, hence the test on e.
  out.digits.assign(1, sci[0]);
  if (e > 1) out.digits += sci.substr(2, e - 2);
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars accepts a minus sign but not a plus, so the plus has to go first.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  out.point = exp10 + 1;
  return out;
}

// Writes DIGITS with the decimal point `point` places from their start,
// padding with zeros; `min_fraction` adds ".0" to whole numbers.
void append_plain(const ShortestDigits& sd, bool min_fraction, std::string& out) {
  const int length = static_cast<int>(sd.digits.size());
  // The three cases by example: digits 123 with point -2 give 0.00123; digits 15 with point 4 give
  // 1500, or 1500.0 with min_fraction; digits 12345 with point 3 give 123.45.
  if (sd.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-sd.point), '0');
    out += sd.digits;
  } else if (sd.point >= length) {
    out += sd.digits;
    out.append(static_cast<size_t>(sd.point - length), '0');
    if (min_fraction) out += ".0";
  } else {
    out.append(sd.digits, 0, static_cast<size_t>(sd.point));
    out += '.';
    out.append(sd.digits, static_cast<size_t>(sd.point), std::string::npos);
  }
}

// Leaves out untouched when it returns false, so callers can go on appending to it.
bool non_finite_text(double d, std::string& out) {
  if (std::isnan(d)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(d)) {
    out = d > 0 ? "inf" : "-inf";
    return true;
  }
  return false;
}

}  // namespace

std::string format_double_debug(double d) {
  std::string out;
  if (non_finite_text(d, out)) return out;
  // signbit also sees negative zero, which a comparison with 0 would miss; it prints as -0.0.
  if (std::signbit(d)) {
    out += '-';
    d = -d;
  }
  // Zero lies below the 1e-4 bound and would otherwise take the exponent form.
  if (d == 0) return out + "0.0";
  ShortestDigits sd = shortest_digits(d);
  if (d >= 1e-4 && d < 1e16) {
    append_plain(sd, true, out);
    return out;
  }
  out += sd.digits[0];
  if (sd.digits.size() > 1) {
    out += '.';
    out.append(sd.digits, 1, std::string::npos);
  }
  out += 'e';
  // point counts from before the first digit, while the exponent form has one digit ahead of the
  // decimal point, hence the minus one: 1e16 has point 17 and prints as 1e16.
  out += std::to_string(sd.point - 1);
  return out;
}

std::string format_double_plain(double d) {
  std::string out;
  if (non_finite_text(d, out)) return out;
  if (std::signbit(d)) {
    out += '-';
    d = -d;
  }
  if (d == 0) return out + "0";
  // No exponent is ever used, so very large or small values produce long runs of zeros.
  append_plain(shortest_digits(d), false, out);
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern matches everywhere without moving start forward, so the loop below would
  // never end.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t p = s.find(from); p != std::string_view::npos; p = s.find(from, start)) {
    out.append(s, start, p - start);
    out.append(to);
    // The search resumes after the match in the source, so inserted text is not searched again:
    // replacing "aa" with "b" in "aaa" gives "ba".
    start = p + from.size();
  }
  out.append(s, start);
  return out;
}

}  // namespace tavrin

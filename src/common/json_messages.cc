// The reader's error texts and the descriptions of found values they quote.
#include "common/json_messages.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/strings.h"

namespace tavrin::jsonr {
namespace {

// Decodes the code point at s[i] for describe_string; invalid bytes come back
// one at a time as themselves (len 1, valid = false).
uint32_t next_code_point(std::string_view s, size_t& i, bool& valid) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The high bits of the lead byte give the sequence length: 0xC3 gives 2, while a continuation
  // byte such as 0x80, or 0xF8 and above, gives 0.
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // The length test comes first so that substr covers all n bytes; a sequence cut off by the end
  // of the text counts as invalid.
  if (n > 1 && i + n <= s.size() && is_valid_utf8(s.substr(i, n))) {
    // The mask keeps the payload bits of the lead byte (0x1F for n = 2); each later byte adds six.
    // C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    i += n;
    valid = true;
    return cp;
  }
  // ASCII and undecodable bytes both end here. Advancing by exactly one byte keeps the caller's
  // loop moving and lets the next byte be judged afresh.
  ++i;
  valid = n == 1;
  return c;
}

// The layout of the shortest round-trip digits used for floats in messages:
// plain decimals with ".0" for whole numbers below 1e16, down to 1e-5, and
// exponent form ("1e16", "1.5e-7") outside that range.
std::string format_float(double d) {
  // NaN and infinities leave early because their to_chars text has no exponent for the parsing
  // below to find.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string out;
  // signbit also catches negative zero, which `d < 0` would miss, so it prints as "-0.0".
  if (std::signbit(d)) {
    out += '-';
    d = -d;
  }
  if (d == 0) return out + "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  // With more than one digit, sci[1] is the decimal point and is skipped: "1.5e-07" gives the
  // digits "15".
  if (e > 1) digits += sci.substr(2, e - 2);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars rejects a leading plus, so "+16" would otherwise leave exp10 at 0.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= d < 10^kk
  const int k = kk - length;
  // Here k is the number of zeros to append: 1500 has digits "15", kk = 4 and k = 2, giving
  // "1500.0". 1e16 has kk = 17 and falls through to exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk = 2.
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00015 has kk = -3, so three zeros precede "15"; 1e-6 has kk = -5 and takes the exponent
    // form.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // to_string writes neither a plus sign nor padding, so "e-07" becomes "e-7".
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}
std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}
std::string invalid_type(std::string_view found, std::string_view expected) {
  // `found` arrives already worded, usually by a describe_ function, so no quotes are added here.
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, ", text);
  switch (names.size()) {
    case 0: return out + "there are no variants";
    case 1: return out + fmt::format("expected `{}`", names[0]);
    case 2: return out + fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default:
      out += "expected one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
  }
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    bool valid = false;
    uint32_t cp = next_code_point(s, i, valid);
    if (!valid) {
      // Only the one byte is copied, since next_code_point advanced by one.
      out += s[start];  // not UTF-8: passed through as the byte it is
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out += s.substr(start, i - start);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_float(double d) {
  return fmt::format("floating point `{}`", format_float(d));
}

std::string describe_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    // Signed and unsigned integers are read separately, since a value above 2^63-1 would not fit
    // int64_t.
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case json::value_t::number_float: return describe_float(value.get<double>());
    case json::value_t::string: return describe_string(value.get_ref<const std::string&>());
    // Containers are named by kind alone, so their contents never lengthen the message.
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
  }
  return "null";
}

}  // namespace tavrin::jsonr

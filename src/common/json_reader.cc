// The streaming JSON record reader: a byte cursor over the text with typed
// reads, the reading of records as their shapes declare them, and the
// iterative value builder and skipper. Its grammar, messages and error
// positions are part of the interface: clients match on these texts and
// stored records were written to this grammar, so none of them may drift.
//
// Error positions. A syntax error is placed either at the cursor ("here":
// the bytes consumed so far) or one byte past it ("peek": the byte that was
// looked at, capped at the end of the text). Errors raised by a record or
// list reader itself (missing field, duplicate field, invalid length, custom
// errors of member readers) have no position of their own; they take the
// cursor after the enclosing object or array has tried to close (white space
// skipped, the closing bracket consumed when it is next). fail_offset_ holds
// the position once an error has one.
#include "common/json_reader.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/strings.h"

namespace tavrin::jsonr {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kNestingTooDeep = "JSON nesting too deep";
constexpr std::string_view kFewerElements = "fewer elements in array";

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Cursor, positions and errors.

struct Reader::Number {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  std::string describe() const {
    switch (kind) {
      case kUnsigned: return fmt::format("integer `{}`", u);
      case kSigned: return fmt::format("integer `{}`", i);
      case kFloat: return describe_float(f);
    }
    return {};
  }
  json to_json() const {
    switch (kind) {
      case kUnsigned: return json(u);
      case kSigned: return json(i);
      case kFloat: return json(f);
    }
    return json();
  }
};

int Reader::peek() const {
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

int Reader::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

Status Reader::fail_at(size_t offset, std::string message) {
  fail_offset_ = offset;
  return Status::invalid_argument(std::move(message));
}
Status Reader::fail_here(std::string message) {
  return fail_at(pos_, std::move(message));
}
Status Reader::fail_peek(std::string message) {
  return fail_at(std::min(text_.size(), pos_ + 1), std::move(message));
}

void Reader::fix_position() {
  if (fail_offset_ == kNoOffset) fail_offset_ = pos_;
}

// The closing step of a container, run even after a member's reader failed:
// only its effect on the cursor matters, which places an error that has no
// position of its own.
void Reader::end_attempt(char close) {
  if (fail_offset_ != kNoOffset) return;
  int c = skip_ws();
  if (c == close) {
    ++pos_;
  } else if (close == ']' && c == ',') {
    ++pos_;
    skip_ws();
  }
  fix_position();
}

Status Reader::enter() {
  if (!depth_limited_) return Status();
  if (--remaining_depth_ == 0) {
    depth_exceeded_ = true;
    return fail_peek(std::string(kRecursionLimit));
  }
  return Status();
}

void Reader::leave() {
  if (depth_limited_) ++remaining_depth_;
}

Position Reader::position_of(size_t offset) const {
  std::string_view head = text_.substr(0, std::min(offset, text_.size()));
  size_t nl = head.rfind('\n');
  size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  Position p;
  p.line = 1 + static_cast<size_t>(std::count(head.begin(), head.begin() + line_start, '\n'));
  p.column = head.size() - line_start;
  return p;
}

std::string Reader::located(const Status& st) const {
  Position p = position_of(fail_offset_ == kNoOffset ? pos_ : fail_offset_);
  return fmt::format("{} at line {} column {}", st.message(), p.line, p.column);
}

Token Reader::peek_token() {
  int c = skip_ws();
  switch (c) {
    case -1: return Token::kEnd;
    case 'n': return Token::kNull;
    case 't':
    case 'f': return Token::kBool;
    case '"': return Token::kString;
    case '[': return Token::kArray;
    case '{': return Token::kObject;
    default: return c == '-' || is_digit(c) ? Token::kNumber : Token::kOther;
  }
}

// ---------------------------------------------------------------------------
// Scalars.

Status Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail_here(std::string(kEofValue));
    if (text_[pos_++] != expected) return fail_here(std::string(kExpectedIdent));
  }
  return Status();
}

Status Reader::decode_hex(uint32_t& out) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here(std::string(kEofString));
  }
  uint32_t n = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[pos_ + k]);
    ok = ok && h >= 0;
    n = (n << 4) | static_cast<uint32_t>(h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return fail_here(std::string(kInvalidEscape));
  out = n;
  return Status();
}

// After the backslash.
Status Reader::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return fail_here(std::string(kEofString));
  char ch = text_[pos_++];
  switch (ch) {
    case '"': out += '"'; return Status();
    case '\\': out += '\\'; return Status();
    case '/': out += '/'; return Status();
    case 'b': out += '\b'; return Status();
    case 'f': out += '\f'; return Status();
    case 'n': out += '\n'; return Status();
    case 'r': out += '\r'; return Status();
    case 't': out += '\t'; return Status();
    case 'u': break;
    default: return fail_here(std::string(kInvalidEscape));
  }
  uint32_t n = 0;
  TAVRIN_RETURN_IF_ERROR(decode_hex(n));
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(std::string(kLoneSurrogate));
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return Status();
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return fail_here(std::string(kEofString));
    if (text_[pos_++] != expected) return fail_here(std::string(kUnexpectedEndOfHexEscape));
  }
  uint32_t n2 = 0;
  TAVRIN_RETURN_IF_ERROR(decode_hex(n2));
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(std::string(kLoneSurrogate));
  append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return Status();
}

// After the opening quote.
Status Reader::parse_string(std::string& out) {
  out.clear();
  size_t start = pos_;
  for (;;) {
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= text_.size()) return fail_here(std::string(kEofString));
    char c = text_[pos_];
    if (c == '"') {
      out.append(text_.data() + start, pos_ - start);
      ++pos_;
      if (!is_valid_utf8(out)) return fail_here(std::string(kInvalidCodePoint));
      return Status();
    }
    if (c == '\\') {
      out.append(text_.data() + start, pos_ - start);
      ++pos_;
      TAVRIN_RETURN_IF_ERROR(parse_escape(out));
      start = pos_;
      continue;
    }
    ++pos_;
    return fail_here(std::string(kControlCharacter));
  }
}

// Skipping accepts what a skipped value may hold (lone surrogates included)
// and reports a control character before it, not after.
Status Reader::ignore_string() {
  for (;;) {
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= text_.size()) return fail_here(std::string(kEofString));
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return Status();
    }
    if (c != '\\') return fail_here(std::string(kControlCharacter));
    ++pos_;
    if (pos_ >= text_.size()) return fail_here(std::string(kEofString));
    switch (text_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': break;
      case 'u': {
        uint32_t n = 0;
        TAVRIN_RETURN_IF_ERROR(decode_hex(n));
        break;
      }
      default: return fail_here(std::string(kInvalidEscape));
    }
  }
}

// At the first digit (the sign, if any, is consumed).
Status Reader::ignore_number() {
  int c = peek();
  if (c >= 0) ++pos_;
  if (c == '0') {
    if (is_digit(peek())) return fail_peek(std::string(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) ++pos_;
  } else {
    return fail_here(std::string(kInvalidNumber));
  }
  if (peek() == '.') {
    ++pos_;
    bool any = false;
    while (is_digit(peek())) ++pos_, any = true;
    if (!any) return fail_peek(std::string(kInvalidNumber));
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    int d = peek();
    if (d >= 0) ++pos_;
    if (!is_digit(d)) return fail_here(std::string(kInvalidNumber));
    while (is_digit(peek())) ++pos_;
  }
  return Status();
}

// At the first digit (the sign, if any, is consumed). Integers that fit 64
// bits stay integers; the rest is parsed as a correctly rounded double.
Status Reader::parse_number(bool positive, Number& out) {
  const size_t start = pos_;
  if (pos_ >= text_.size()) return fail_here(std::string(kEofValue));
  const char first = text_[pos_++];
  uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    if (is_digit(peek())) return fail_peek(std::string(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    while (is_digit(peek())) {
      auto digit = static_cast<uint64_t>(text_[pos_] - '0');
      if (overflow || significand > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        overflow = true;
      } else {
        significand = significand * 10 + digit;
      }
      ++pos_;
    }
  } else {
    return fail_here(std::string(kInvalidNumber));
  }
  const size_t int_end = pos_;
  size_t frac_start = pos_, frac_end = pos_;
  int64_t exponent = 0;
  bool is_float = overflow;
  if (peek() == '.') {
    ++pos_;
    frac_start = pos_;
    while (is_digit(peek())) ++pos_;
    frac_end = pos_;
    if (frac_end == frac_start) {
      return fail_peek(std::string(peek() < 0 ? kEofValue : kInvalidNumber));
    }
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    bool negative_exp = false;
    if (peek() == '+' || peek() == '-') negative_exp = text_[pos_++] == '-';
    if (pos_ >= text_.size()) return fail_here(std::string(kEofValue));
    if (!is_digit(text_[pos_++])) return fail_here(std::string(kInvalidNumber));
    exponent = text_[pos_ - 1] - '0';
    while (is_digit(peek())) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (negative_exp) exponent = -exponent;
    is_float = true;
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::kUnsigned;
      out.u = significand;
    } else if (significand == 0 && !integer_minus_zero_) {
      out.kind = Number::kFloat;
      out.f = -0.0;
    } else if (significand <= (uint64_t{1} << 63)) {
      out.kind = Number::kSigned;
      out.i =
          significand == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(significand);
    } else {
      out.kind = Number::kFloat;
      out.f = -static_cast<double>(significand);
    }
    return Status();
  }
  double value = 0;
  auto res = std::from_chars(text_.data() + start, text_.data() + pos_, value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range is either past the largest double or below the smallest;
    // the decimal magnitude of the first non-zero digit tells which.
    int64_t magnitude = 0;
    for (size_t k = start; k < int_end; ++k) {
      if (text_[k] != '0') {
        magnitude = static_cast<int64_t>(int_end - k);
        break;
      }
    }
    if (magnitude == 0) {
      for (size_t k = frac_start; k < frac_end; ++k) {
        if (text_[k] != '0') {
          magnitude = -static_cast<int64_t>(k - frac_start);
          break;
        }
      }
    }
    if (magnitude + exponent > 0) return fail_here(std::string(kNumberOutOfRange));
    value = 0;
  }
  out.kind = Number::kFloat;
  out.f = positive ? value : -value;
  return Status();
}

Status Reader::read_number(Number& out, std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return fail_peek(std::string(kEofValue));
  if (c == '-') {
    ++pos_;
    return parse_number(false, out);
  }
  if (is_digit(c)) return parse_number(true, out);
  return fail_invalid_type(expected);
}

Status Reader::read_integer(int64_t min, uint64_t max, std::string_view expected, Number& n) {
  TAVRIN_RETURN_IF_ERROR(read_number(n, expected));
  switch (n.kind) {
    case Number::kUnsigned:
      if (n.u <= max) return Status();
      return fail_here(invalid_value(n.describe(), expected));
    case Number::kSigned:
      if (n.i >= min && (n.i < 0 || static_cast<uint64_t>(n.i) <= max)) return Status();
      return fail_here(invalid_value(n.describe(), expected));
    case Number::kFloat: break;
  }
  return fail_here(invalid_type(n.describe(), expected));
}

Status Reader::fail_invalid_type(std::string_view expected) {
  int c = skip_ws();
  switch (c) {
    case 'n':
      ++pos_;
      TAVRIN_RETURN_IF_ERROR(parse_ident("ull"));
      return fail_here(invalid_type("null", expected));
    case 't':
      ++pos_;
      TAVRIN_RETURN_IF_ERROR(parse_ident("rue"));
      return fail_here(invalid_type("boolean `true`", expected));
    case 'f':
      ++pos_;
      TAVRIN_RETURN_IF_ERROR(parse_ident("alse"));
      return fail_here(invalid_type("boolean `false`", expected));
    case '"': {
      ++pos_;
      std::string s;
      TAVRIN_RETURN_IF_ERROR(parse_string(s));
      return fail_here(invalid_type(describe_string(s), expected));
    }
    case '[': return fail_here(invalid_type("sequence", expected));
    case '{': return fail_here(invalid_type("map", expected));
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    bool positive = c != '-';
    if (!positive) ++pos_;
    Number n;
    TAVRIN_RETURN_IF_ERROR(parse_number(positive, n));
    return fail_here(invalid_type(n.describe(), expected));
  }
  return fail_peek(std::string(kExpectedValue));
}

Status Reader::read(std::string& out) {
  int c = skip_ws();
  if (c < 0) return fail_peek(std::string(kEofValue));
  if (c != '"') return fail_invalid_type("a string");
  ++pos_;
  return parse_string(out);
}

Status Reader::read(bool& out) {
  int c = skip_ws();
  if (c < 0) return fail_peek(std::string(kEofValue));
  if (c == 't' || c == 'f') {
    ++pos_;
    TAVRIN_RETURN_IF_ERROR(parse_ident(c == 't' ? "rue" : "alse"));
    out = c == 't';
    return Status();
  }
  return fail_invalid_type("a boolean");
}

Status Reader::read(uint64_t& out, std::string_view expected) {
  Number n;
  TAVRIN_RETURN_IF_ERROR(read_integer(0, std::numeric_limits<uint64_t>::max(), expected, n));
  out = n.kind == Number::kUnsigned ? n.u : static_cast<uint64_t>(n.i);
  return Status();
}

Status Reader::read(uint32_t& out, std::string_view expected) {
  Number n;
  TAVRIN_RETURN_IF_ERROR(read_integer(0, std::numeric_limits<uint32_t>::max(), expected, n));
  out = static_cast<uint32_t>(n.kind == Number::kUnsigned ? n.u : static_cast<uint64_t>(n.i));
  return Status();
}

Status Reader::read(int32_t& out, std::string_view expected) {
  Number n;
  TAVRIN_RETURN_IF_ERROR(
      read_integer(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), expected, n));
  out = static_cast<int32_t>(n.kind == Number::kUnsigned ? static_cast<int64_t>(n.u) : n.i);
  return Status();
}

Status Reader::read(int64_t& out, std::string_view expected) {
  Number n;
  TAVRIN_RETURN_IF_ERROR(
      read_integer(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), expected, n));
  out = n.kind == Number::kUnsigned ? static_cast<int64_t>(n.u) : n.i;
  return Status();
}

Status Reader::read(double& out, std::string_view expected) {
  Number n;
  TAVRIN_RETURN_IF_ERROR(read_number(n, expected));
  switch (n.kind) {
    case Number::kUnsigned: out = static_cast<double>(n.u); break;
    case Number::kSigned: out = static_cast<double>(n.i); break;
    case Number::kFloat: out = n.f; break;
  }
  return Status();
}

Status Reader::read_null(bool& was_null) {
  was_null = skip_ws() == 'n';
  if (!was_null) return Status();
  ++pos_;
  return parse_ident("ull");
}

// ---------------------------------------------------------------------------
// Containers.

Status Reader::has_next_element(bool& first, bool& has_next) {
  int c = skip_ws();
  if (c < 0) return fail_peek(std::string(kEofList));
  if (c == ']') {
    has_next = false;
    return Status();
  }
  if (first) {
    first = false;
    has_next = true;
    return Status();
  }
  if (c != ',') return fail_peek(std::string(kExpectedListCommaOrEnd));
  ++pos_;
  c = skip_ws();
  if (c == ']') return fail_peek(std::string(kTrailingComma));
  if (c < 0) return fail_peek(std::string(kEofList));
  has_next = true;
  return Status();
}

Status Reader::next_key(bool& first, bool& has_key, std::string& key) {
  int c = skip_ws();
  if (c == '}') {
    has_key = false;
    return Status();
  }
  if (c == ',' && !first) {
    ++pos_;
    c = skip_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek(std::string(kExpectedObjectCommaOrEnd));
    first = false;
  } else {
    return fail_peek(std::string(kEofObject));
  }
  if (c == '"') {
    ++pos_;
    has_key = true;
    return parse_string(key);
  }
  if (c == '}') return fail_peek(std::string(kTrailingComma));
  if (c >= 0) return fail_peek(std::string(kKeyMustBeString));
  return fail_peek(std::string(kEofValue));
}

Status Reader::parse_colon() {
  int c = skip_ws();
  if (c == ':') {
    ++pos_;
    return Status();
  }
  return fail_peek(std::string(c < 0 ? kEofObject : kExpectedColon));
}

Status Reader::read_list(FunctionRef<Status(Reader&)> item, std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return fail_peek(std::string(kEofValue));
  if (c != '[') return fail_invalid_type(expected);
  TAVRIN_RETURN_IF_ERROR(enter());
  ++pos_;
  bool first = true;
  for (;;) {
    bool has = false;
    TAVRIN_RETURN_IF_ERROR(has_next_element(first, has));
    if (!has) break;
    Status st = item(*this);
    if (!st.ok()) {
      end_attempt(']');
      return st;
    }
  }
  ++pos_;  // the closing bracket
  leave();
  return Status();
}

Status Reader::read_map(FunctionRef<Status(Reader&, std::string key)> entry, std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return fail_peek(std::string(kEofValue));
  if (c != '{') return fail_invalid_type(expected);
  TAVRIN_RETURN_IF_ERROR(enter());
  ++pos_;
  bool first = true;
  std::string key;
  for (;;) {
    bool has = false;
    TAVRIN_RETURN_IF_ERROR(next_key(first, has, key));
    if (!has) break;
    TAVRIN_RETURN_IF_ERROR(parse_colon());
    Status st = entry(*this, std::move(key));
    if (!st.ok()) {
      end_attempt('}');
      return st;
    }
  }
  ++pos_;  // the closing brace
  leave();
  return Status();
}

Status Reader::read(std::vector<std::string>& out) {
  out.clear();
  return read_list([&](Reader& r) -> Status {
    std::string s;
    TAVRIN_RETURN_IF_ERROR(r.read(s));
    out.push_back(std::move(s));
    return Status();
  });
}

Status Reader::read(std::vector<json>& out) {
  out.clear();
  return read_list([&](Reader& r) -> Status {
    json v;
    TAVRIN_RETURN_IF_ERROR(r.read(v));
    out.push_back(std::move(v));
    return Status();
  });
}

Status Reader::read(std::map<std::string, std::string>& out) {
  out.clear();
  return read_map([&](Reader& r, std::string key) -> Status {
    std::string s;
    TAVRIN_RETURN_IF_ERROR(r.read(s));
    out[std::move(key)] = std::move(s);
    return Status();
  });
}

// Builds the value with an explicit stack of open containers. A container's
// address stays valid while it is open: only its own children are added.
Status Reader::read(json& out) {
  struct Frame {
    json* node;
    bool is_object;
    bool first;
  };
  std::vector<Frame> open;
  json* slot = &out;
  std::string text;
  for (;;) {
    int c = skip_ws();
    switch (c) {
      case -1: return fail_peek(std::string(kEofValue));
      case 'n':
        ++pos_;
        TAVRIN_RETURN_IF_ERROR(parse_ident("ull"));
        *slot = nullptr;
        break;
      case 't':
      case 'f':
        ++pos_;
        TAVRIN_RETURN_IF_ERROR(parse_ident(c == 't' ? "rue" : "alse"));
        *slot = c == 't';
        break;
      case '"':
        ++pos_;
        TAVRIN_RETURN_IF_ERROR(parse_string(text));
        *slot = std::move(text);
        break;
      case '[':
      case '{':
        TAVRIN_RETURN_IF_ERROR(enter());
        ++pos_;
        *slot = c == '[' ? json::array() : json::object();
        open.push_back({slot, c == '{', true});
        break;
      default: {
        if (c != '-' && !is_digit(c)) return fail_peek(std::string(kExpectedValue));
        if (c == '-') ++pos_;
        Number n;
        TAVRIN_RETURN_IF_ERROR(parse_number(c != '-', n));
        *slot = n.to_json();
      }
    }
    // Find the slot of the next value, closing every container that ends.
    for (;;) {
      if (open.empty()) return Status();
      Frame& f = open.back();
      bool has = false;
      if (f.is_object) {
        TAVRIN_RETURN_IF_ERROR(next_key(f.first, has, text));
        if (has) {
          TAVRIN_RETURN_IF_ERROR(parse_colon());
          slot = &(*f.node)[text];
          *slot = nullptr;  // a repeated key keeps its last value
          break;
        }
      } else {
        TAVRIN_RETURN_IF_ERROR(has_next_element(f.first, has));
        if (has) {
          f.node->push_back(nullptr);
          slot = &f.node->back();
          break;
        }
      }
      ++pos_;  // the closing bracket or brace
      leave();
      open.pop_back();
    }
  }
}

// Skips one value with a stack of the enclosing container kinds. Levels are
// not counted: skipped values have no depth limit.
Status Reader::skip_value() {
  std::string stack;
  char enclosing = 0;
  for (;;) {
    int c = skip_ws();
    char frame = 0;
    switch (c) {
      case -1: return fail_peek(std::string(kEofValue));
      case 'n':
        ++pos_;
        TAVRIN_RETURN_IF_ERROR(parse_ident("ull"));
        break;
      case 't':
        ++pos_;
        TAVRIN_RETURN_IF_ERROR(parse_ident("rue"));
        break;
      case 'f':
        ++pos_;
        TAVRIN_RETURN_IF_ERROR(parse_ident("alse"));
        break;
      case '-':
        ++pos_;
        TAVRIN_RETURN_IF_ERROR(ignore_number());
        break;
      case '"':
        ++pos_;
        TAVRIN_RETURN_IF_ERROR(ignore_string());
        break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        ++pos_;
        frame = static_cast<char>(c);
        break;
      default:
        if (!is_digit(c)) return fail_peek(std::string(kExpectedValue));
        TAVRIN_RETURN_IF_ERROR(ignore_number());
    }
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      return Status();
    }
    for (;;) {
      c = skip_ws();
      if (c == ',' && accept_comma) {
        ++pos_;
        break;
      }
      bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
      if (!closes) {
        if (c < 0) return fail_peek(std::string(frame == '[' ? kEofList : kEofObject));
        if (accept_comma) {
          return fail_peek(std::string(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        }
        break;
      }
      ++pos_;
      if (stack.empty()) return Status();
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    if (frame == '{') {
      c = skip_ws();
      if (c != '"') return fail_peek(std::string(c < 0 ? kEofObject : kKeyMustBeString));
      ++pos_;
      TAVRIN_RETURN_IF_ERROR(ignore_string());
      c = skip_ws();
      if (c != ':') return fail_peek(std::string(c < 0 ? kEofObject : kExpectedColon));
      ++pos_;
    }
    enclosing = frame;
  }
}

// ---------------------------------------------------------------------------
// Enumerations.

Status Reader::read_variant_name(std::span<const std::string_view> names, size_t& index, std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return fail_peek(std::string(kEofValue));
  if (c != '"') return fail_invalid_type(expected);
  ++pos_;
  std::string s;
  TAVRIN_RETURN_IF_ERROR(parse_string(s));
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) {
      index = i;
      return Status();
    }
  }
  return fail_here(unknown_variant(s, names));
}

Status Reader::read_variant(std::span<const std::string_view> names, size_t& index) {
  int c = skip_ws();
  if (c == '"') return read_variant_name(names, index);
  if (c != '{') {
    if (from_value_) return fail_invalid_type("string or map");
    return fail_peek(std::string(c < 0 ? kEofValue : kExpectedValue));
  }
  if (from_value_) {
    // A parsed value: exactly one member, whose key names the variant and
    // whose value is null. The count is checked before the name.
    ++pos_;
    bool first = true, has = false;
    std::string key, other;
    TAVRIN_RETURN_IF_ERROR(next_key(first, has, key));
    if (!has) return fail_here(invalid_value("map", "map with a single key"));
    TAVRIN_RETURN_IF_ERROR(parse_colon());
    skip_ws();
    const size_t value_at = pos_;
    TAVRIN_RETURN_IF_ERROR(skip_value());
    TAVRIN_RETURN_IF_ERROR(next_key(first, has, other));
    if (has) return fail_here(invalid_value("map", "map with a single key"));
    const size_t end = pos_ + 1;
    auto it = std::find(names.begin(), names.end(), key);
    if (it == names.end()) return fail_here(unknown_variant(key, names));
    pos_ = value_at;
    bool is_null = false;
    TAVRIN_RETURN_IF_ERROR(read_null(is_null));
    if (!is_null) return fail_invalid_type("unit");
    index = static_cast<size_t>(it - names.begin());
    pos_ = end;
    return Status();
  }
  TAVRIN_RETURN_IF_ERROR(enter());
  ++pos_;
  c = skip_ws();
  if (c < 0) return fail_peek(std::string(kEofValue));
  TAVRIN_RETURN_IF_ERROR(read_variant_name(names, index));
  TAVRIN_RETURN_IF_ERROR(parse_colon());
  c = skip_ws();
  if (c < 0) return fail_peek(std::string(kEofValue));
  if (c != 'n') return fail_invalid_type("unit");
  ++pos_;
  TAVRIN_RETURN_IF_ERROR(parse_ident("ull"));
  leave();
  c = skip_ws();
  if (c == '}') {
    ++pos_;
    return Status();
  }
  return fail_here(std::string(c < 0 ? kEofObject : kExpectedValue));
}

// ---------------------------------------------------------------------------
// Records.

Status Reader::read_record(const internal::RecordDesc& desc, void* record) {
  int c = skip_ws();
  if (c < 0) return fail_peek(std::string(kEofValue));
  if (c != '{' && c != '[') return fail_invalid_type(desc.expected);
  TAVRIN_RETURN_IF_ERROR(enter());
  ++pos_;
  Status st = c == '{' ? read_keyed(desc, record) : read_positional(desc, record);
  if (!st.ok()) return st;
  leave();
  return Status();
}

Status Reader::read_keyed(const internal::RecordDesc& desc, void* record) {
  uint64_t given = 0;
  bool first = true;
  std::string key;
  for (;;) {
    bool has = false;
    TAVRIN_RETURN_IF_ERROR(next_key(first, has, key));
    if (!has) break;
    size_t index = 0;
    while (index < desc.members.size() && desc.members[index].key != key &&
           (desc.members[index].alias.empty() || desc.members[index].alias != key)) {
      ++index;
    }
    if (index == desc.members.size()) {
      TAVRIN_RETURN_IF_ERROR(parse_colon());
      TAVRIN_RETURN_IF_ERROR(skip_value());
      continue;
    }
    const internal::MemberDesc& m = desc.members[index];
    const uint64_t bit = uint64_t{1} << index;
    if (given & bit) {
      end_attempt('}');
      return Status::invalid_argument(duplicate_field(m.key));
    }
    TAVRIN_RETURN_IF_ERROR(parse_colon());
    Status st = desc.invoke(m.fn, *this, record);
    if (!st.ok()) {
      end_attempt('}');
      return st;
    }
    given |= bit;
  }
  for (size_t i = 0; i < desc.members.size(); ++i) {
    if (desc.members[i].presence == Presence::kRequired && !(given & (uint64_t{1} << i))) {
      end_attempt('}');
      return Status::invalid_argument(missing_field(desc.members[i].key));
    }
  }
  ++pos_;  // the closing brace
  return Status();
}

Status Reader::read_positional(const internal::RecordDesc& desc, void* record) {
  bool first = true;
  for (size_t i = 0; i < desc.members.size(); ++i) {
    const internal::MemberDesc& m = desc.members[i];
    bool has = false;
    TAVRIN_RETURN_IF_ERROR(has_next_element(first, has));
    if (has) {
      Status st = desc.invoke(m.fn, *this, record);
      if (!st.ok()) {
        end_attempt(']');
        return st;
      }
    } else if (m.presence != Presence::kDefault) {
      end_attempt(']');
      return Status::invalid_argument(invalid_length(i, internal::length_expected(desc)));
    }
  }
  if (from_value_) {
    // A parsed array is measured whole before it is refused.
    size_t length = desc.members.size();
    for (;;) {
      bool has = false;
      TAVRIN_RETURN_IF_ERROR(has_next_element(first, has));
      if (!has) break;
      TAVRIN_RETURN_IF_ERROR(skip_value());
      ++length;
    }
    ++pos_;
    if (length > desc.members.size()) {
      return Status::invalid_argument(invalid_length(length, kFewerElements));
    }
    return Status();
  }
  int c = skip_ws();
  if (c == ']') {
    ++pos_;
    return Status();
  }
  if (c == ',') {
    ++pos_;
    return fail_peek(std::string(skip_ws() == ']' ? kTrailingComma : kTrailingCharacters));
  }
  return fail_peek(std::string(c < 0 ? kEofList : kTrailingCharacters));
}

// ---------------------------------------------------------------------------
// Documents.

Status read_text(std::string_view text, FunctionRef<Status(Reader&)> read_fn) {
  Reader r(text);
  Status st = read_fn(r);
  if (st.ok()) {
    if (r.skip_ws() < 0) return st;
    st = r.fail_peek(std::string(kTrailingCharacters));
  }
  return Status(st.code(), r.located(st));
}

Status read_value(const json& value, FunctionRef<Status(Reader&)> read_fn) {
  const std::string text = jsontext::compact(value);
  Reader r(text);
  r.from_value_ = true;
  r.depth_limited_ = false;
  return read_fn(r);
}

Result<json> parse_json_text(std::string_view text, size_t max_depth) {
  Reader r(text);
  r.integer_minus_zero_ = true;
  if (max_depth < static_cast<size_t>(std::numeric_limits<int>::max())) {
    r.remaining_depth_ = static_cast<int>(max_depth) + 1;
  } else {
    r.depth_limited_ = false;
  }
  json out;
  Status st = r.read(out);
  if (st.ok() && r.skip_ws() >= 0) st = r.fail_peek(std::string(kTrailingCharacters));
  if (!st.ok()) {
    if (r.depth_exceeded_) return Status::too_large(std::string(kNestingTooDeep));
    return Status(st.code(), r.located(st));
  }
  return out;
}

}  // namespace tavrin::jsonr

// The streaming JSON record reader: a byte cursor over the text with typed
// reads of strings and booleans, lists and maps, the iterative value
// builder, and whole documents. Numbers (json_reader_number.cc), skipping
// (json_reader_skip.cc) and records (json_reader_record.cc) have files of
// their own. Its grammar, messages and error positions are part of the
// interface: clients match on these texts and stored records were written
// to this grammar, so none of them may drift.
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
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_reader_internal.h"
#include "common/json_text.h"
#include "common/strings.h"

namespace tavrin::jsonr {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Cursor, positions and errors.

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
    return fail_peek(std::string(internal::kRecursionLimit));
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
    default: return c == '-' || internal::is_digit(c) ? Token::kNumber : Token::kOther;
  }
}

// ---------------------------------------------------------------------------
// Scalars.

Status Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail_here(std::string(internal::kEofValue));
    if (text_[pos_++] != expected) return fail_here(std::string(internal::kExpectedIdent));
  }
  return Status();
}

Status Reader::decode_hex(uint32_t& out) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here(std::string(internal::kEofString));
  }
  uint32_t n = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[pos_ + k]);
    ok = ok && h >= 0;
    n = (n << 4) | static_cast<uint32_t>(h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return fail_here(std::string(internal::kInvalidEscape));
  out = n;
  return Status();
}

// After the backslash.
Status Reader::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return fail_here(std::string(internal::kEofString));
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
    default: return fail_here(std::string(internal::kInvalidEscape));
  }
  uint32_t n = 0;
  TAVRIN_RETURN_IF_ERROR(decode_hex(n));
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(std::string(internal::kLoneSurrogate));
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return Status();
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return fail_here(std::string(internal::kEofString));
    if (text_[pos_++] != expected) return fail_here(std::string(internal::kUnexpectedEndOfHexEscape));
  }
  uint32_t n2 = 0;
  TAVRIN_RETURN_IF_ERROR(decode_hex(n2));
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(std::string(internal::kLoneSurrogate));
  append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return Status();
}

// After the opening quote.
Status Reader::parse_string(std::string& out) {
  out.clear();
  size_t start = pos_;
  for (;;) {
    pos_ = internal::plain_string_run_end(text_, pos_);
    if (pos_ >= text_.size()) return fail_here(std::string(internal::kEofString));
    char c = text_[pos_];
    if (c == '"') {
      out.append(text_.data() + start, pos_ - start);
      ++pos_;
      if (!is_valid_utf8(out)) return fail_here(std::string(internal::kInvalidCodePoint));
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
    return fail_here(std::string(internal::kControlCharacter));
  }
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
  if (c == '-' || internal::is_digit(c)) {
    bool positive = c != '-';
    if (!positive) ++pos_;
    Number n;
    TAVRIN_RETURN_IF_ERROR(parse_number(positive, n));
    return fail_here(invalid_type(n.describe(), expected));
  }
  return fail_peek(std::string(internal::kExpectedValue));
}

Status Reader::read(std::string& out) {
  int c = skip_ws();
  if (c < 0) return fail_peek(std::string(internal::kEofValue));
  if (c != '"') return fail_invalid_type("a string");
  ++pos_;
  return parse_string(out);
}

Status Reader::read(bool& out) {
  int c = skip_ws();
  if (c < 0) return fail_peek(std::string(internal::kEofValue));
  if (c == 't' || c == 'f') {
    ++pos_;
    TAVRIN_RETURN_IF_ERROR(parse_ident(c == 't' ? "rue" : "alse"));
    out = c == 't';
    return Status();
  }
  return fail_invalid_type("a boolean");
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
  if (c < 0) return fail_peek(std::string(internal::kEofList));
  if (c == ']') {
    has_next = false;
    return Status();
  }
  if (first) {
    first = false;
    has_next = true;
    return Status();
  }
  if (c != ',') return fail_peek(std::string(internal::kExpectedListCommaOrEnd));
  ++pos_;
  c = skip_ws();
  if (c == ']') return fail_peek(std::string(internal::kTrailingComma));
  if (c < 0) return fail_peek(std::string(internal::kEofList));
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
    if (!first) return fail_peek(std::string(internal::kExpectedObjectCommaOrEnd));
    first = false;
  } else {
    return fail_peek(std::string(internal::kEofObject));
  }
  if (c == '"') {
    ++pos_;
    has_key = true;
    return parse_string(key);
  }
  if (c == '}') return fail_peek(std::string(internal::kTrailingComma));
  if (c >= 0) return fail_peek(std::string(internal::kKeyMustBeString));
  return fail_peek(std::string(internal::kEofValue));
}

Status Reader::parse_colon() {
  int c = skip_ws();
  if (c == ':') {
    ++pos_;
    return Status();
  }
  return fail_peek(std::string(c < 0 ? internal::kEofObject : internal::kExpectedColon));
}

Status Reader::read_list(FunctionRef<Status(Reader&)> item, std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return fail_peek(std::string(internal::kEofValue));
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
  if (c < 0) return fail_peek(std::string(internal::kEofValue));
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
      case -1: return fail_peek(std::string(internal::kEofValue));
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
        if (c != '-' && !internal::is_digit(c)) return fail_peek(std::string(internal::kExpectedValue));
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
// ---------------------------------------------------------------------------
// Documents.

Status read_text(std::string_view text, FunctionRef<Status(Reader&)> read_fn) {
  Reader r(text);
  Status st = read_fn(r);
  if (st.ok()) {
    if (r.skip_ws() < 0) return st;
    st = r.fail_peek(std::string(internal::kTrailingCharacters));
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

namespace internal {

Status read_arg_value(const json& value, Status (*fn)(Reader& r, void* out), void* out) {
  return read_value(value, [fn, out](Reader& r) { return fn(r, out); });
}

}  // namespace internal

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
  if (st.ok() && r.skip_ws() >= 0) st = r.fail_peek(std::string(internal::kTrailingCharacters));
  if (!st.ok()) {
    if (r.depth_exceeded_) return Status::too_large(std::string(internal::kNestingTooDeep));
    return Status(st.code(), r.located(st));
  }
  return out;
}

}  // namespace tavrin::jsonr

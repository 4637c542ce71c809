// The streaming JSON record reader shared by every area.
//
// Records (tool arguments, command records, sync records, stored JSON) are
// read straight from JSON text into plain C++ structs, member by member, as
// their record shapes (common/record_shape.h) declare them, with the error
// texts clients already know (common/json_messages.h):
//   "missing field `k`", "duplicate field `k`",
//   "invalid type: <found>, expected <what>",
//   "invalid value: <found>, expected <what>",
//   "invalid length N, expected <element-count text>",
//   "unknown variant `x`, expected one of `a`, `b`, `c`",
//   the syntax messages ("EOF while parsing a value", "expected `,` or `}`",
//   "trailing characters", "recursion limit exceeded", ...),
// and, when reading text, the suffix " at line L column C" (lines from 1;
// the column counts the bytes read on that line, 0 at the very start).
//
// Limits: every object or array entered while reading a record counts one
// level; entering the 128th fails with "recursion limit exceeded". Values of
// unknown keys and skip_value() are skipped without counting levels and
// without recursion, so arbitrarily deep garbage cannot exhaust the stack.
// Reading is linear in the text.
//
// Example (ExecuteActionArgs and its shape as in common/record_shape.h):
//   auto args = jsonr::parse_record_text(
//       record_shape(static_cast<const ExecuteActionArgs*>(nullptr)), text);
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/function_ref.h"
#include "common/json.h"
#include "common/json_messages.h"
#include "common/record_shape.h"
#include "common/status.h"

namespace tavrin::jsonr {

// What the next value in the text is, without consuming it.
enum class Token : uint8_t { kEnd, kNull, kBool, kNumber, kString, kArray, kObject, kOther };

struct Position {
  size_t line = 1;
  size_t column = 0;
};

// Reads JSON values from one text. A Reader is a cursor: each read consumes
// one value (after skipping white space: space, tab, LF, CR). Not thread-safe;
// cheap to create. The first failed read ends the reading: pass its Status up
// unchanged (the position of the error is remembered by the Reader). A member
// reader may also return any other non-ok Status (a custom error): like the
// reader's own record errors (missing, duplicate), it is placed where the
// enclosing object or array ends, its closing bracket consumed when that
// comes next.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // A JSON string ("a string").
  Status read(std::string& out);
  // true or false ("a boolean").
  Status read(bool& out);
  // Integers within the type's range; a fraction or exponent is an invalid
  // type, an integer out of range an invalid value.
  Status read(uint64_t& out, std::string_view expected = "usize");
  Status read(uint32_t& out, std::string_view expected = "u32");
  Status read(int32_t& out, std::string_view expected = "i32");
  Status read(int64_t& out, std::string_view expected = "i64");
  // Any JSON number ("f64").
  Status read(double& out, std::string_view expected = "f64");
  // Any JSON value, null included; numbers keep their kind (unsigned,
  // negative integer, floating point). Containers count nesting levels.
  Status read(json& out);
  // A list of strings ("a sequence") / an object of strings ("a map"; a
  // repeated key keeps its last value).
  Status read(std::vector<std::string>& out);
  Status read(std::map<std::string, std::string>& out);
  // A list of any JSON values, each kept as given ("a sequence").
  Status read(std::vector<json>& out);
  // null gives none; anything else is read as T (extra arguments, such as
  // the expected text of an integer, are passed on).
  template <class T, class... Extra>
  Status read(std::optional<T>& out, Extra&&... extra) {
    bool is_null = false;
    Status st = read_null(is_null);
    if (!st.ok()) return st;
    if (is_null) {
      out.reset();
      return Status();
    }
    T value{};
    st = read(value, std::forward<Extra>(extra)...);
    if (!st.ok()) return st;
    out = std::move(value);
    return Status();
  }
  // A nested record, read in place (same text, position and depth count).
  template <class T>
  Status read(const RecordShape<T>& shape, T& out) {
    out = shape.initial_value();
    return read_record(shape.desc(), &out);
  }
  // A nested record or null (none).
  template <class T>
  Status read(const RecordShape<T>& shape, std::optional<T>& out) {
    bool is_null = false;
    Status st = read_null(is_null);
    if (!st.ok() || is_null) {
      if (st.ok()) out.reset();
      return st;
    }
    T value = shape.initial_value();
    st = read_record(shape.desc(), &value);
    if (st.ok()) out = std::move(value);
    return st;
  }
  // A JSON array of records or null (none).
  template <class T>
  Status read(const RecordShape<T>& shape, std::optional<std::vector<T>>& out) {
    bool is_null = false;
    Status st = read_null(is_null);
    if (!st.ok() || is_null) {
      if (st.ok()) out.reset();
      return st;
    }
    std::vector<T> list;
    st = read(shape, list);
    if (st.ok()) out = std::move(list);
    return st;
  }
  // A JSON array of records ("a sequence"), each in either form.
  template <class T>
  Status read(const RecordShape<T>& shape, std::vector<T>& out) {
    out.clear();
    return read_list([&](Reader& r) -> Status {
      T value = shape.initial_value();
      Status st = r.read_record(shape.desc(), &value);
      if (st.ok()) out.push_back(std::move(value));
      return st;
    });
  }

  // Consumes null when it comes next (was_null = true); otherwise consumes
  // nothing. Fails only on a malformed literal starting with 'n'.
  Status read_null(bool& was_null);

  // A JSON array; `item` reads one element from this Reader per call.
  Status read_list(FunctionRef<Status(Reader&)> item, std::string_view expected = "a sequence");
  // A JSON object; `entry` reads the value of each key, in text order.
  Status read_map(FunctionRef<Status(Reader&, std::string key)> entry, std::string_view expected = "a map");

  // A string naming a variant of a field-less enumeration, matched exactly
  // against `names` (index = position in `names`). Other strings fail with
  // "unknown variant `x`, expected one of ...". The one-member object form
  // {"name": null} is accepted too. Any other value fails: read from text
  // with "expected value", read from a parsed value with
  // "invalid type: <found>, expected string or map".
  Status read_variant(std::span<const std::string_view> names, size_t& index);
  // Only a string naming one of `names`; any other value fails with
  // "invalid type: <found>, expected <expected>".
  Status read_variant_name(std::span<const std::string_view> names, size_t& index,
                           std::string_view expected = "variant identifier");
  // read_variant into an enumeration whose values are 0..N-1 in the order of
  // `names`.
  template <class E>
  Status read_enum(std::span<const std::string_view> names, E& out) {
    size_t index = 0;
    Status st = read_variant(names, index);
    if (st.ok()) out = static_cast<E>(index);
    return st;
  }

  // Consumes one well-formed value of any depth, iteratively.
  Status skip_value();
  // Fails with "invalid type: <description of the next value>, expected
  // <expected>" (consuming a scalar to describe it).
  Status fail_invalid_type(std::string_view expected);

  // The kind of the next value (skips white space first).
  Token peek_token();
  // Byte offset of the cursor and its line/column.
  size_t offset() const { return pos_; }
  Position position() const { return position_of(pos_); }
  // True when reading a serialised parsed value (parse_record_value).
  bool from_value() const { return from_value_; }

  // The type-erased record reader behind read(shape, out).
  Status read_record(const internal::RecordDesc& desc, void* record);

 private:
  friend Status read_text(std::string_view, FunctionRef<Status(Reader&)>);
  friend Status read_value(const json&, FunctionRef<Status(Reader&)>);
  friend Result<json> parse_json_text(std::string_view, size_t);

  struct Number;
  int peek() const;
  int skip_ws();
  Status fail_at(size_t offset, std::string message);
  Status fail_here(std::string message);
  Status fail_peek(std::string message);
  void fix_position();
  void end_attempt(char close);
  Status enter();
  void leave();
  Status parse_ident(std::string_view rest);
  Status parse_string(std::string& out);
  Status parse_escape(std::string& out);
  Status decode_hex(uint32_t& out);
  Status ignore_string();
  Status ignore_number();
  Status parse_number(bool positive, Number& out);
  Status read_number(Number& out, std::string_view expected);
  Status read_integer(int64_t min, uint64_t max, std::string_view expected, Number& n);
  Status has_next_element(bool& first, bool& has_next);
  Status next_key(bool& first, bool& has_key, std::string& key);
  Status parse_colon();
  Status read_keyed(const internal::RecordDesc& desc, void* record);
  Status read_positional(const internal::RecordDesc& desc, void* record);
  Position position_of(size_t offset) const;
  std::string located(const Status& st) const;

  std::string_view text_;
  size_t pos_ = 0;
  size_t fail_offset_ = kNoOffset;  // where the first positioned error was
  int remaining_depth_ = 128;
  bool depth_limited_ = true;
  bool depth_exceeded_ = false;
  bool from_value_ = false;
  bool integer_minus_zero_ = false;  // "-0" as integer 0 (parse_json_text)
  static constexpr size_t kNoOffset = static_cast<size_t>(-1);
};

// Reads one whole JSON text with `read_fn`: white space may surround the
// value, anything else after it fails with "trailing characters". Errors end
// with " at line L column C".
Status read_text(std::string_view text, FunctionRef<Status(Reader&)> read_fn);
// Reads an already parsed value with `read_fn`. A parsed value has no text
// of its own, so errors carry no position suffix; objects are met in sorted
// key order (a parsed value holds no repeated keys); there is no nesting
// limit (the value was bounded when it was parsed); and an array longer than
// the record, measured whole, fails with "invalid length N, expected fewer
// elements in array". Implemented by serialising the value and reading that
// text.
Status read_value(const json& value, FunctionRef<Status(Reader&)> read_fn);

template <class T>
Result<T> parse_record_text(const RecordShape<T>& shape, std::string_view text) {
  T out = shape.initial_value();
  Status st = read_text(text, [&](Reader& r) { return r.read_record(shape.desc(), &out); });
  if (!st.ok()) return st;
  return out;
}

template <class T>
Result<T> parse_record_value(const RecordShape<T>& shape, const json& value) {
  T out = shape.initial_value();
  Status st = read_value(value, [&](Reader& r) { return r.read_record(shape.desc(), &out); });
  if (!st.ok()) return st;
  return out;
}

// Parses any JSON document (same syntax messages and position suffix as the
// record reader). Nesting deeper than `max_depth` fails with exactly "JSON
// nesting too deep". Numbers keep their kind: non-negative integers up to
// 2^64-1 are unsigned, negative ones down to -2^63 signed, everything else
// floating point; a number beyond the double range fails with "number out of
// range". A repeated key keeps its last value. Parsing is iterative; never
// recursive on the stack.
Result<json> parse_json_text(std::string_view text, size_t max_depth);

}  // namespace tavrin::jsonr

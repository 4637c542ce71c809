// The streaming JSON record reader shared by every area.
//
// Records (tool arguments, command records, sync records, stored JSON) are
// read straight from JSON text into plain C++ structs, member by member,
// with the error texts clients already know:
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
// A record is declared once by a RecordShape (a function-local static,
// beside its area's JSON form): its members in record order with their JSON
// keys. The shape reads the record in either of two forms: a JSON object keyed by member (unknown keys
// skipped, a repeated known key refused before its value is read, missing
// required members reported in record order at the closing brace) or a JSON
// array holding the members in record order.
//
// Limits: every object or array entered while reading a record counts one
// level; entering the 128th fails with "recursion limit exceeded". Values of
// unknown keys and skip_value() are skipped without counting levels and
// without recursion, so arbitrarily deep garbage cannot exhaust the stack.
// Reading is linear in the text.
//
// Example:
//   struct ExecuteActionArgs {
//     std::string action_id;
//     json input;            // null when absent
//     bool dry_run = false;
//   };
//   const jsonr::RecordShape<ExecuteActionArgs>& execute_action_spec() {
//     using jsonr::Presence;
//     static const auto* shape = [] {
//       auto* s = new jsonr::RecordShape<ExecuteActionArgs>(
//           "struct ExecuteActionArgs", "struct ExecuteActionArgs with 3 elements");
//       s->field<&ExecuteActionArgs::action_id>("actionId", Presence::kRequired)
//           .field<&ExecuteActionArgs::input>("input", Presence::kDefault)
//           .field<&ExecuteActionArgs::dry_run>("dryRun", Presence::kDefault);
//       return s;
//     }();
//     return *shape;
//   }
//   auto args = jsonr::parse_record_text(execute_action_spec(), text);
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_text.h"
#include "common/row.h"
#include "common/status.h"

namespace tavrin::jsonr {

// A non-owning reference to a callable; valid only while the callable lives.
// Keeps the record machinery out of the header: templates wrap a callable in
// a FunctionRef and hand it to non-template code.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// How a record member behaves when it is not given.
enum class Presence : uint8_t {
  kRequired,  // object: "missing field"; array: "invalid length"
  kOptional,  // object: may be absent (keeps its default, e.g. none);
              // array: its element must be present (null allowed)
  kDefault,   // may be absent from both forms (keeps its default)
};

// What the next value in the text is, without consuming it.
enum class Token : uint8_t { kEnd, kNull, kBool, kNumber, kString, kArray, kObject, kOther };

struct Position {
  size_t line = 1;
  size_t column = 0;
};

class Reader;

// A record nested in another (as a member, an optional member or a list) is
// found through `record_shape(const U*)`, declared beside the nested record
// and found by argument-dependent lookup. A field-less enumeration member
// (values 0..N-1) is read with read_enum from the names that
// `variant_names(const E*)` gives (found the same way) and written through
// its to_json; its column needs a column_reader.

namespace internal {
using ErasedFn = void (*)();
struct MemberDesc {
  std::string key;
  std::string alias;  // a second accepted spelling; empty for none
  Presence presence = Presence::kRequired;
  ErasedFn fn = nullptr;  // the reader
  // Writers and the column reader; null where the member has none (a member
  // declared with a reader only is never written).
  void (*to_value)(const void* record, json& out) = nullptr;
  void (*to_text)(const void* record, std::string& out, bool sorted) = nullptr;
  bool (*is_none)(const void* record) = nullptr;  // true: left out when written
  Status (*from_column)(const RowReader& row, int i, void* record) = nullptr;
  ErasedFn column_fn = nullptr;  // a column_reader, called through RecordDesc::invoke_column
  std::string column;            // the member's column; empty: the snake_case of its key
};
struct RecordDesc {
  std::string expected;         // "struct Block"
  std::string length_expected;  // "struct Block with 12 elements"
  std::vector<MemberDesc> members;
  Status (*invoke)(ErasedFn fn, Reader& r, void* record) = nullptr;
  Status (*invoke_column)(ErasedFn fn, const RowReader& row, int i, void* record) = nullptr;
  std::vector<uint8_t> sorted;       // member indexes in key order
  std::vector<uint8_t> row_members;  // the member each selected column fills
  std::string column_error;          // a column list naming no member
};
json record_value(const RecordDesc& desc, const void* record);
void record_text(const RecordDesc& desc, const void* record, std::string& out, bool sorted);
Status record_from_row(const RecordDesc& desc, const RowReader& row, int first, void* record);
void set_columns(RecordDesc& desc, std::string_view columns);
void add_sorted(RecordDesc& desc);

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};
}  // namespace internal

template <class U>
concept HasRecordShape = requires(const U* u) {
  record_shape(u);
};

namespace internal {
template <class M>
struct IsRecordList : std::false_type {};
template <class M>
requires HasRecordShape<M>
struct IsRecordList<std::vector<M>> : std::true_type {
};
template <class M>
struct IsOptionalRecord : std::false_type {};
template <class M>
requires HasRecordShape<M>
struct IsOptionalRecord<std::optional<M>> : std::true_type {
};
}  // namespace internal

template <class T>
class RecordShape;

// Reads JSON values from one text. A Reader is a cursor: each read consumes
// one value (after skipping white space: space, tab, LF, CR). Not thread-safe;
// cheap to create. The first failed read ends the reading: pass its Status up
// unchanged (the position of the error is remembered by the Reader). A member
// reader may also return any other non-ok Status (a custom error): it is
// reported at the point where the enclosing object or array ends, as serde
// does for errors raised by a visitor.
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
  // {"name": null} is accepted too. Other values fail like serde: from text
  // with "expected value", from a parsed value with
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

// Whether a member that holds none (an empty optional) is written as null
// or left out of the written object.
enum class WhenNone : uint8_t { kNull, kOmit };

// Declares a record type once: its two fixed texts and its members in record
// order, each with its JSON key. From that one declaration it reads the
// record (keyed and positional forms), writes it as a JSON value (keys
// sorted) or as JSON text (in record order, or sorted like the value), and
// reads it from a statement row whose columns the table's column-list
// constant names. Build it once (function-local static) and share it; it is
// immutable after construction and safe to use from any thread.
template <class T>
class RecordShape {
 public:
  using MemberFn = Status (*)(Reader&, T&);
  using ColumnFn = Status (*)(const RowReader&, int, T&);

  // `expected`: the expected-value text ("struct Block"); `length_expected`:
  // the element-count text ("struct Block with 12 elements"), used when an
  // array is too short.
  RecordShape(std::string_view expected, std::string_view length_expected) {
    desc_.expected = std::string(expected);
    desc_.length_expected = std::string(length_expected);
    desc_.invoke = [](internal::ErasedFn fn, Reader& r, void* record) -> Status {
      return reinterpret_cast<MemberFn>(fn)(r, *static_cast<T*>(record));
    };
    desc_.invoke_column = [](internal::ErasedFn fn, const RowReader& row, int i, void* record) -> Status {
      return reinterpret_cast<ColumnFn>(fn)(row, i, *static_cast<T*>(record));
    };
  }

  // The next member in record order, read by `fn` (a captureless lambda);
  // it has no writer and no column.
  RecordShape& member(std::string_view key, Presence presence, MemberFn fn) {
    assert(desc_.members.size() < 64 && "a record has at most 64 members");
    internal::MemberDesc m;
    m.key = std::string(key);
    m.presence = presence;
    m.fn = reinterpret_cast<internal::ErasedFn>(fn);
    desc_.members.push_back(std::move(m));
    internal::add_sorted(desc_);
    return *this;
  }
  // The next member: read with Reader::read into t.*Field, written with the
  // JSON writers, read from its column with RowReader::read. An optional
  // member holding none is written as null, or left out with kOmit.
  template <auto Field>
  RecordShape& field(std::string_view key, Presence presence, WhenNone when_none = WhenNone::kNull) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*Field)>;
    member(key, presence, [](Reader& r, T& t) -> Status { return read_member(r, t.*Field); });
    internal::MemberDesc& m = desc_.members.back();
    m.to_value = [](const void* rec, json& out) { write_value(static_cast<const T*>(rec)->*Field, out); };
    m.to_text = [](const void* rec, std::string& out, bool sorted) {
      write_text(static_cast<const T*>(rec)->*Field, out, sorted);
    };
    if constexpr (internal::IsOptional<M>::value) {
      if (when_none == WhenNone::kOmit) {
        m.is_none = [](const void* rec) { return !(static_cast<const T*>(rec)->*Field).has_value(); };
      }
    }
    if constexpr (requires(const RowReader& row, M& v) { row.read(0, v); }) {
      m.from_column = [](const RowReader& row, int i, void* rec) -> Status {
        return row.read(i, static_cast<T*>(rec)->*Field);
      };
    }
    return *this;
  }
  // A second accepted key for the last member; both count as one member
  // (given twice under either spelling is a duplicate, named by the main key).
  RecordShape& alias(std::string_view other_key) {
    desc_.members.back().alias = std::string(other_key);
    return *this;
  }
  // The column of the last member, where it is not the snake_case of its key.
  RecordShape& column(std::string_view name) {
    desc_.members.back().column = std::string(name);
    return *this;
  }
  // Reads the last member's column with `fn` instead (a stored form that
  // differs from the member's type, such as a flag kept as an i32).
  RecordShape& column_reader(ColumnFn fn) {
    // Kept erased and called back through its own type (invoke_column).
    desc_.members.back().column_fn = reinterpret_cast<internal::ErasedFn>(fn);
    return *this;
  }
  // The table's column list ("id, page_id, ..."), as every statement that
  // selects the record lists it: read_row fills the named members in this
  // order. A name that matches no member makes every read_row fail.
  RecordShape& columns(std::string_view list) {
    internal::set_columns(desc_, list);
    return *this;
  }
  // The value members keep when they are not given (default: T{}).
  RecordShape& initial(T value) {
    initial_ = std::move(value);
    return *this;
  }

  T initial_value() const { return initial_ ? *initial_ : T{}; }
  const internal::RecordDesc& desc() const { return desc_; }

  // A JSON object of the members (keys sorted).
  json to_value(const T& t) const { return internal::record_value(desc_, &t); }
  // Appends the object as JSON text: members in record order, or (sorted)
  // exactly the text of to_value(t).dump().
  void append_text(const T& t, std::string& out, bool sorted = false) const {
    internal::record_text(desc_, &t, out, sorted);
  }
  std::string text(const T& t, bool sorted = false) const {
    std::string out;
    append_text(t, out, sorted);
    return out;
  }
  // Reads the columns named by columns(), starting at column `first`.
  Result<T> read_row(const RowReader& row, int first = 0) const {
    T out = initial_value();
    Status st = internal::record_from_row(desc_, row, first, &out);
    if (!st.ok()) return st;
    return out;
  }
  // The same into an existing record, whose texts keep their storage: for
  // streaming many rows through one record. Members outside the column
  // list keep their values; after a failure the record is unspecified.
  Status read_row_into(const RowReader& row, T& out, int first = 0) const {
    return internal::record_from_row(desc_, row, first, &out);
  }

 private:
  template <class M>
  static Status read_member(Reader& r, M& v) {
    if constexpr (HasRecordShape<M>) {
      return r.read(record_shape(static_cast<const M*>(nullptr)), v);
    } else if constexpr (internal::IsOptionalRecord<M>::value) {
      return r.read(record_shape(static_cast<const typename M::value_type*>(nullptr)), v);
    } else if constexpr (internal::IsRecordList<M>::value) {
      return r.read(record_shape(static_cast<const typename M::value_type*>(nullptr)), v);
    } else if constexpr (std::is_enum_v<M>) {
      return r.read_enum(variant_names(static_cast<const M*>(nullptr)), v);
    } else {
      return r.read(v);
    }
  }
  template <class M>
  static void write_value(const M& v, json& out) {
    if constexpr (HasRecordShape<M>) {
      out = record_shape(static_cast<const M*>(nullptr)).to_value(v);
    } else if constexpr (internal::IsOptional<M>::value) {
      if (v) {
        write_value(*v, out);
      } else {
        out = nullptr;
      }
    } else if constexpr (internal::IsRecordList<M>::value) {
      out = json::array();
      for (const auto& item : v) write_value(item, out.emplace_back());
    } else {
      out = v;
    }
  }
  template <class M>
  static void write_text(const M& v, std::string& out, bool sorted) {
    if constexpr (HasRecordShape<M>) {
      record_shape(static_cast<const M*>(nullptr)).append_text(v, out, sorted);
    } else if constexpr (internal::IsOptional<M>::value) {
      if (v) {
        write_text(*v, out, sorted);
      } else {
        jsontext::append_null(out);
      }
    } else if constexpr (std::is_same_v<M, json> || std::is_same_v<M, std::vector<std::string>> ||
                         std::is_same_v<M, std::map<std::string, std::string>> || std::is_arithmetic_v<M> ||
                         std::is_convertible_v<const M&, std::string_view>) {
      jsontext::append(out, v);
    } else if constexpr (internal::IsRecordList<M>::value) {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        write_text(item, out, sorted);
      }
      out.push_back(']');
    } else {
      jsontext::append(out, json(v));
    }
  }

  internal::RecordDesc desc_;
  std::optional<T> initial_;
};

// Reads one whole JSON text with `read_fn`: white space may surround the
// value, anything else after it fails with "trailing characters". Errors end
// with " at line L column C".
Status read_text(std::string_view text, FunctionRef<Status(Reader&)> read_fn);
// Reads an already parsed value with `read_fn`, as serde's from_value does:
// errors carry no position suffix, objects are met in sorted key order (a
// parsed value holds no repeated keys), there is no nesting limit (the value
// was bounded when it was parsed), and an array longer than the record fails
// with "invalid length N, expected fewer elements in array". Implemented by
// serialising the value and reading that text.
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
// nesting too deep". Numbers are classified as nlohmann does: non-negative
// integers up to 2^64-1 unsigned, negative ones down to -2^63 signed,
// everything else floating point; a number beyond the double range fails
// with "number out of range". A repeated key keeps its last value. Parsing is
// iterative; never recursive on the stack.
Result<json> parse_json_text(std::string_view text, size_t max_depth);

// Message builders and value descriptions, for readers that check values
// themselves.
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);
// "string \"a\\\"b\"" (quotes, backslashes and control characters escaped).
std::string describe_string(std::string_view s);
// "floating point `2.5`" (shortest round-trip digits; 1e3 is `1000.0`).
std::string describe_float(double d);
// The description of a parsed value: "null", "boolean `true`",
// "integer `5`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_value(const json& value);

}  // namespace tavrin::jsonr

// The record shape: a record type declared once, with its members in record
// order and their JSON keys. From that one declaration the JSON reader reads
// the record (common/json_reader.h), the writers here write it as a JSON
// value or as JSON text, and the row read fills it from a statement row.
//
// The shape reads the record in either of two forms: a JSON object keyed by
// member (unknown keys skipped, a repeated known key refused before its value
// is read, missing required members reported in record order at the closing
// brace) or a JSON array holding the members in record order. The record's
// texts in errors are its expected-value text ("struct Block") and the
// element-count text the shape counts from its members ("struct Block with
// 12 elements", "... with 1 element").
//
// Every type with a shape converts to JSON through it: json(x), j = x,
// j["k"] = x and arrays of such records give the shape's value form (keys
// sorted), with no to_json of its own. A type that declares its own to_json
// beside it is written by that one instead.
//
// Example (the shape is a function-local static beside its area's JSON form,
// declared in the area's header so that argument-dependent lookup finds it):
//   struct ExecuteActionArgs {
//     std::string action_id;
//     json input;            // null when absent
//     bool dry_run = false;
//   };
//   const jsonr::RecordShape<ExecuteActionArgs>& record_shape(const ExecuteActionArgs*) {
//     using jsonr::Presence;
//     static const auto* shape = [] {
//       auto* s = new jsonr::RecordShape<ExecuteActionArgs>("struct ExecuteActionArgs");
//       s->field<&ExecuteActionArgs::action_id>("actionId", Presence::kRequired)
//           .field<&ExecuteActionArgs::input>("input", Presence::kDefault)
//           .field<&ExecuteActionArgs::dry_run>("dryRun", Presence::kDefault);
//       return s;
//     }();
//     return *shape;
//   }
//   auto args = jsonr::parse_record_text(
//       record_shape(static_cast<const ExecuteActionArgs*>(nullptr)), text);
//   json echo = *args;  // {"actionId": ..., "dryRun": ..., "input": ...}
//
// This header is light on purpose: every area's JSON header includes it. The
// reader is only declared here; a file that declares a shape's members
// includes common/json_reader.h.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_text.h"
#include "common/row.h"
#include "common/status.h"
#include "common/value_set.h"

namespace tavrin::jsonr {

struct ArgDoc;

// How a record member behaves when it is not given.
enum class Presence : uint8_t {
  kRequired,  // object: "missing field"; array: "invalid length"
  kOptional,  // object: may be absent (keeps its default, e.g. none);
              // array: its element must be present (null allowed)
  kDefault,   // may be absent from both forms (keeps its default)
};

// Whether a member that holds none (an empty optional) is written as null
// or left out of the written object.
enum class WhenNone : uint8_t { kNull, kOmit };

class Reader;

// A JSON member kept as its compact text (what jsontext::compact writes for
// its value) rather than as a value: JSON text writers copy it as it stands,
// so a stored value reaches a reply without being parsed and written again.
// The value writer and get() parse it; the JSON reader reads any value and
// keeps its compact text.
struct RawJson {
  std::string text = "null";

  json get() const;
  bool operator==(const RawJson&) const = default;
};
// Fills `out` from stored text: as it stands when it is already compact
// text (jsontext::is_compact), else parsed (nesting up to `max_depth`) and
// written compact again; the compact text of `fallback` when it does not
// parse.
Status read_raw_json(const RowReader& row, int i, RawJson& out, const json& fallback, size_t max_depth = 128);
// The text read_raw_json would hold for `stored`, without copying it:
// `stored` itself when it is compact already, else its rewrite, kept in
// `rewritten`. For rows written straight into a reply.
std::string_view raw_json_text(std::string_view stored, std::string& rewritten, const json& fallback,
                               size_t max_depth = 128);

// A record nested in another (as a member, an optional member or a list) is
// found through `record_shape(const U*)`, declared beside the nested record
// and found by argument-dependent lookup. A field-less enumeration member
// (values 0..N-1) is read with read_enum from the names that
// `variant_names(const E*)` gives (found the same way) and written through
// its to_json; its column needs a column_reader.

// The JSON type a member takes as an argument of a command, a tool or an
// action (common/arg_reader.h reads it and writes its schema); kNone for a
// member arguments never carry.
enum class ArgKind : uint8_t {
  kNone,
  kString,
  kBool,
  kNumber,
  kInteger,
  kCount,
  kInt32,
  kValue,
  kStringList,
  kRecord,  // a record or a list of records, read by its shape in its place
};

namespace internal {
using ErasedFn = void (*)();
struct RecordDesc;
struct MemberDesc {
  std::string key;
  std::string key_text;  // `"key":` as the text writer puts it before the value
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
  // As an argument (common/arg_reader.h).
  ArgKind arg_kind = ArgKind::kNone;
  bool arg_optional = false;     // a std::optional member: absence leaves it empty
  bool empty_is_value = false;   // the tool door keeps "" (it reads it as absent otherwise)
  bool in_input = false;         // the command door reads it from the nested object `input`
  bool listed_required = false;  // the schema lists it as required though the readers do not
  bool tool_list_words = false;  // the command door refuses the list as the tool door does
  bool null_is_given = false;    // the command door takes a present null for the list as given
  bool texts_taken = false;      // the command door takes a list's texts and passes over the rest
  bool missing_named_by_key = false;  // a missing member is named by its key, not by its alias
  // Judges the record once the member is read, before any later member.
  Status (*check)(const void* record) = nullptr;
  std::string tool_key;          // the key the tool door reads it under, where not `key`
  std::string schema;            // its JSON Schema as JSON text; empty: the plain type of its kind
  void (*from_arg)(const json& value, void* record) = nullptr;  // stores a value the reader checked
  // Reads a record member (a record, an optional one or a list) from a
  // value with the record reader; kept for every such member, used once
  // argument() marks it.
  Status (*parse_arg)(const json& value, void* record) = nullptr;
  // For the generated reference (common/arg_doc.h): the type as written
  // there (empty where a reader of its own hides it), the shape of a record
  // member or of a list's records, the texts it takes, a note, and a
  // function describing a value read by hand.
  std::string_view doc_type;
  const RecordDesc& (*nested)() = nullptr;
  ValueSet values;
  std::string note;
  ArgDoc (*doc)() = nullptr;
};
struct RecordDesc {
  std::string expected;  // "struct Block"
  std::vector<MemberDesc> members;
  Status (*invoke)(ErasedFn fn, Reader& r, void* record) = nullptr;
  Status (*invoke_column)(ErasedFn fn, const RowReader& row, int i, void* record) = nullptr;
  std::vector<uint8_t> sorted;       // member indexes in key order
  std::vector<uint8_t> row_members;  // the member each selected column fills
  std::string column_error;          // a column list naming no member
  // Writes the value of a record its members are not given into (for the
  // reference's defaults), through the shape that owns the description.
  void (*initial)(const void* owner, json& out) = nullptr;
  const void* owner = nullptr;
};
// "struct Block with 12 elements": the expected text and the member count.
std::string length_expected(const RecordDesc& desc);
// jsontext::append for a JSON value under a name of its own: a call of the
// overloaded name with a JSON value makes the compiler weigh the value's
// conversions to every overload's type, which costs every file that merely
// includes this header.
void append_json(std::string& out, const json& value);
json record_value(const RecordDesc& desc, const void* record);
void record_value_into(const RecordDesc& desc, const void* record, json& out);
void record_text(const RecordDesc& desc, const void* record, std::string& out, bool sorted);
Status record_from_row(const RecordDesc& desc, const RowReader& row, int first, void* record);
void set_columns(RecordDesc& desc, std::string_view columns);
void add_sorted(RecordDesc& desc);
// Reads any JSON value into its compact text.
Status read_raw_json_value(Reader& r, RawJson& out);
// Reads `value` into `out` with `fn` (the record reader over the value, as
// jsonr::read_value reads it).
Status read_arg_value(const json& value, Status (*fn)(Reader& r, void* out), void* out);

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class M>
struct Unoptional {
  using type = M;
};
template <class M>
struct Unoptional<std::optional<M>> {
  using type = M;
};

// The argument kind of a member type (its optional form included).
template <class M>
constexpr ArgKind arg_kind_of() {
  using V = typename Unoptional<M>::type;
  if constexpr (std::is_same_v<V, std::string>) {
    return ArgKind::kString;
  } else if constexpr (std::is_same_v<V, bool>) {
    return ArgKind::kBool;
  } else if constexpr (std::is_same_v<V, double>) {
    return ArgKind::kNumber;
  } else if constexpr (std::is_same_v<V, int64_t>) {
    return ArgKind::kInteger;
  } else if constexpr (std::is_same_v<V, uint32_t>) {
    return ArgKind::kCount;
  } else if constexpr (std::is_same_v<V, int32_t>) {
    return ArgKind::kInt32;
  } else if constexpr (std::is_same_v<V, json>) {
    return ArgKind::kValue;
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    return ArgKind::kStringList;
  } else {
    return ArgKind::kNone;
  }
}
// Stores a value the argument reader has checked against the member's kind
// (a list: an array of strings; an integer: one that fits int64_t).
template <class M, class J>
void store_arg(const J& value, M& out) {
  using V = typename Unoptional<M>::type;
  if constexpr (arg_kind_of<M>() == ArgKind::kValue) {
    out = value;
  } else if constexpr (arg_kind_of<M>() == ArgKind::kStringList) {
    V list;
    list.reserve(value.size());
    for (const J& e : value) list.push_back(e.template get<std::string>());
    out = std::move(list);
  } else {
    out = value.template get<V>();
  }
}
}  // namespace internal

template <class U>
concept HasRecordShape = requires(const U* u) {
  record_shape(u);
};

template <class E>
concept HasVariantNames = std::is_enum_v<E> && requires(const E* e) {
  variant_names(e);
};

namespace internal {
template <class M>
struct IsRecordList : std::false_type {};
template <class M>
requires HasRecordShape<M>
struct IsRecordList<std::vector<M>> : std::true_type {
};
template <class M>
struct IsOptionalRecordList : std::false_type {};
template <class M>
requires HasRecordShape<M>
struct IsOptionalRecordList<std::optional<std::vector<M>>> : std::true_type {
};
template <class M>
struct IsOptionalRecord : std::false_type {};
template <class M>
requires HasRecordShape<M>
struct IsOptionalRecord<std::optional<M>> : std::true_type {
};

template <class M>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};
template <class M>
struct IsVector : std::false_type {};
template <class V>
struct IsVector<std::vector<V>> : std::true_type {};

// The type of a member as the reference writes it; empty for one it cannot
// name.
template <class M>
constexpr std::string_view doc_type_of() {
  using V = typename Unoptional<M>::type;
  if constexpr (std::is_same_v<V, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<V, bool>) {
    return "boolean";
  } else if constexpr (std::is_floating_point_v<V>) {
    return "number";
  } else if constexpr (std::is_integral_v<V>) {
    return "integer";
  } else if constexpr (std::is_enum_v<V>) {
    return "string";
  } else if constexpr (std::is_same_v<V, json> || std::is_same_v<V, RawJson>) {
    return "any JSON value";
  } else if constexpr (HasRecordShape<V>) {
    return "object";
  } else if constexpr (IsRecordList<V>::value) {
    return "array of objects";
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    return "array of strings";
  } else if constexpr (IsVector<V>::value) {
    if constexpr (std::is_floating_point_v<typename V::value_type>) return "array of numbers";
    if constexpr (std::is_integral_v<typename V::value_type>) return "array of integers";
    if constexpr (std::is_same_v<typename V::value_type, json>) return "array";
    return {};
  } else if constexpr (std::is_same_v<V, std::map<std::string, std::string>>) {
    return "object of texts";
  } else if constexpr (IsMap<V>::value) {
    return "object";
  } else {
    return {};
  }
}

// The shape of a record member, or of the records of a list member.
template <class M>
constexpr auto nested_of() -> const RecordDesc& (*)() {
  using V = typename Unoptional<M>::type;
  if constexpr (HasRecordShape<V>) {
    return []() -> const RecordDesc& { return record_shape(static_cast<const V*>(nullptr)).desc(); };
  } else if constexpr (IsRecordList<V>::value) {
    return
        []() -> const RecordDesc& { return record_shape(static_cast<const typename V::value_type*>(nullptr)).desc(); };
  } else {
    return nullptr;
  }
}
}  // namespace internal

// Declares a record type once: its expected-value text and its members in
// record order, each with its JSON key. From that one declaration it reads
// the record (keyed and positional forms), writes it as a JSON value (keys
// sorted) or as JSON text (in record order, or sorted like the value), and
// reads it from a statement row whose columns the table's column-list
// constant names. Build it once (function-local static) and share it; it is
// immutable after construction and safe to use from any thread.
template <class T>
class RecordShape {
 public:
  using MemberFn = Status (*)(Reader&, T&);
  using ColumnFn = Status (*)(const RowReader&, int, T&);

  // `expected`: the expected-value text ("struct Block"). The element-count
  // text that a too-short array is refused with is counted from the members.
  explicit RecordShape(std::string_view expected) {
    desc_.expected = std::string(expected);
    desc_.invoke = [](internal::ErasedFn fn, Reader& r, void* record) -> Status {
      return reinterpret_cast<MemberFn>(fn)(r, *static_cast<T*>(record));
    };
    desc_.invoke_column = [](internal::ErasedFn fn, const RowReader& row, int i, void* record) -> Status {
      return reinterpret_cast<ColumnFn>(fn)(row, i, *static_cast<T*>(record));
    };
    desc_.owner = this;
    desc_.initial = [](const void* owner, json& out) {
      const auto* shape = static_cast<const RecordShape*>(owner);
      const T initial = shape->initial_value();
      internal::record_value_into(shape->desc(), &initial, out);
    };
  }
  // The older spelling with the element-count text written out. The text is
  // counted from the members all the same, so a stale count cannot reach a
  // client; the second argument is not used.
  RecordShape(std::string_view expected, std::string_view /*length_expected*/) : RecordShape(expected) {}
  // The description refers back to its shape (for the reference's defaults).
  RecordShape(const RecordShape&) = delete;
  RecordShape& operator=(const RecordShape&) = delete;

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
    m.doc_type = internal::doc_type_of<M>();
    m.nested = internal::nested_of<M>();
    if constexpr (HasVariantNames<typename internal::Unoptional<M>::type>) {
      m.values.values = variant_names(static_cast<const typename internal::Unoptional<M>::type*>(nullptr));
    }
    if constexpr (requires(const RowReader& row, M& v) { row.read(0, v); }) {
      m.from_column = [](const RowReader& row, int i, void* rec) -> Status {
        return row.read(i, static_cast<T*>(rec)->*Field);
      };
    }
    if constexpr (internal::arg_kind_of<M>() != ArgKind::kNone) {
      m.arg_kind = internal::arg_kind_of<M>();
      m.arg_optional = internal::IsOptional<M>::value;
      m.from_arg = [](const json& v, void* rec) { internal::store_arg<M, json>(v, static_cast<T*>(rec)->*Field); };
    } else if constexpr (HasRecordShape<M> || internal::IsOptionalRecord<M>::value ||
                         internal::IsRecordList<M>::value || internal::IsOptionalRecordList<M>::value) {
      m.arg_optional = internal::IsOptional<M>::value;
      m.parse_arg = [](const json& v, void* rec) -> Status {
        return internal::read_arg_value(
            v, [](Reader& r, void* out) -> Status { return read_member(r, *static_cast<M*>(out)); },
            &(static_cast<T*>(rec)->*Field));
      };
    }
    return *this;
  }
  // The last member, a record or a list of records, is an argument: read
  // in its place by the record reader, whose message is the refusal of a
  // value it does not take.
  RecordShape& argument() {
    assert(desc_.members.back().parse_arg != nullptr && "a record member");
    desc_.members.back().arg_kind = ArgKind::kRecord;
    return *this;
  }
  // Argument facts of the last member (common/arg_reader.h): its JSON
  // Schema as JSON text, where it says more than its type.
  RecordShape& schema(std::string_view json_text) {
    desc_.members.back().schema = std::string(json_text);
    return *this;
  }
  // For the reference (common/arg_doc.h): the last member's type where a
  // reader of its own hides it ("string", "object", ...).
  RecordShape& doc_type(std::string_view type) {
    desc_.members.back().doc_type = type;
    return *this;
  }
  // The texts the last member takes: the set its reader or check holds it to.
  RecordShape& one_of(const ValueSet& values) {
    desc_.members.back().values = values;
    return *this;
  }
  // What the reference says of the last member beyond its type: how to
  // write it, where the error alone would not tell.
  RecordShape& note(std::string_view text) {
    desc_.members.back().note = std::string(text);
    return *this;
  }
  // The function that describes the last member's value, read by hand
  // past the record reader (its members, variants, values).
  RecordShape& described_by(ArgDoc (*doc)()) {
    desc_.members.back().doc = doc;
    return *this;
  }
  // The tool door keeps an empty text as a value (by default it reads ""
  // as absent, as the model's empty placeholders are meant).
  RecordShape& empty_is_value() {
    desc_.members.back().empty_is_value = true;
    return *this;
  }
  // The command door reads the member from the nested object `input`.
  RecordShape& in_input() {
    desc_.members.back().in_input = true;
    return *this;
  }
  // The tool door reads the member under another key (and its schema names
  // it so).
  RecordShape& tool_key(std::string_view key) {
    desc_.members.back().tool_key = std::string(key);
    return *this;
  }
  // The schema lists the member as required, though every door reads its
  // absence as none.
  RecordShape& listed_required() {
    desc_.members.back().listed_required = true;
    return *this;
  }
  // The command door refuses the last member, a list, in the tool door's
  // words ("<key> must be an array", "<key> must contain strings"), a
  // missing one included.
  RecordShape& tool_list_words() {
    desc_.members.back().tool_list_words = true;
    return *this;
  }
  // The command door takes a present null for the last member, a list, as
  // given, and so refuses it as no array (by default null is none there).
  RecordShape& null_is_given() {
    desc_.members.back().null_is_given = true;
    return *this;
  }
  // The command door refuses nothing of the last member, a list: it takes
  // the texts of an array, passes over its other items, and reads any other
  // value as none.
  RecordShape& texts_taken() {
    desc_.members.back().texts_taken = true;
    return *this;
  }
  // Once the last member is read, at every door, `Fn` (Status of const T&)
  // judges the record so far: its refusal is the answer, before any later
  // member is read or found missing.
  template <auto Fn>
  RecordShape& then_check() {
    desc_.members.back().check = [](const void* rec) -> Status { return Fn(*static_cast<const T*>(rec)); };
    return *this;
  }
  // A second accepted key for the last member; both count as one member
  // (given twice under either spelling is a duplicate, named by the main key).
  RecordShape& alias(std::string_view other_key) {
    desc_.members.back().alias = std::string(other_key);
    return *this;
  }
  // A missing last member is named by its key rather than by its alias.
  RecordShape& missing_named_by_key() {
    desc_.members.back().missing_named_by_key = true;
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
  // The reader's type is a parameter (always Reader) so that this header
  // needs only its declaration; the body is compiled where a shape declares
  // its members, which includes the reader.
  template <class R, class M>
  static Status read_member(R& r, M& v) {
    if constexpr (HasRecordShape<M>) {
      return r.read(record_shape(static_cast<const M*>(nullptr)), v);
    } else if constexpr (internal::IsOptionalRecord<M>::value) {
      return r.read(record_shape(static_cast<const typename M::value_type*>(nullptr)), v);
    } else if constexpr (internal::IsRecordList<M>::value) {
      return r.read(record_shape(static_cast<const typename M::value_type*>(nullptr)), v);
    } else if constexpr (internal::IsOptionalRecordList<M>::value) {
      return r.read(record_shape(static_cast<const typename M::value_type::value_type*>(nullptr)), v);
    } else if constexpr (std::is_enum_v<M>) {
      return r.read_enum(variant_names(static_cast<const M*>(nullptr)), v);
    } else if constexpr (std::is_same_v<M, RawJson>) {
      return internal::read_raw_json_value(r, v);
    } else {
      return r.read(v);
    }
  }
  template <class M>
  static void write_value(const M& v, json& out) {
    if constexpr (HasRecordShape<M>) {
      out = record_shape(static_cast<const M*>(nullptr)).to_value(v);
    } else if constexpr (std::is_same_v<M, RawJson>) {
      out = v.get();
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
    } else if constexpr (std::is_same_v<M, RawJson>) {
      out += v.text;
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
      internal::append_json(out, json(v));
    }
  }

  internal::RecordDesc desc_;
  std::optional<T> initial_;
};

// A type whose own namespace declares a to_json for it keeps that one, even
// when it has a shape.
template <class T>
concept HasOwnToJson = requires(json& j, const T& t) {
  to_json(j, t);
};
template <class T>
concept WrittenByShape = HasRecordShape<T> && !HasOwnToJson<T>;

}  // namespace tavrin::jsonr

// The one serializer of every record with a shape: the JSON library asks its
// serializer template how to write a type, and this is the answer for every T
// that has a shape (and no to_json of its own).
NLOHMANN_JSON_NAMESPACE_BEGIN
template <class T>
requires tavrin::jsonr::WrittenByShape<T>
struct adl_serializer<T, void> {
  template <class Json>
  static void to_json(Json& j, const T& t) {
    j = record_shape(&t).to_value(t);
  }
};
NLOHMANN_JSON_NAMESPACE_END

// Records and enumerations for the JSON reader: a record read as its shape
// declares it, from an object (members by key or alias, unknown keys
// skipped, missing and repeated members refused) or from an array (members
// by position), and the variant names of field-less enumerations.
#include <algorithm>

#include "common/json_reader.h"
#include "common/json_reader_internal.h"

namespace tavrin::jsonr {

// ---------------------------------------------------------------------------
// Enumerations.

Status Reader::read_variant_name(std::span<const std::string_view> names, size_t& index, std::string_view expected) {
  // The whole string is parsed before it is compared, and the match is exact, case included. On
  // failure `index` keeps its old value.
  int c = skip_ws();
  if (c < 0) return fail_peek(std::string(internal::kEofValue));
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

// Accepts a variant either as a plain string or as an object whose single key is the name and
// whose value is null, as in {"a":null}. The object form has two paths, which differ in the order
// of their checks and in the errors they give.
Status Reader::read_variant(std::span<const std::string_view> names, size_t& index) {
  int c = skip_ws();
  if (c == '"') return read_variant_name(names, index);
  if (c != '{') {
    if (from_value_) return fail_invalid_type("string or map");
    return fail_peek(std::string(c < 0 ? internal::kEofValue : internal::kExpectedValue));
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
    // Remembers where the value starts, so that it can be stepped over now and judged later, once
    // the member count and the name have passed.
    const size_t value_at = pos_;
    TAVRIN_RETURN_IF_ERROR(skip_value());
    TAVRIN_RETURN_IF_ERROR(next_key(first, has, other));
    if (has) return fail_here(invalid_value("map", "map with a single key"));
    // When next_key finds no further member, pos_ rests on the closing brace. For {"a":null}
    // starting at 0, value_at is 5, the brace is at 9 and end is 10.
    const size_t end = pos_ + 1;
    auto it = std::find(names.begin(), names.end(), key);
    if (it == names.end()) return fail_here(unknown_variant(key, names));
    pos_ = value_at;
    bool is_null = false;
    TAVRIN_RETURN_IF_ERROR(read_null(is_null));
    if (!is_null) return fail_invalid_type("unit");
    index = static_cast<size_t>(it - names.begin());
    // Reading the null left pos_ just behind the value, so it has to move past the brace again.
    pos_ = end;
    return Status();
  }
  TAVRIN_RETURN_IF_ERROR(enter());
  ++pos_;
  c = skip_ws();
  if (c < 0) return fail_peek(std::string(internal::kEofValue));
  TAVRIN_RETURN_IF_ERROR(read_variant_name(names, index));
  TAVRIN_RETURN_IF_ERROR(parse_colon());
  c = skip_ws();
  if (c < 0) return fail_peek(std::string(internal::kEofValue));
  if (c != 'n') return fail_invalid_type("unit");
  ++pos_;
  // The 'n' is already consumed, so only the rest of the word is matched.
  TAVRIN_RETURN_IF_ERROR(parse_ident("ull"));
  leave();
  c = skip_ws();
  if (c == '}') {
    ++pos_;
    return Status();
  }
  // Whatever follows the null other than a brace is refused here, a comma and a second member
  // included.
  return fail_here(std::string(c < 0 ? internal::kEofObject : internal::kExpectedValue));
}

// ---------------------------------------------------------------------------
// Records.

Status Reader::read_record(const internal::RecordDesc& desc, void* record) {
  int c = skip_ws();
  if (c < 0) return fail_peek(std::string(internal::kEofValue));
  if (c != '{' && c != '[') return fail_invalid_type(desc.expected);
  TAVRIN_RETURN_IF_ERROR(enter());
  ++pos_;
  Status st = c == '{' ? read_keyed(desc, record) : read_positional(desc, record);
  if (!st.ok()) return st;
  leave();
  return Status();
}

Status Reader::read_keyed(const internal::RecordDesc& desc, void* record) {
  // One bit per member, by its index in desc.members. A shape can thus have at most 64 members,
  // since shifting a uint64_t by 64 or more is undefined.
  uint64_t given = 0;
  bool first = true;
  std::string key;
  for (;;) {
    bool has = false;
    TAVRIN_RETURN_IF_ERROR(next_key(first, has, key));
    if (!has) break;
    size_t index = 0;
    // Looks for the first member whose key or alias matches. The test for an empty alias keeps an
    // empty key in the input from matching a member that has no alias.
    while (index < desc.members.size() && desc.members[index].key != key &&
           (desc.members[index].alias.empty() || desc.members[index].alias != key)) {
      ++index;
    }
    if (index == desc.members.size()) {
      // Unknown keys set no bit, so repeating one is not an error.
      TAVRIN_RETURN_IF_ERROR(parse_colon());
      TAVRIN_RETURN_IF_ERROR(skip_value());
      continue;
    }
    const internal::MemberDesc& m = desc.members[index];
    const uint64_t bit = uint64_t{1} << index;
    // A key and its alias lead to the same index, so giving both counts as a repeat, and the error
    // names the member by its key. The check comes before the second value is read, so the first
    // one is not overwritten.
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
  // Runs only once the object is exhausted, because members may come in any order. With several
  // required members missing, the first one declared is reported.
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
      return Status::invalid_argument(invalid_length(length, internal::kFewerElements));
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
    // With two members, [1,2,] is a trailing comma and [1,2,3] is trailing characters. The surplus
    // element is not parsed.
    return fail_peek(std::string(skip_ws() == ']' ? internal::kTrailingComma : internal::kTrailingCharacters));
  }
  return fail_peek(std::string(c < 0 ? internal::kEofList : internal::kTrailingCharacters));
}

}  // namespace tavrin::jsonr

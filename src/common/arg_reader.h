// Reading an operation's argument record through one of its doors, and the
// JSON Schema of that record.
//
// One record shape (common/record_shape.h) declares an operation's
// arguments; each door reads them with the wording and the leniency its
// callers have always seen:
//   - command (clients): a value of the wrong JSON type counts as absent;
//     a missing required member is "Missing string argument: <key>",
//     "Missing number argument: <key>", "Missing bool argument: <key>",
//     "Missing argument: <key>" (any value), or, for a list, "Missing array
//     argument: <key>" and "Invalid string array item: <key>". Members
//     marked in_input are read from the nested object `input` ("Missing
//     argument: input" before anything else when it is absent; a non-object
//     holds no members), and a missing required text there is "Missing
//     string field: <key>".
//   - tool (the model): an empty text counts as absent unless the member
//     says empty_is_value; a missing required member is "Missing required
//     parameter: <key>" ("Missing required number: <key>" for a number); a
//     list that is no array of strings is "<key> must be an array" or
//     "<key> must contain strings".
//   - action (automation and the action catalogue): "Missing action input:
//     <key>" for every missing required member; lists as the tool door.
// A list marked tool_list_words is refused at the command door in the tool
// door's words, a missing one as "<key> must be an array"; one marked
// null_is_given takes a present null there as given (no array), and one
// marked texts_taken takes the texts of an array there and refuses nothing
// (an optional one of another value is none). Members
// are read in record order, so the first missing required member decides
// the error, and a member's then_check judges the record before any later
// member is read; an absent optional member keeps its initial value. A
// member with a tool_key is read under that key at the tool door, and the
// schema names it so. A member with an alias (a list excepted) is read
// under its key and, where that gives no value, under the alias, which is
// the key a missing one is named by (its own key with missing_named_by_key). An integer is one that fits a signed
// 64-bit integer (an int32_t member keeps its low 32 bits); a count
// (uint32_t) is a non-negative integer cut to its low 32 bits ("Missing u32
// argument: <key>" at the command door). A record member marked argument()
// is "Missing argument: <key>" at the command door when absent; any value
// given, null included, is read by the record reader in the member's place,
// and its message refuses what it does not take.
#pragma once

#include <cstdint>

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"

namespace tavrin::jsonr {

enum class Door : uint8_t { kCommand, kTool, kAction };

// Reads the members of `desc` from `args` into `record` (a T of the shape).
Status read_args_into(const internal::RecordDesc& desc, const json& args, Door door, void* record);

template <class T>
Result<T> read_args(const RecordShape<T>& shape, const json& args, Door door) {
  T out = shape.initial_value();
  Status st = read_args_into(shape.desc(), args, door, &out);
  if (!st.ok()) return st;
  return out;
}

// {"type":"object","properties":{...},"required":[...]}: each member's
// schema text (or {"type":<its kind's type>}), and the required members
// (and those listed as required) in record order; "required" only when
// some member is.
json args_schema(const internal::RecordDesc& desc);
// One member's part of it: its schema text, or {"type": <its kind's type>}.
json member_schema(const internal::MemberDesc& member);
// The JSON Schema type of a kind ("object" for a value, a record or none).
std::string_view kind_type(ArgKind kind);

}  // namespace tavrin::jsonr

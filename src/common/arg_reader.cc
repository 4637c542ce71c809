// The door readers of argument records and the schema they imply.
#include "common/arg_reader.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace tavrin::jsonr {

namespace {

using internal::MemberDesc;
using internal::RecordDesc;

Status missing(std::string_view prefix, std::string_view key) {
  std::string text(prefix);
  text += key;
  return Status::invalid_argument(std::move(text));
}

const json* find_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An integer that fits int64_t, as one.
std::optional<int64_t> as_int64(const json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// What a door says of a required member it did not find.
std::string_view missing_prefix(const MemberDesc& m, Door door) {
  if (door == Door::kAction) return "Missing action input: ";
  if (door == Door::kTool) return m.arg_kind == ArgKind::kNumber ? "Missing required number: " : "Missing required parameter: ";
  switch (m.arg_kind) {
    case ArgKind::kString:
      return m.in_input ? "Missing string field: " : "Missing string argument: ";
    case ArgKind::kNumber:
      return "Missing number argument: ";
    case ArgKind::kBool:
      return "Missing bool argument: ";
    case ArgKind::kStringList:
      return "Missing array argument: ";
    case ArgKind::kCount:
      return "Missing u32 argument: ";
    case ArgKind::kInteger:
    case ArgKind::kInt32:
    case ArgKind::kValue:
    case ArgKind::kRecord:
    case ArgKind::kNone:
      break;
  }
  return "Missing argument: ";
}

// A list member: the command door reads an absent or null optional list as
// none (null_is_given: only an absent one); the others read only an absent
// one so. A member with tool_list_words is refused at the command door as
// at the tool door, and a missing one as no array; one with texts_taken is
// never refused there.
Status read_list(const MemberDesc& m, std::string_view key, const json* v, Door door, void* record) {
  if (door == Door::kCommand && m.texts_taken) {
    if (v == nullptr || !v->is_array()) return Status();
    json texts = json::array();
    for (const json& e : *v) {
      if (e.is_string()) texts.push_back(e);
    }
    m.from_arg(texts, record);
    return Status();
  }
  const bool command_words = door == Door::kCommand && !m.tool_list_words;
  const bool absent = v == nullptr || (door == Door::kCommand && !m.null_is_given && v->is_null());
  if (absent) {
    if (m.presence != Presence::kRequired) return Status();
    if (door != Door::kCommand || command_words) return missing(missing_prefix(m, door), key);
  }
  if (absent || !v->is_array()) {
    if (command_words) return missing("Missing array argument: ", key);
    return Status::invalid_argument(std::string(key) + " must be an array");
  }
  for (const json& e : *v) {
    if (e.is_string()) continue;
    if (command_words) return missing("Invalid string array item: ", key);
    return Status::invalid_argument(std::string(key) + " must contain strings");
  }
  m.from_arg(*v, record);
  return Status();
}

// Stores `v` when it is a value of the member's kind as `door` reads it;
// false when it counts as absent.
bool take_value(const MemberDesc& m, const json& v, Door door, void* record) {
  switch (m.arg_kind) {
    case ArgKind::kString:
      if (!v.is_string() || (door == Door::kTool && !m.empty_is_value && v.get_ref<const std::string&>().empty())) {
        return false;
      }
      m.from_arg(v, record);
      return true;
    case ArgKind::kBool:
      if (!v.is_boolean()) return false;
      m.from_arg(v, record);
      return true;
    case ArgKind::kNumber:
      if (!v.is_number()) return false;
      m.from_arg(json(v.get<double>()), record);
      return true;
    case ArgKind::kInteger:
      if (auto n = as_int64(v)) {
        m.from_arg(json(*n), record);
        return true;
      }
      return false;
    case ArgKind::kCount: {
      // A non-negative integer, cut to its low 32 bits. The tool door also
      // takes one held signed (a value built in process, or "-0").
      uint64_t n = 0;
      if (v.is_number_unsigned()) {
        n = v.get<uint64_t>();
      } else if (door == Door::kTool && v.is_number_integer() && v.get<int64_t>() >= 0) {
        n = static_cast<uint64_t>(v.get<int64_t>());
      } else {
        return false;
      }
      m.from_arg(json(static_cast<uint32_t>(n & 0xFFFFFFFFu)), record);
      return true;
    }
    case ArgKind::kInt32:
      // An integer that fits int64_t, cut to its low 32 bits as a signed value.
      if (auto n = as_int64(v)) {
        m.from_arg(json(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*n) & 0xFFFFFFFFu))), record);
        return true;
      }
      return false;
    case ArgKind::kValue:
      m.from_arg(v, record);
      return true;
    case ArgKind::kStringList:
    case ArgKind::kRecord:
    case ArgKind::kNone:
      break;
  }
  return false;
}

// A member with an alias is read under its key, then, where that gives no
// value, under the alias; a missing one is named by the alias (or, marked
// missing_named_by_key, by its key).
Status read_member(const MemberDesc& m, std::string_view key, const json* v, const json* alias, Door door,
                   void* record) {
  if (m.arg_kind == ArgKind::kStringList) return read_list(m, key, v, door, record);
  bool taken = false;
  if (m.arg_kind == ArgKind::kRecord) {
    if (v == nullptr) v = alias;
    if (v != nullptr) return m.parse_arg(*v, record);
  } else {
    taken = v != nullptr && take_value(m, *v, door, record);
    if (!taken && alias != nullptr) taken = take_value(m, *alias, door, record);
  }
  if (taken || m.presence != Presence::kRequired) return Status();
  return missing(missing_prefix(m, door), m.alias.empty() || m.missing_named_by_key ? key : std::string_view(m.alias));
}

// The key a door reads the member under.
std::string_view door_key(const MemberDesc& m, Door door) {
  return door == Door::kTool && !m.tool_key.empty() ? std::string_view(m.tool_key) : std::string_view(m.key);
}

}  // namespace

Status read_args_into(const RecordDesc& desc, const json& args, Door door, void* record) {
  const json* input = nullptr;
  if (door == Door::kCommand) {
    for (const MemberDesc& m : desc.members) {
      if (!m.in_input) continue;
      input = find_member(args, "input");
      if (input == nullptr) return missing("Missing argument: ", "input");
      break;
    }
  }
  for (const MemberDesc& m : desc.members) {
    if (m.arg_kind == ArgKind::kNone) continue;
    const json& from = (door == Door::kCommand && m.in_input) ? *input : args;
    const std::string_view key = door_key(m, door);
    const json* alias = m.alias.empty() ? nullptr : find_member(from, m.alias);
    TAVRIN_RETURN_IF_ERROR(read_member(m, key, find_member(from, key), alias, door, record));
    if (m.check != nullptr) TAVRIN_RETURN_IF_ERROR(m.check(record));
  }
  return Status();
}

std::string_view kind_type(ArgKind kind) {
  switch (kind) {
    case ArgKind::kString:
      return "string";
    case ArgKind::kBool:
      return "boolean";
    case ArgKind::kNumber:
      return "number";
    case ArgKind::kInteger:
    case ArgKind::kCount:
    case ArgKind::kInt32:
      return "integer";
    case ArgKind::kStringList:
      return "array";
    case ArgKind::kValue:
    case ArgKind::kRecord:
    case ArgKind::kNone:
      break;
  }
  return "object";
}

json member_schema(const MemberDesc& m) {
  if (!m.schema.empty()) return json::parse(m.schema);
  if (m.arg_kind == ArgKind::kStringList) return json{{"type", "array"}, {"items", {{"type", "string"}}}};
  return json{{"type", kind_type(m.arg_kind)}};
}

json args_schema(const RecordDesc& desc) {
  json properties = json::object();
  json required = json::array();
  for (const MemberDesc& m : desc.members) {
    if (m.arg_kind == ArgKind::kNone) continue;
    const std::string key(door_key(m, Door::kTool));
    properties[key] = member_schema(m);
    if (m.presence == Presence::kRequired || m.listed_required) required.push_back(key);
  }
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace tavrin::jsonr

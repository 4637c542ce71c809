// Text and JSON forms of the conversation records.
#include "common/chat.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_text.h"

namespace tavrin::chat {

// Converts conversation records to and from their text and JSON forms. Roles map to fixed words;
// tool calls are both written and read through one shared record shape, so the two directions stay
// in step. Messages become JSON objects, while a tool definition is appended piece by piece to fix
// its member order.
std::string_view role_text(Role role) {
  switch (role) {
    case Role::kSystem: return "system";
    case Role::kUser: return "user";
    case Role::kAssistant: return "assistant";
    case Role::kTool: return "tool";
  }
  // Reached just for a value outside the enumerators, such as one cast from an integer.
  return "user";
}

Role role_from_text(std::string_view text) {
  if (text == "system") return Role::kSystem;
  if (text == "assistant") return Role::kAssistant;
  if (text == "tool") return Role::kTool;
  return Role::kUser;
}

std::string_view role_label(Role role) {
  switch (role) {
    case Role::kSystem: return "System";
    case Role::kUser: return "User";
    case Role::kAssistant: return "Assistant";
    case Role::kTool: return "Tool";
  }
  return "User";
}

// The pointer serves only to pick the overload by type; it is never read, so callers pass null.
const jsonr::RecordShape<ToolCall>& record_shape(const ToolCall*) {
  using jsonr::Presence;
  // Built once, on the first call, and never deleted, so the returned reference stays valid even
  // during static destruction.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ToolCall>("struct ToolCall");
    // The order of these calls is the written order and the item order of the array form; changing
    // it would change how stored calls read back.
    s->field<&ToolCall::id>("id", Presence::kRequired)
        .field<&ToolCall::name>("name", Presence::kRequired)
        .field<&ToolCall::arguments>("arguments", Presence::kRequired)
        .field<&ToolCall::thought_signature>("thought_signature", Presence::kDefault, jsonr::WhenNone::kOmit);
    return s;
  }();
  return *shape;
}

void to_json(json& j, const ChatMessage& m) {
  j = json::object();
  j["role"] = role_text(m.role);
  j["content"] = m.content;
  // A list that is present but empty is still written, as [].
  if (m.tool_calls) j["tool_calls"] = *m.tool_calls;
  if (m.tool_call_id) j["tool_call_id"] = *m.tool_call_id;
}

std::string tool_calls_text(const std::vector<ToolCall>& calls) {
  const auto& shape = record_shape(static_cast<const ToolCall*>(nullptr));
  std::string out = "[";
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) out.push_back(',');
    shape.append_text(calls[i], out);
  }
  out.push_back(']');
  return out;
}

Result<std::vector<ToolCall>> parse_tool_calls_text(std::string_view text) {
  std::vector<ToolCall> calls;
  const auto& shape = record_shape(static_cast<const ToolCall*>(nullptr));
  Status st = jsonr::read_text(text, [&](jsonr::Reader& r) { return r.read(shape, calls); });
  // Calls read before the error are dropped with the local vector.
  if (!st.ok()) return st;
  return calls;
}

std::string tool_definition_text(const ToolDefinition& tool) {
  std::string out = "{";
  jsontext::append_key(out, "name");
  jsontext::append(out, tool.name);
  out.push_back(',');
  jsontext::append_key(out, "description");
  jsontext::append(out, tool.description);
  out.push_back(',');
  jsontext::append_key(out, "parameters");
  jsontext::append(out, tool.parameters);
  out.push_back(',');
  jsontext::append_key(out, "mutates");
  jsontext::append(out, tool.mutates);
  out.push_back('}');
  return out;
}

}  // namespace tavrin::chat

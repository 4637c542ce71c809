// The records of a conversation with a language model, shared by the
// conversation store, the token counter and the model providers: who wrote
// a message (Role), the message (ChatMessage), a tool call the model asked
// for (ToolCall) and a tool the model may call (ToolDefinition), with their
// text and JSON forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"

namespace tavrin::chat {

enum class Role { kSystem, kUser, kAssistant, kTool };

// "system", "user", "assistant" or "tool".
std::string_view role_text(Role role);
// The stored text of a role: the four texts exactly (case-sensitive); any
// other text reads as kUser.
Role role_from_text(std::string_view text);
// "System", "User", "Assistant" or "Tool", as diagnostic lines name a role.
std::string_view role_label(Role role);

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the argument JSON as the model wrote it; not checked
  std::optional<std::string> thought_signature;

  bool operator==(const ToolCall&) const = default;
};

// Read as an object (id, name, arguments required strings;
// thought_signature absent or null is none; other keys skipped) or as an
// array of 3 or 4 items in that order; written with thought_signature left
// out when none.
const jsonr::RecordShape<ToolCall>& record_shape(const ToolCall*);

struct ChatMessage {
  Role role = Role::kUser;
  std::string content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;

  bool operator==(const ChatMessage&) const = default;
};

// {"content", "role", "tool_call_id"?, "tool_calls"?}: the last two only
// when present.
void to_json(json& j, const ChatMessage& m);

// The stored form of a call list: a JSON array without spaces, members of
// each call in record order (id, name, arguments, thought_signature only
// when present).
std::string tool_calls_text(const std::vector<ToolCall>& calls);
// The stored form read back: one JSON array (white space around it
// allowed) of calls in either form; the JSON reader's message otherwise.
Result<std::vector<ToolCall>> parse_tool_calls_text(std::string_view text);

// A tool offered to the model. `mutates` stays on the server side.
struct ToolDefinition {
  std::string name;
  std::string description;
  json parameters;  // a JSON Schema object, as a rule
  bool mutates = false;
};

// {"name","description","parameters","mutates"} as JSON text, members in
// that order (the token estimate counts this text).
std::string tool_definition_text(const ToolDefinition& tool);

}  // namespace tavrin::chat

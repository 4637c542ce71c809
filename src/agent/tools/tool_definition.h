// The description of one tool as the model receives it, shared by every
// tool family the agent offers (its own read tools, the action and
// automation tools and the workspace tools). It is the conversation
// records' own type, so the catalogue hands its definitions to the loop,
// the token counter and the providers without converting them.
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/arg_doc.h"
#include "common/chat.h"
#include "common/json.h"

namespace tavrin::ops {
struct OperationEntry;
}

namespace tavrin::agent {

// name: snake_case, unique across everything the agent offers; description:
// written for the model; parameters: the JSON Schema of the arguments
// object; mutates: a successful call changes workspace data. Its one-line
// text form is chat::tool_definition_text.
using ToolDefinition = chat::ToolDefinition;

// No check of any kind: the catalogues are the only producers.
inline ToolDefinition new_tool_definition(std::string_view name, std::string_view description, json parameters,
                                          bool mutates) {
  return ToolDefinition{std::string(name), std::string(description), std::move(parameters), mutates};
}

// True when some definition has exactly this name (bytes and length) and
// changes data; false for a read-only entry and for an unknown name.
inline bool is_mutating_tool(std::span<const ToolDefinition> definitions, std::string_view name) {
  for (const ToolDefinition& d : definitions) {
    if (d.mutates && d.name == name) return true;
  }
  return false;
}

// What the generated reference adds to a tool's schema: the declaration the
// tool is made from, whose record says what its object arguments hold, and
// notes by argument key ("fields[].config") where the schema alone does
// not say what to write. Never sent to the model.
struct ToolDoc {
  const ops::OperationEntry* operation = nullptr;
  std::span<const jsonr::ArgNote> notes = {};
};

// Tool names, looked up by any string type.
using ToolNameSet = std::set<std::string, std::less<>>;

}  // namespace tavrin::agent

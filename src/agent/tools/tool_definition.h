// The description of one tool as the model receives it, shared by every
// tool family the agent offers (its own read tools, the action and
// automation tools and the workspace tools).
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace tavrin::agent {

struct ToolDefinition {
  std::string name;         // snake_case, unique across everything the agent offers
  std::string description;  // written for the model
  json parameters;          // JSON Schema of the arguments object
  bool mutates = false;     // a successful call changes workspace data
};

// No check of any kind: the catalogues are the only producers.
inline ToolDefinition new_tool_definition(std::string_view name, std::string_view description, json parameters,
                                          bool mutates) {
  return ToolDefinition{std::string(name), std::string(description), std::move(parameters), mutates};
}

// One compact line with exactly four members in record order (name,
// description, parameters, mutates); the schema's own objects come out
// with their keys sorted.
void write_tool_definition_json(const ToolDefinition& definition, std::string& out);

// True when some definition has exactly this name (bytes and length) and
// changes data; false for a read-only entry and for an unknown name.
inline bool is_mutating_tool(std::span<const ToolDefinition> definitions, std::string_view name) {
  for (const ToolDefinition& d : definitions) {
    if (d.mutates && d.name == name) return true;
  }
  return false;
}

// Tool names, looked up by any string type.
using ToolNameSet = std::set<std::string, std::less<>>;

}  // namespace tavrin::agent

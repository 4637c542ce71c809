// Tool definitions and their one-line text form.
#include "agent/tools/tool_definition.h"

#include "common/json_text.h"

namespace tavrin::agent {

ToolDefinition new_tool_definition(std::string_view name, std::string_view description, json parameters,
                                   bool mutates) {
  return ToolDefinition{std::string(name), std::string(description), std::move(parameters), mutates};
}

// Appends to `out` without clearing it, so callers can build a larger text around the object.
// Members are written by hand to fix their order; each comma is pushed separately, so a new member
// needs its own.
void write_tool_definition_json(const ToolDefinition& d, std::string& out) {
  out.push_back('{');
  jsontext::append_key(out, "name");
  jsontext::append(out, d.name);
  out.push_back(',');
  jsontext::append_key(out, "description");
  jsontext::append(out, d.description);
  out.push_back(',');
  jsontext::append_key(out, "parameters");
  jsontext::append(out, d.parameters);
  out.push_back(',');
  jsontext::append_key(out, "mutates");
  jsontext::append(out, d.mutates);
  out.push_back('}');
}

// Tests the flag along with the name, so a read-only entry does not hide a later mutating one of
// the same name.
bool is_mutating_tool(std::span<const ToolDefinition> definitions, std::string_view name) {
  for (const ToolDefinition& d : definitions) {
    if (d.mutates && d.name == name) return true;
  }
  return false;
}

}  // namespace tavrin::agent

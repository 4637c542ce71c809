// batch_mutate: its operations through the workspace dispatcher, and the
// repair record every failure of a batch is reported as.
#include "agent/journal/batch.h"

#include <nlohmann/json.hpp>

#include "agent/journal/journal.h"
#include "agent/workspace/tool_args.h"
#include "common/json_text.h"

namespace tavrin::agent {

// Runs a list of workspace tool calls in order and turns each failure into JSON text that tells
// the caller how to repair the call. run_batch_mutate checks an operation just before dispatching
// it, not the whole list up front, so operations before a refused one have already run; undoing
// their writes is left to the caller's transaction. Its failures go through one lambda into
// batch_mutate_error_with_repair, whose text becomes the message of an invalid-argument status.
std::string batch_mutate_error_with_repair(std::string message) {
  // The braces decide the JSON type: a list made up of pairs that start with a string becomes an
  // object, other lists an array. The extra braces around the fieldDefId pair therefore make
  // values an array holding one object.
  json record = {
      {"error", std::move(message)},
      {"example",
       {{"operations",
         {{{"tool", "set_block_field_values"},
           {"args", {{"blockId", "block-id"}, {"values", {{{"fieldDefId", "field-id"}, {"value", "done"}}}}}}},
          {{"tool", "add_workbench_item"},
           {"args", {{"workbenchId", "workbench-id"}, {"targetType", "block"}, {"targetId", "block-id"}}}}}}}},
      {"ok", false},
      {"repairInstructions",
       {"Call batch_mutate again with corrected operations.",
        "batch_mutate accepts only mutating workspace tools from the Tool Catalog, not execute_action, "
        "actions.batch, read tools, undo_agent_mutation, or another batch_mutate.",
        "For automation Action invocations, use execute_action with actionId=actions.batch or create an "
        "automation rule action with actionId=actions.batch.",
        "Each operation must be {\"tool\":\"workspace_mutating_tool_name\",\"args\":{...}} and args must match "
        "that tool's schema."}},
      {"retryable", true},
      {"tool", "batch_mutate"}};
  return jsontext::compact(record);
}

Result<json> run_batch_mutate(db::Database& db, const json& arguments, const ToolLimits& limits) {
  auto fail = [](std::string message) { return Status::invalid_argument(batch_mutate_error_with_repair(std::move(message))); };
  const json* operations = nullptr;
  if (arguments.is_object()) {
    auto it = arguments.find("operations");
    if (it != arguments.end() && it->is_array()) operations = &*it;
  }
  if (operations == nullptr) return fail("operations must be an array");
  // Created as an array so that an empty operations list, which passes the check above, returns []
  // and not null.
  json results = json::array();
  size_t n = 0;
  for (const json& op : *operations) {
    const std::string label = "batch_mutate operation #" + std::to_string(++n);
    auto tool_arg = required_string_arg(op, "tool");
    if (!tool_arg.ok()) return fail(label + " is missing tool: " + tool_arg.status().message());
    const std::string tool(*tool_arg);
    // Both names are registered as mutating, so the mutates check below would let them through;
    // they have to be refused by name.
    if (tool == "undo_agent_mutation" || tool == "batch_mutate") {
      return fail(label + " uses " + tool + ", which cannot be nested in batch_mutate");
    }
    const WorkspaceTool* entry = find_workspace_tool(tool);
    if (entry == nullptr) return fail(label + " references unknown workspace tool: " + tool);
    if (!entry->definition.mutates) return fail(label + " uses " + tool + ", but batch_mutate only accepts mutating tools");
    auto args = op.find("args");
    if (args == op.end()) return fail(label + " (" + tool + ") is missing args");
    // Only the presence of args was checked; their shape is left to the tool, whose error message
    // is wrapped with the operation's number.
    auto result = dispatch_workspace_tool(tool, db, *args, limits);
    if (!result.ok()) return fail(label + " (" + tool + ") failed: " + result.status().message());
    results.push_back({{"tool", tool}, {"result", std::move(*result)}});
  }
  return json{{"operations", std::move(results)}};
}

}  // namespace tavrin::agent

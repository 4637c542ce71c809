// The workspace tools of one family: batched mutations and the mutation
// journal tools (listing and undo), beside the journal that runs them.
#include "agent/journal/batch.h"
#include "agent/journal/revert.h"
#include "agent/workspace/tool_args.h"

namespace tavrin::agent {

namespace {

// Declares three catalogue entries, each joining a name, a description, a JSON Schema text, a
// mutating flag and a handler. batch_journal_tools pairs the schemas with their handlers, and the
// flag later decides whether run_batch_mutate accepts a tool as an operation. The example in this
// schema repeats the one in batch_mutate_error_with_repair, so a change to either tool's arguments
// has to be made in both places.
constexpr std::string_view kBatchSchema = R"({
  "type": "object",
  "properties": {
    "operations": {
      "type": "array",
      "minItems": 1,
      "items": {
        "type": "object",
        "properties": {
          "tool": {"type": "string", "description": "A mutating workspace tool name, for example set_block_field_values, apply_tag_to_block, create_annotation, add_workbench_item, or update_workbench. Never use execute_action, actions.batch, read tools, undo_agent_mutation, or batch_mutate here."},
          "args": {"type": "object", "description": "Arguments matching the selected workspace tool schema."}
        },
        "required": ["tool", "args"],
        "additionalProperties": false
      }
    }
  },
  "required": ["operations"],
  "additionalProperties": false,
  "examples": [{"operations": [
    {"tool": "set_block_field_values", "args": {"blockId": "block-id", "values": [{"fieldDefId": "field-id", "value": "done"}]}},
    {"tool": "add_workbench_item", "args": {"workbenchId": "workbench-id", "targetType": "block", "targetId": "block-id"}}
  ]}]
})";

// With no required list, a call without limit is valid. The default is an annotation in JSON
// Schema: validating a call does not insert 20 into its arguments.
constexpr std::string_view kListSchema = R"({
  "type": "object",
  "properties": {"limit": {"type": "integer", "minimum": 1, "maximum": 100, "default": 20}}
})";

// Unlike the batch schema, this one does not set additionalProperties to false, so members beside
// mutationId pass validation.
constexpr std::string_view kUndoSchema = R"({
  "type": "object",
  "properties": {"mutationId": {"type": "string"}},
  "required": ["mutationId"]
})";

}  // namespace

std::vector<WorkspaceTool> batch_journal_tools() {
  std::vector<WorkspaceTool> out;
  // run_batch_mutate already has the handler's signature and is passed directly. The rollback
  // promised in the description comes from the transaction around the call, since the function
  // opens none itself.
  out.push_back(workspace_tool(
      "batch_mutate",
      "Execute multiple workspace mutation tools atomically in one transaction, one combined diff, and one "
      "confirmation. Use this only for mutating workspace tools from this Tool Catalog. Do not include read tools, "
      "execute_action, actions.batch, undo_agent_mutation, or nested batch_mutate; use actions.batch for Action "
      "invocations and automation actions. Operations run in order and the entire batch rolls back if any "
      "operation fails. Requires user confirmation.",
      kBatchSchema, true, run_batch_mutate));
  // The false flag keeps this tool out of a batch. The lambda drops the limits, which
  // list_agent_mutations does not take.
  out.push_back(workspace_tool(
      "list_agent_mutations",
      "List recent committed AI workspace mutations with their structured receipts and undo status. Changeset "
      "bytes are never returned.",
      kListSchema, false,
      [](db::Database& db, const json& a, const ToolLimits&) { return list_agent_mutations(db, a); }));
  // Flagged as mutating because an undo writes rows. Renaming the tool means changing the name
  // check in run_batch_mutate too, or a batch would accept it.
  out.push_back(workspace_tool(
      "undo_agent_mutation",
      "Undo one committed AI workspace mutation by applying its exact inverted SQLite changeset. The undo is "
      "conflict-checked, atomic, itself recorded as a new mutation, and refuses to overwrite rows changed since "
      "the original operation. Requires user confirmation.",
      kUndoSchema, true,
      [](db::Database& db, const json& a, const ToolLimits&) { return undo_agent_mutation(db, a); }));
  return out;
}

}  // namespace tavrin::agent

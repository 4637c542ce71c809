// The contract between the workspace tool dispatcher and the tool
// families: each family file exports its tools (definition and body) in
// catalogue order, and the catalogue and the dispatcher assemble them.
//
// A body receives the run's connection, already locked by its caller, the
// arguments as one JSON value and the run's limits. It reads its arguments
// with the readers of tool_args.h before any database work, calls the
// operation of the owning area, and returns the result as one JSON value
// (records in their own JSON form) or the operation's error text
// unchanged. Bodies open no transaction of their own: a mutating call runs
// inside the journal's transaction, which rolls a failed call back whole.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "agent/tools/tool_definition.h"
#include "common/json.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::agent {

// Passed through unchanged to the tools that list many items.
struct ToolLimits {
  uint32_t max_items = 0;      // the most items a tool may return
  uint32_t default_items = 0;  // items returned when a call names no limit
};

using WorkspaceToolBody = std::function<Result<json>(db::Database& db, const json& arguments, const ToolLimits& limits)>;

struct WorkspaceTool {
  ToolDefinition definition;
  WorkspaceToolBody run = nullptr;
  ToolDoc doc = {};
};

// The families, each in its catalogue order. Built anew on every call.
std::vector<WorkspaceTool> page_tag_field_tools();     // create_page … get_workflow_history
std::vector<WorkspaceTool> trait_relation_tools();     // list_traits … delete_semantic_relation
std::vector<WorkspaceTool> query_view_tools();         // run_query … update_saved_view
std::vector<WorkspaceTool> chain_tools();              // create_chain … cancel_chain_node_action_run
std::vector<WorkspaceTool> annotation_source_tools();  // create_annotation … update_source_progress
std::vector<WorkspaceTool> asset_board_tools();        // list_assets … rebuild_asset_refs
std::vector<WorkspaceTool> workbench_tools();          // list_workbenches … update_workbench_note
std::vector<WorkspaceTool> workbench_thought_tools();  // list_workbench_thoughts, update_workbench_thought …

}  // namespace tavrin::agent

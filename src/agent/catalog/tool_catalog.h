// The agent's tool catalogue: every tool family gathered into the
// process's one table, in the order the model receives them. The top of
// the tool families: it includes each family's header, and nothing below
// it includes this one.
//
// Thread safety: the table is built once, on first use, and frozen.
#pragma once

#include <vector>

#include "agent/tools/tool_executor.h"
#include "common/status.h"

namespace tavrin::agent {

// The process's table, built on first use from the tool families in
// catalogue order: the core tools (routing, the read tools, ask_user and
// propose_edits) in their fixed positions, then the action and automation
// tools, then the workspace tools. Never destroyed.
ToolTable& agent_tool_table();

// The whole catalogue from the families, in order; fails when two families
// define one name. The router's entry judges requests against the names
// `router_names` holds when a call runs (the table the entries go into).
Result<std::vector<ToolEntry>> assemble_tool_entries(const ToolTable& router_names);

}  // namespace tavrin::agent

// The journaled tools as two families for the tool catalogue: propose_edits
// and the workspace catalogue, each mutating call previewed, captured and
// recorded in the journal.
#pragma once

#include <vector>

#include "agent/tools/tool_executor.h"

namespace tavrin::agent {

// propose_edits, applied after approval (apply_proposed_edits).
std::vector<ToolEntry> proposed_edit_tools();
// The 98 workspace tools in catalogue order, run by the journaled
// execution.
std::vector<ToolEntry> workspace_catalog_tools();

}  // namespace tavrin::agent

// The journaled workspace tools: propose_edits and the workspace catalogue,
// each mutating call previewed, captured and recorded in the journal.
#include "agent/loop/tool_executor.h"

namespace tavrin::agent {

std::vector<ToolEntry> proposed_edit_tools() { return {}; }

std::vector<ToolEntry> workspace_catalog_tools() { return {}; }

}  // namespace tavrin::agent

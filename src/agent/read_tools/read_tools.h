// The agent's own read tools and its action and automation tools, as two
// families for the tool catalogue.
#pragma once

#include <vector>

#include "agent/tools/tool_executor.h"

namespace tavrin::agent {

// The read tools (visualisation, blocks, search, supertags, chains,
// overview, time), each file's entries in that file's order.
std::vector<ToolEntry> core_read_tools();
// The 17 action and automation tools.
std::vector<ToolEntry> action_automation_tools();

}  // namespace tavrin::agent

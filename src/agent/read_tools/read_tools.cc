// The agent's own read tools and its action and automation tools.
#include "agent/loop/tool_executor.h"

namespace tavrin::agent {

std::vector<ToolEntry> core_read_tools() { return {}; }

std::vector<ToolEntry> action_automation_tools() { return {}; }

}  // namespace tavrin::agent

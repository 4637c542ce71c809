// Tool-group routing: the route_tool_groups tool.
#include "agent/loop/tool_executor.h"

namespace tavrin::agent {

std::vector<ToolEntry> routing_tools() { return {}; }

}  // namespace tavrin::agent

// The workspace tools of one family: workbench thought and review tools.
#include "agent/workspace/workspace_tools.h"

namespace tavrin::agent {

std::vector<WorkspaceTool> workbench_thought_tools() { return {}; }

}  // namespace tavrin::agent

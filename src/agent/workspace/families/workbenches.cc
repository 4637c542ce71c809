// The workspace tools of one family: workbench, item and note tools.
#include "agent/workspace/workspace_tools.h"

namespace tavrin::agent {

std::vector<WorkspaceTool> workbench_tools() { return {}; }

}  // namespace tavrin::agent

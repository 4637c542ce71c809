// The workspace tools of one family: trait and semantic relation tools.
#include "agent/workspace/workspace_tools.h"

namespace tavrin::agent {

std::vector<WorkspaceTool> trait_relation_tools() { return {}; }

}  // namespace tavrin::agent

// The workspace tools of one family: chain and chain template tools.
#include "agent/workspace/workspace_tools.h"

namespace tavrin::agent {

std::vector<WorkspaceTool> chain_tools() { return {}; }

}  // namespace tavrin::agent

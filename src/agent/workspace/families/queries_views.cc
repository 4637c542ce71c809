// The workspace tools of one family: query and saved view tools.
#include "agent/workspace/workspace_tools.h"

namespace tavrin::agent {

std::vector<WorkspaceTool> query_view_tools() { return {}; }

}  // namespace tavrin::agent

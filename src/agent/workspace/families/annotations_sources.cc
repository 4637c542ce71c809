// The workspace tools of one family: annotation and source tools.
#include "agent/workspace/workspace_tools.h"

namespace tavrin::agent {

std::vector<WorkspaceTool> annotation_source_tools() { return {}; }

}  // namespace tavrin::agent

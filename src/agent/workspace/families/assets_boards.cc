// The workspace tools of one family: asset, whiteboard and dashboard tools.
#include "agent/workspace/workspace_tools.h"

namespace tavrin::agent {

std::vector<WorkspaceTool> asset_board_tools() { return {}; }

}  // namespace tavrin::agent

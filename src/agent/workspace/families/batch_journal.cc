// The workspace tools of one family: batched mutations and the mutation journal tools.
#include "agent/workspace/workspace_tools.h"

namespace tavrin::agent {

std::vector<WorkspaceTool> batch_journal_tools() { return {}; }

}  // namespace tavrin::agent

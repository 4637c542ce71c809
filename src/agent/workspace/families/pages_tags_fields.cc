// The workspace tools of one family: page, tag, supertag, field and workflow tools.
#include "agent/workspace/workspace_tools.h"

namespace tavrin::agent {

std::vector<WorkspaceTool> page_tag_field_tools() { return {}; }

}  // namespace tavrin::agent

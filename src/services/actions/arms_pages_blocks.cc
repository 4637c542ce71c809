// The action arms for pages, blocks, supertags, fields, relations, relation types, workflows, views and supertag views.
#include "services/actions/arms.h"

namespace tavrin::actions {

std::span<const ArmEntry> page_block_field_arms() { return {}; }

}  // namespace tavrin::actions

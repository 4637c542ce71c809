// The action arms for prompt overrides.
#include "services/actions/arms.h"

namespace tavrin::actions {

std::span<const ArmEntry> prompt_arms() { return {}; }

}  // namespace tavrin::actions

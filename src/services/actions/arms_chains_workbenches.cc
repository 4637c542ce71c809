// The action arms for chains and workbenches.
#include "services/actions/arms.h"

namespace tavrin::actions {

std::span<const ArmEntry> chain_workbench_arms() { return {}; }

}  // namespace tavrin::actions

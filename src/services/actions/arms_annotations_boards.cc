// The action arms for annotations, sources, boards, layouts, time entries and AI behaviours.
#include "services/actions/arms.h"

namespace tavrin::actions {

std::span<const ArmEntry> annotation_board_time_arms() { return {}; }

}  // namespace tavrin::actions

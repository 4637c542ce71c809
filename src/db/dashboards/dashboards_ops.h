// The dashboard operations that more than one door reaches, declared once:
// their argument records, what each door needs to know of them, and their
// bodies (commands/operation.h). The commands, the agent's workspace tools
// and the actions are built from this one table.
#pragma once

#include <span>

#include "commands/operation.h"

namespace tavrin::dashboards {

// In the order the command list gives them; where two entries share a
// name, the first is the tool's and the action's, the second the
// command's.
std::span<const ops::OperationEntry> operations();

}  // namespace tavrin::dashboards

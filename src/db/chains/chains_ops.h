// The chain operations that more than one door reaches, declared once:
// their argument records, what each door needs to know of them, and their
// bodies (commands/operation.h). Their commands, the agent's chain tools
// and the chain actions are built from this one table.
#pragma once

#include <span>

#include "commands/operation.h"

namespace tavrin::chains {

// In the order the command list gives them.
std::span<const ops::OperationEntry> operations();

}  // namespace tavrin::chains

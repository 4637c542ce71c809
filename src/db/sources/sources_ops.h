// The reading-library operations read as plain arguments, declared once:
// their argument records, what each door needs to know of them, and their
// bodies (commands/operation.h). The commands, the agent's workspace tools
// and the actions are built from this one table.
#pragma once

#include <span>

#include "commands/operation.h"

namespace tavrin::sources {

// The tools' first, in the order the tool catalogue gives them (each with
// a command of the same name), then the highlight changes, which have a
// command and an action.
std::span<const ops::OperationEntry> operations();

}  // namespace tavrin::sources

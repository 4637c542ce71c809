// The plain tag operations, declared once: their argument records, what
// each door needs to know of them, and their bodies (commands/operation.h).
// The tag commands and the agent's list_tags tool are built from this one
// table.
#pragma once

#include <span>

#include "commands/operation.h"

namespace tavrin::tags {

// In the order the command list gives them.
std::span<const ops::OperationEntry> operations();

}  // namespace tavrin::tags

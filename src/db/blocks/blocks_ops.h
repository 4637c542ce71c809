// The block operations declared once: their argument records, what each
// door needs to know of them, and their bodies (commands/operation.h).
// Their commands and actions are built from this one table.
#pragma once

#include <span>

#include "commands/operation.h"

namespace tavrin::blocks {

// In the order the command list gives them. The agent edits blocks through
// proposed edits, so no tool is built from here.
std::span<const ops::OperationEntry> operations();

}  // namespace tavrin::blocks

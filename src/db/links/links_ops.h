// The link operations, declared once: their argument records, what each
// door needs to know of them, and their bodies (commands/operation.h).
// The link commands are built from this one table.
#pragma once

#include <span>

#include "commands/operation.h"

namespace tavrin::links {

// In the order the command list gives them. The agent's
// get_block_backlinks is one of its read tools and answers more (the
// block's semantic relations, cut to the run's limit), so it is not built
// from here.
std::span<const ops::OperationEntry> operations();

}  // namespace tavrin::links

// The page operations that a command and an action reach, declared once:
// their argument records, what each door needs to know of them, and their
// bodies (commands/operation.h). The page commands and actions are built
// from this one table.
#pragma once

#include <span>

#include "commands/operation.h"

namespace tavrin::pages {

// In the order the command list gives them. The agent's page tools do
// more (journal pages, moves) or name the page under another key
// (pageId), so none is built from here.
std::span<const ops::OperationEntry> operations();

}  // namespace tavrin::pages

// The asset operations whose command and tool read one argument record,
// declared once: the records, what each door needs to know of them, and
// their bodies (commands/operation.h). The commands and the agent's
// workspace tools are built from this one table.
#pragma once

#include <span>

#include "commands/operation.h"

namespace tavrin::assets {

// In the order the command list gives them.
std::span<const ops::OperationEntry> operations();

}  // namespace tavrin::assets

// The supertag view operations, declared once: their argument records,
// what each door needs to know of them, and their bodies
// (commands/operation.h). The supertag view commands and actions are built
// from this one table.
#pragma once

#include <span>

#include "commands/operation.h"

namespace tavrin::supertag_views {

// In the order the command list gives them.
std::span<const ops::OperationEntry> operations();

}  // namespace tavrin::supertag_views

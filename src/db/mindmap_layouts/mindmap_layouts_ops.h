// The mindmap operations read as plain arguments, declared once: their
// argument records, what each door needs to know of them, and their bodies
// (commands/operation.h). The commands and the actions are built from this
// one table.
#pragma once

#include <span>

#include "commands/operation.h"

namespace tavrin::mindmap_layouts {

// The page's reads first, then the settings and the snapshots.
std::span<const ops::OperationEntry> operations();

}  // namespace tavrin::mindmap_layouts

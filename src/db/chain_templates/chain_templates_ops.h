// The chain template operations, declared once (commands/operation.h):
// listing templates and their versions, deleting a template, saving a
// chain as one, publishing a version, previewing and applying upgrades.
// Their commands, tools and actions are built from this table.
#pragma once

#include <span>

#include "commands/operation.h"

namespace tavrin::chain_templates {

// In the order the command list gives them; every door is built from them.
std::span<const ops::OperationEntry> operations();

}  // namespace tavrin::chain_templates

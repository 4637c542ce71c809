// The action operations that a command and an agent tool both reach,
// declared once (commands/operation.h): the command and the definition of
// the agent's tool are built from this table.
//
// Running one action stays written out at each door: the command reads a
// whole invocation (under `invocation` or as the arguments themselves),
// the tool three members under the model's own actor and source.
#pragma once

#include <span>

#include "commands/operation.h"

namespace tavrin::actions {

// In the order of the command list.
std::span<const ops::OperationEntry> operations();

}  // namespace tavrin::actions

// The chain template operations that more than one door reaches, declared
// once (commands/operation.h): upgrade previews, published versions and
// upgrades. Their tools and actions, and the commands of operations(), are
// built from these tables.
#pragma once

#include <span>

#include "commands/operation.h"

namespace tavrin::chain_templates {

// In the order the command list gives them; every door is built from them.
std::span<const ops::OperationEntry> operations();

// Operations whose command answers with the JSON text of a whole chain,
// written row by row: the command is registered by hand beside the others
// (a text reply), only the tool and action doors are built from these.
std::span<const ops::OperationEntry> text_reply_operations();

}  // namespace tavrin::chain_templates

// The trait operations, declared once: their argument records, what each
// door needs to know of them, and their bodies (commands/operation.h).
// The commands and the agent's workspace tools are built from this one
// table; traits have no actions.
#pragma once

#include <span>
#include <string>

#include "commands/operation.h"

namespace tavrin::traits {

// In the order the command list gives them; the tools use the same names.
std::span<const ops::OperationEntry> operations();

// A trait by its id: the record of delete_trait, whose tool keeps a body
// of its own (it answers what it deleted).
struct TraitIdArgs {
  std::string id;
};
const jsonr::RecordShape<TraitIdArgs>& trait_id_shape();

}  // namespace tavrin::traits

// The chain operations, declared once: their argument records, what each
// door needs to know of them, and their bodies (commands/operation.h).
// Their commands, the agent's chain tools and the chain actions are built
// from this one table.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "commands/operation.h"
#include "common/record_shape.h"

namespace tavrin::chains {

// The record of an operation keyed by one id, under the key its shape
// names; the chain template operations share it.
struct IdArgs {
  std::string id;
};
// A new record of one required id under `key` (build it once and keep it).
const jsonr::RecordShape<IdArgs>* new_id_shape(std::string_view key);
// {"nodeId"}: the tool that removes a node reads it too, and answers in
// words of its own.
const jsonr::RecordShape<IdArgs>& node_id_shape();

// In the order the command list gives them.
std::span<const ops::OperationEntry> operations();

}  // namespace tavrin::chains

// The tables of declared operations (commands/operation.h), for reading a
// tool's facts by its name: the families build the catalogue's entries from
// the same rows, and the preview frame reads how each tool is previewed.
//
// Thread safety: constant data, built once on first use.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "commands/operation.h"

namespace tavrin::agent {

// Every area's table, those without a tool door included.
const std::vector<std::span<const ops::OperationEntry>>& operation_tables();

// The entries with a tool door, table by table in their tables' order.
const std::vector<const ops::OperationEntry*>& declared_tools();

// The entry whose tool door is named `tool` (its tool name, or its command
// name where it has none), or null when no declared operation has that tool.
const ops::OperationEntry* find_tool_operation(std::string_view tool);

}  // namespace tavrin::agent

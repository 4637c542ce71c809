// The supertag and workflow operations that more than one door reaches,
// declared once: their argument records, what each door needs to know of
// them, and their bodies (commands/operation.h). Their commands, the
// agent's workspace tools and the actions are built from this one table.
#pragma once

#include <span>
#include <string_view>

#include "commands/operation.h"

namespace tavrin::supertags {

// The types a field may take, as a JSON array: the schemas of the tools
// that define fields list them.
inline constexpr std::string_view kFieldTypesJson =
    R"(["text","number","date","checkbox","select","multi-select","relation","query_relation","rollup","workflow","template"])";

// In the order the reference gives them. Names the tool door uses are
// those of the entries.
std::span<const ops::OperationEntry> operations();

// The entry of operations() named `name`, as a table of one: the area's
// commands are registered by several files, each its own. Requires: the
// table declares `name`.
std::span<const ops::OperationEntry> operation(std::string_view name);

}  // namespace tavrin::supertags

// The supertag, field, tagging and workflow operations, declared once:
// their argument records, what each door needs to know of them, and their
// bodies (commands/operation.h). Their commands, the agent's workspace
// tools and the actions are built from this one table.
#pragma once

#include <span>
#include <string_view>

#include "commands/operation.h"

namespace tavrin::supertags {

// The types a field may take, as a JSON array: the schemas of the tools
// that define fields list them.
inline constexpr std::string_view kFieldTypesJson =
    R"(["text","number","date","checkbox","select","multi-select","relation","query_relation","rollup","workflow","template"])";

// Names the tool door uses are those of the entries; where two entries
// share a name, the first is the tool's and the action's, the second the
// command's. The area's command files register the other commands; this
// table's are registered once, with the supertag commands.
std::span<const ops::OperationEntry> operations();

}  // namespace tavrin::supertags

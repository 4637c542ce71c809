// preview_agent_tool_diff: reads the arguments, previews, answers the
// preview unchanged.
#include "agent/journal/journal_commands.h"

#include <nlohmann/json.hpp>

#include "agent/journal/mutation_preview.h"
#include "commands/forward.h"
#include "commands/registry.h"

namespace tavrin::agent {

namespace {

// The argument names are listed in the order of preview_tool_mutation's parameters after the
// database: the tool name first, then the arguments text.
constexpr ops::OperationEntry kJournalCommands[] = {
    ops::call_with<&preview_tool_mutation, "toolName|tool_name", "arguments">({
        .name = "preview_agent_tool_diff",
        .summary = "Preview what a pending agent tool call would change, with its fingerprint.",
        .read_only = true,
    }),
};

}  // namespace

// The table has static storage, so its entries remain valid after this call returns.
void register_journal_commands(commands::CommandRegistry& r) { commands::add_operations(r, kJournalCommands); }

}  // namespace tavrin::agent

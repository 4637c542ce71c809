// preview_agent_tool_diff: reads the arguments, previews, answers the
// preview unchanged.
#include "agent/journal/journal_commands.h"

#include <nlohmann/json.hpp>

#include "agent/journal/mutation_preview.h"
#include "commands/args.h"
#include "commands/registry.h"

namespace tavrin::agent {

void register_journal_commands(commands::CommandRegistry& r) {
  r.add({.name = "preview_agent_tool_diff",
         .summary = "Preview what a pending agent tool call would change, with its fingerprint.",
         .read_only = true,
         .handler = [](commands::CommandContext& ctx, const json& args) -> Result<json> {
           TAVRIN_ASSIGN_OR_RETURN(std::string tool, args::require_string_alias(args, "toolName", "tool_name"));
           TAVRIN_ASSIGN_OR_RETURN(std::string arguments, args::require_string(args, "arguments"));
           return preview_tool_mutation(ctx.db(), tool, arguments);
         }});
}

}  // namespace tavrin::agent

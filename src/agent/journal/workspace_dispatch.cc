// The journaled workspace tools as the agent's tool table holds them:
// propose_edits and the workspace catalogue, each mutating call previewed,
// captured and recorded in the journal.
#include "agent/journal/workspace_dispatch.h"

#include <nlohmann/json.hpp>

#include "agent/journal/journal.h"
#include "agent/journal/proposed_edits_apply.h"

namespace tavrin::agent {

std::vector<ToolEntry> proposed_edit_tools() {
  std::vector<ToolEntry> out;
  out.push_back({propose_edits_definition(), [](const ToolCallEnv& env) -> Result<std::string> {
                   return apply_proposed_edits(env.arguments, env.db, env.context.events, env.context.approved_fingerprint,
                                               env.context.record_applied);
                 }});
  return out;
}

std::vector<ToolEntry> workspace_catalog_tools() {
  std::vector<ToolEntry> out;
  for (ToolDefinition& d : build_workspace_tool_catalog()) {
    std::string name = d.name;
    out.push_back({std::move(d), [name = std::move(name)](const ToolCallEnv& env) -> Result<std::string> {
                     // The lists a tool returns are bounded by the run's node cap;
                     // a call that names no limit gets the run's item limit.
                     const ToolLimits limits{.max_items = env.context.node_cap,
                                             .default_items = env.context.related_item_limit};
                     TAVRIN_ASSIGN_OR_RETURN(auto answer, execute_journaled_workspace_tool(
                                                              name, env.arguments, env.db, limits, env.context.events,
                                                              env.context.approved_fingerprint, env.context.record_applied));
                     if (!answer) return Status::not_found("Unknown tool: " + name);
                     return std::move(*answer);
                   }});
  }
  return out;
}

}  // namespace tavrin::agent

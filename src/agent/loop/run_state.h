// The state one agent run carries across its tool calls: what the run is
// anchored to, the two permission flags every tool call receives, the
// blocks tools loaded (with their citation numbers) and the expand_block
// loads already made.
//
// Owned by the one run that uses it; not thread safe. Everything in it only
// grows during the run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/records.h"

namespace tavrin::agent {

struct AgentRunState {
  std::optional<std::string> context_block_id;
  std::optional<std::string> page_id;
  std::optional<std::string> active_workbench_id;
  bool workspace_search_allowed = true;
  bool writes_allowed = true;
  bool session_read_approved = false;  // the user allowed larger reads for the rest of the run

  std::set<std::string> loaded_block_ids;
  std::vector<SimplifiedBlock> citation_sources;  // in citation order
  std::map<std::string, uint32_t> source_ordinals;
  uint32_t source_count = 0;
  std::map<std::pair<std::string, int32_t>, std::string> expanded_blocks;  // -> tool call id
};

AgentRunState new_agent_run_state(std::optional<std::string> context_block_id, std::optional<std::string> page_id);

// The block's citation number: the stored one for a block met before
// (nothing changes), else the next number (the first block gets 1).
uint32_t register_citation_source(AgentRunState& state, const SimplifiedBlock& block);

void record_expanded_block(AgentRunState& state, const std::string& block_id, int32_t depth,
                           const std::string& tool_call_id);
bool was_block_expanded(const AgentRunState& state, const std::string& block_id, int32_t depth);

// None when the call's arguments may run; else "{name}: {problem}".
std::optional<std::string> describe_tool_argument_problem(const chat::ToolCall& call);

}  // namespace tavrin::agent

// The run state's operations: citation numbering, expansions.
#include "agent/loop/run_state.h"

namespace tavrin::agent {

// Numbers the blocks an agent run cites and remembers which block and depth pairs it has expanded,
// so that the tool-call loop can reuse a citation number or answer a repeated expansion without
// running it.
AgentRunState new_agent_run_state(std::optional<std::string> context_block_id, std::optional<std::string> page_id) {
  AgentRunState s;
  s.context_block_id = std::move(context_block_id);
  s.page_id = std::move(page_id);
  return s;
}

// The id set, ordinal map, source list and counter change together, so the source numbered n sits
// at citation_sources[n - 1]; registering A, B, A returns 1, 2, 1.
uint32_t register_citation_source(AgentRunState& state, const SimplifiedBlock& block) {
  if (auto it = state.source_ordinals.find(block.id); it != state.source_ordinals.end()) return it->second;
  uint32_t ordinal = ++state.source_count;
  state.loaded_block_ids.insert(block.id);
  state.source_ordinals.emplace(block.id, ordinal);
  state.citation_sources.push_back(block);
  return ordinal;
}

void record_expanded_block(AgentRunState& state, const std::string& block_id, int32_t depth,
                           const std::string& tool_call_id) {
  // Assignment rather than emplace: recording a pair again replaces the stored call id.
  state.expanded_blocks[{block_id, depth}] = tool_call_id;
}

bool was_block_expanded(const AgentRunState& state, const std::string& block_id, int32_t depth) {
  return state.expanded_blocks.count({block_id, depth}) != 0;
}

std::optional<std::string> describe_tool_argument_problem(const chat::ToolCall& call) {
  auto problem = validate_tool_call_arguments(call.arguments);
  if (!problem) return std::nullopt;
  return call.name + ": " + *problem;
}

}  // namespace tavrin::agent

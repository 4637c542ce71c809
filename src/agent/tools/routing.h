// Tool-group routing: the model is first offered only route_tool_groups,
// names one to three of eighteen fixed capability groups, and from then on
// is offered the router plus the tools those groups expose (at most 24).
// Routing reads and changes no workspace data and grants no permission.
//
// The group table and the texts are immutable; the active group list is
// the caller's (one per run). Nothing here locks.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "agent/tools/tool_definition.h"
#include "agent/tools/tool_executor.h"
#include "common/chat.h"
#include "common/json.h"
#include "common/status.h"

namespace tavrin::agent {

inline constexpr std::string_view kRouteToolGroups = "route_tool_groups";
inline constexpr size_t kMaxRoutedTools = 24;
inline constexpr uint32_t kMaxRoutingCalls = 6;

// The eighteen groups in their fixed order.
const std::vector<ToolGroup>& tool_groups();

// Built afresh on every call, identical each time; `mutates` false.
ToolDefinition route_tool_groups_definition();

// The report of one successful routing request.
struct RoutingState {
  std::string mode;  // "add" or "replace"
  std::vector<std::string> requested_groups;
  std::vector<std::string> activated_groups;
  std::vector<std::string> active_groups;
  std::vector<std::string> active_tools;
  std::vector<std::string> unavailable_tools;
  std::string reason;  // trimmed, at most 240 characters
};

// Reads and checks one request against the active list and the names of
// the catalogue; on success replaces `active` and reports the new state.
// On any error (its message is the error text) `active` is left as it was.
Result<RoutingState> apply_tool_routing(std::vector<std::string>& active, std::string_view arguments,
                                        const ToolNameSet& catalogue_names);

// What the next request offers: a fresh router definition, then every
// catalogue entry some active group names, in catalogue order (a catalogue
// entry named route_tool_groups is skipped, so the router stands once).
std::vector<ToolDefinition> routed_tool_definitions(const std::vector<std::string>& active,
                                                    std::span<const ToolDefinition> catalogue);

// The seven members as a JSON value (printed sorted).
json routing_state_to_value(const RoutingState& state);
// The same object as JSON text with the members in field order.
std::string write_routing_state_json(const RoutingState& state);

// The system text adapted for routing: the tool catalogue section replaced
// by a short note, and the routing section put first (once).
std::string add_routing_prompt(std::string_view system_text);
// The routing section alone, its eight lines joined by line feeds without
// one at the end (the system message of a run that had none).
std::string routing_section_text();

// A routing request served by the executor: applied to an empty list of
// its own; {"ok": true, "routing": ...} or the error text unchanged.
Result<std::string> execute_route_tool_groups(std::string_view arguments, const ToolNameSet& catalogue_names);

// The routing family: route_tool_groups as the executor serves it, judged
// against the names `catalogue` holds when the call runs. Requires:
// `catalogue` outlives the entry.
std::vector<ToolEntry> routing_tools(const ToolTable& catalogue);

}  // namespace tavrin::agent

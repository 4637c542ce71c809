// AgentEvent: one thing an agent run reports to the client that polls it.
// Fourteen kinds; each is written as a JSON object with `type` (the kind's
// name) and the kind's own snake_case members, keys sorted. `error` and
// `done` end a task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/records.h"
#include "common/arg_doc.h"
#include "common/json.h"
#include "services/conversations/conversations.h"

namespace tavrin::agent {

namespace event {
struct Trace {
  std::string phase;   // "model", "finalize", "tool", "complete"
  std::string status;  // "running", "completed", "error", "paused"
  std::string label;
  uint32_t step = 0;
  uint32_t max_steps = 0;
  uint32_t tool_call_rounds = 0;
  uint32_t max_tool_call_rounds = 0;
  uint64_t message_count = 0;
};
struct Token {
  std::string text;
};
struct ToolStart {
  std::string id;
  std::string name;
  std::string args;  // the argument text as the model wrote it
};
struct ToolResult {
  std::string id;
  std::string result_preview;  // the first 500 characters, "..." when cut
};
struct ToolRouting {
  std::string id;
  std::string mode;
  std::vector<std::string> requested_groups;
  std::vector<std::string> activated_groups;
  std::vector<std::string> active_groups;
  std::vector<std::string> active_tools;
  std::vector<std::string> unavailable_tools;
  std::string reason;
};
struct RequiresConfirmation {
  std::string id;  // the approval key
  std::string tool_name;
  std::string arguments;
  bool mutates = false;
};
struct RequiresUserInput {
  std::string id;
  std::optional<std::string> tool_call_id;  // null when none
  std::string prompt;
  std::vector<UserInputField> fields;
};
struct RequiresContinuation {};
struct Error {
  std::string message;
};
struct Done {};
struct SourcesRegistered {
  std::vector<conversations::CitationSource> sources;  // written in the events' own form
};
struct ProposalApplied {
  json undo_entries;
};
struct WorkspaceMutated {
  json entities;
};
struct ConversationStarted {
  std::string conversation_id;
};
}  // namespace event

using AgentEvent =
    std::variant<event::Trace, event::Token, event::ToolStart, event::ToolResult, event::ToolRouting,
                 event::RequiresConfirmation, event::RequiresUserInput, event::RequiresContinuation, event::Error,
                 event::Done, event::SourcesRegistered, event::ProposalApplied, event::WorkspaceMutated,
                 event::ConversationStarted>;

// The kinds' names, the `type` of each event's object, in the order of
// AgentEvent's alternatives.
inline constexpr std::string_view kAgentEventKinds[] = {"trace",
                                                        "token",
                                                        "tool_start",
                                                        "tool_result",
                                                        "tool_routing",
                                                        "requires_confirmation",
                                                        "requires_user_input",
                                                        "requires_continuation",
                                                        "error",
                                                        "done",
                                                        "sources_registered",
                                                        "proposal_applied",
                                                        "workspace_mutated",
                                                        "conversation_started"};
static_assert(std::size(kAgentEventKinds) == std::variant_size_v<AgentEvent>);
inline constexpr jsonr::ValueSet kAgentEventKindSet{"agent event kind", kAgentEventKinds};

// The event's JSON object (without taskId).
json serialize_agent_event(const AgentEvent& e);

// The events as a poll lists them, for the reference: `type`, `taskId`,
// and the members each kind brings (a test holds it to what
// serialize_agent_event writes).
jsonr::ArgDoc agent_event_doc();

// `error` and `done` end a task.
bool is_terminal_event(const AgentEvent& e);

}  // namespace tavrin::agent

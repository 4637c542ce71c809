// The agent run loop: works one user request through a model that may call
// tools, reporting everything as AgentEvents through the caller's sender.
//
// States of one run:
//   starting   token counter; routing on when the tools hold the router
//              (then only the router is offered and the system text says
//              so); conversation_started
//   step       [cancelled? -> "Task cancelled"] budget check -> trace ->
//              model turn -> classify the reply:
//                error outcome          -> end (error)
//                text, no calls         -> store round, done -> end (completed)
//                nothing                -> one retry with an instruction, then
//                                          end (error "Model returned an empty response.")
//                calls in finalising turn -> end (paused)
//                calls                  -> [round budget left? else end (paused)]
//                                          invalid arguments -> instruction, step+1
//                                          tool round -> store round -> step+1,
//                                          finalise when a budget is used up
//   end        closing trace; paused adds requires_continuation and done;
//              error adds the error event.
// A routed run's route_tool_groups calls are answered by the loop itself:
// a success makes the next request offer the router plus the routed tools;
// rounds of routing calls only use no step, and a seventh routing call
// fails and finalises.
// A round's propose_edits calls take their canonical arguments before the
// round runs, so approval, journal and storing all see those.
// A journaled change stores the round so far (the assistant message, its
// call list cut to the calls answered, and the tool messages up to this
// call's) inside the transaction that applies it: a process killed after
// that commit still holds the call and its result; the end of the round
// stores the rest, so a round that runs through is stored as one.
// An approved diff goes with the call to the journal, which checks it only
// inside the transaction that applies; a lapsed approval's refusal is the
// call's whole answer.
// Invariants: every call the tool round reaches gets exactly one Tool
// message, written once from the call's typed result; the connection lock
// is taken only around one storing or one propose_edits normalisation,
// never across a model call or a wait for the user; a cancelled run stores
// nothing more and sends nothing more (what a committed change stored
// stays).
// Files: agent_loop.cc the steps, the model turn, routing, storing and the
// end; tool_calls.cc the tool round and its calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/catalog/tool_catalog.h"
#include "agent/loop/run_state.h"
#include "agent/tools/tool_executor.h"
#include "common/chat.h"
#include "common/status.h"

namespace tavrin::providers {
class ChatProvider;
}

namespace tavrin::agent {

struct AgentRunConfig {
  uint32_t max_steps = 10;
  uint32_t max_tool_call_rounds = 5;
  uint32_t max_input_tokens = 8192;
  uint32_t expand_max_depth = 10;
  uint32_t expand_default_depth = 3;
  uint32_t search_top_n = 10;
  uint32_t read_confirm_block_threshold = 100;  // 0: reads never need approval
  uint32_t node_cap = 200;
  uint32_t tool_item_limit = 20;
  bool skip_read_confirmation = false;
};

// The run's input, owned by the run for its whole length.
struct AgentRunContext {
  std::vector<chat::ChatMessage> messages;  // the run appends its replies, results and instructions
  std::vector<chat::ToolDefinition> tools;  // offered to the model
  // Set: the run is given the table's whole catalogue instead of `tools`,
  // read in place rather than copied for every run.
  bool offer_table_catalog = false;
  std::string model;
  AgentRunState state;
  std::optional<std::string> conversation_id;  // none: nothing is stored
  AgentRunConfig config;
  std::shared_ptr<providers::ChatProvider> provider;
  std::shared_ptr<TaskConnection> db;
  ReplyChannel replies;  // approvals and answers for this task; its token cancels the run
  QueryCacheRef query_cache;  // the server's, when the run has one
  const ToolTable* table = &agent_tool_table();
};

inline constexpr std::string_view kTaskCancelled = "Task cancelled";

// Runs to the end. OK for a run that ended completed, paused, with an error
// outcome (already sent as an `error` event) or quietly (nobody receives
// events); otherwise the error text the caller must report: "Task
// cancelled" or "Read limit approval channel closed".
Status run_agentic_loop(AgentRunContext& context, const EventSender& events);

}  // namespace tavrin::agent

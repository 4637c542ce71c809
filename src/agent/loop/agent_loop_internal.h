// The inside of one agent run, shared by the two files of the loop: the
// run's steps and its model turn (agent_loop.cc) and its tool calls
// (tool_calls.cc). The design note is in agent_loop.h.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/loop/agent_loop.h"
#include "agent/token_counter.h"
#include "services/conversations/conversations.h"

namespace tavrin::agent {

enum class RunOutcome { kNotFinished, kCompleted, kError };

// Ends the run from inside a turn or a round.
enum class RunStop { kNone, kQuiet, kCancelled, kReadLimitClosed };

struct TurnReply {
  std::string text;
  std::vector<chat::ToolCall> calls;
  bool got_tool_calls = false;
};

chat::ChatMessage system_message(std::string text);

// "Some(\"<text>\")" or "None", as the diagnostic lines write an optional.
std::string debug_optional(const std::optional<std::string>& s);

// A tool's message as the model reads it, and the citation sources
// registered on the way, for storing and sending.
struct ToolMessage {
  std::string text;
  std::vector<conversations::CitationSource> loaded;  // the blocks the call loaded
  std::vector<conversations::CitationSource> tagged;  // found by the tagging
};

// Written once from the call's result: a failure's text after "Tool
// execution failed: ", a lapsed approval's as it is; an answer that is JSON
// is written again compact with sorted keys, every block it shows tagged
// with its citation, after the blocks the call loaded got theirs (walked
// ahead of the answer, so their citations lead); any other answer stays as
// it is. Registers the citations in `state`.
ToolMessage write_tool_message(AgentRunState& state, const ToolResult& result);

class AgentRun {
 public:
  AgentRun(AgentRunContext& ctx, const EventSender& send) : ctx_(ctx), send_(send) {}

  Status run();

 private:
  bool cancelled() const { return ctx_.replies.cancel.cancelled(); }
  bool emit(const AgentEvent& e) { return send_(e); }
  uint32_t shown_step() const {
    return step_ == std::numeric_limits<uint32_t>::max() ? step_ : step_ + 1;
  }
  void trace(std::string phase, std::string status, std::string label, std::optional<uint32_t> step = {}) {
    emit(event::Trace{std::move(phase), std::move(status), std::move(label), step.value_or(shown_step()),
                      ctx_.config.max_steps, rounds_, ctx_.config.max_tool_call_rounds, ctx_.messages.size()});
  }
  Status stop_status(RunStop s) {
    if (s == RunStop::kCancelled) return Status::interrupted(std::string(kTaskCancelled));
    if (s == RunStop::kReadLimitClosed) return Status::unavailable("Read limit approval channel closed");
    return Status::ok_status();
  }

  // agent_loop.cc: the model turn
  RunStop model_turn(TurnReply& reply);
  void log_request_summary(size_t request_messages, size_t request_tools);

  // tool_calls.cc: a round, and one call in its phases.
  RunStop tool_round(const std::vector<chat::ToolCall>& calls, std::vector<chat::ChatMessage>& tool_messages);
  RunStop run_one_call(const chat::ToolCall& call, std::vector<chat::ChatMessage>& tool_messages);
  std::optional<RunStop> answer_without_running(const chat::ToolCall& call,
                                                std::vector<chat::ChatMessage>& tool_messages);
  std::optional<RunStop> seek_approval(const chat::ToolCall& call, std::vector<chat::ChatMessage>& tool_messages,
                                       std::optional<std::string>& approved_fingerprint);
  std::optional<RunStop> check_expansion(const chat::ToolCall& call, std::vector<chat::ChatMessage>& tool_messages,
                                         std::optional<std::pair<std::string, int32_t>>& expansion);
  ToolResult execute(const chat::ToolCall& call, std::optional<std::string> approved_fingerprint,
                     const std::vector<chat::ChatMessage>& tool_messages,
                     std::optional<conversations::StoredRound>& recorded);
  std::optional<RunStop> ask_read_limit(const chat::ToolCall& call, uint32_t loaded_before);
  RunStop answer(const chat::ToolCall& call, const std::string& result, std::vector<chat::ChatMessage>& tool_messages);
  void record_applied(db::Database& db, const chat::ToolCall& call, std::string_view answer,
                      const std::vector<chat::ChatMessage>& tool_messages,
                      std::optional<conversations::StoredRound>& recorded);

  // agent_loop.cc: routing, storing, the end
  void start_routing();
  std::string route(const chat::ToolCall& call);
  void register_sources(const std::vector<conversations::CitationSource>& sources, std::string_view failure);
  void persist_round(const chat::ChatMessage& assistant, std::span<const chat::ChatMessage> tools,
                     std::string_view failure);
  void close();

  AgentRunContext& ctx_;
  const EventSender& send_;
  std::shared_ptr<const TokenCounter> counter_;
  std::span<const ToolDefinition> catalogue_;
  uint32_t step_ = 0;
  uint32_t rounds_ = 0;
  uint32_t expand_max_depth_ = 0;
  bool empty_retry_used_ = false;
  bool finalize_next_ = false;
  bool finalize_now_ = false;
  RunOutcome outcome_ = RunOutcome::kNotFinished;
  std::string error_text_;
  ToolNameSet offered_;
  // Two-stage routing: on when the run was given the router; the pool is
  // the tool list the run was given, from which routed sets are drawn.
  bool routing_ = false;
  std::span<const ToolDefinition> routing_pool_;
  std::vector<ToolDefinition> given_tools_;  // what routing_pool_ views, unless it is the table's
  ToolNameSet given_names_;                  // the names of given_tools_
  const ToolNameSet* routing_names_ = nullptr;  // the pool's names: the table's, or given_names_
  std::vector<std::string> active_groups_;
  uint32_t routing_calls_ = 0;
  // The round under way: its assistant message (null outside a tool round)
  // and what of it is stored; a journaled change stores the round so far
  // with its own answer, and the end of the round stores the rest.
  const chat::ChatMessage* round_assistant_ = nullptr;
  conversations::StoredRound round_stored_;
};

}  // namespace tavrin::agent

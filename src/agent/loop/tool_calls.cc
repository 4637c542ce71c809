// The tool calls of an agent run: a round, and one call in its phases
// (answered without running, approval, a repeated expansion, execution,
// the model's message, the read-limit question, the answer and its trace).
#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/journal/proposed_edits_apply.h"
#include "agent/loop/agent_loop_internal.h"
#include "agent/tools/routing.h"
#include "common/json_text.h"
#include "common/log.h"
#include "db/database.h"

namespace tavrin::agent {

namespace {

constexpr std::string_view kRejectedCall = "User rejected this tool call. Please propose an alternative approach.";

}  // namespace

ToolMessage write_tool_message(AgentRunState& state, const ToolResult& result) {
  ToolMessage out;
  if (result.failed) {
    out.text = result.approval_lapsed ? result.text : "Tool execution failed: " + result.text;
    return out;
  }
  auto cite = [&state](const SimplifiedBlock& b) { return register_citation_source(state, b); };
  for (const SimplifiedBlock& b : result.loaded) {
    out.loaded.push_back({cite(b), b.id, truncate_chars(b.content, 200), b.page_id});
  }
  json value = json::parse(result.text, nullptr, false);
  if (value.is_discarded()) {
    out.text = result.text;
    return out;
  }
  if (!result.loaded.empty()) {
    json loaded = json::array();
    for (const SimplifiedBlock& b : result.loaded) loaded.push_back(json(b));
    tag_citations_in_tool_result(cite, loaded, out.tagged);
  }
  tag_citations_in_tool_result(cite, value, out.tagged);
  out.text = jsontext::compact(value);
  return out;
}

RunStop AgentRun::tool_round(const std::vector<chat::ToolCall>& calls, std::vector<chat::ChatMessage>& tool_messages) {
  for (const chat::ToolCall& call : calls) {
    if (cancelled()) return RunStop::kCancelled;
    trace("tool", "running", "调用工具 " + call.name);
    emit(event::ToolStart{call.id, call.name, call.arguments});
    if (RunStop s = run_one_call(call, tool_messages); s != RunStop::kNone) return s;
  }
  return RunStop::kNone;
}

// Each phase either lets the call go on (nothing) or ends it, answered or
// with the run's stop.
RunStop AgentRun::run_one_call(const chat::ToolCall& call, std::vector<chat::ChatMessage>& tool_messages) {
  if (auto done = answer_without_running(call, tool_messages)) return *done;
  std::optional<std::string> approved_fingerprint;
  if (auto done = seek_approval(call, tool_messages, approved_fingerprint)) return *done;
  std::optional<std::pair<std::string, int32_t>> expansion;
  if (auto done = check_expansion(call, tool_messages, expansion)) return *done;

  const uint32_t loaded_before = uint32_t(ctx_.state.loaded_block_ids.size());
  std::optional<conversations::StoredRound> recorded;
  const ToolResult result = execute(call, std::move(approved_fingerprint), tool_messages, recorded);
  if (result.approval_lapsed) return answer(call, result.text, tool_messages);  // nothing ran
  if (!result.failed) {
    if (expansion) record_expanded_block(ctx_.state, expansion->first, expansion->second, call.id);
    if (recorded) round_stored_ = *recorded;  // the change committed with it
  }

  ToolMessage message = write_tool_message(ctx_.state, result);
  register_sources(message.loaded, "Failed to persist citation sources for conversation ");
  register_sources(message.tagged, "Failed to persist auto citation sources for conversation ");
  if (auto done = ask_read_limit(call, loaded_before)) return *done;

  if (cancelled()) return RunStop::kCancelled;
  if (RunStop s = answer(call, message.text, tool_messages); s != RunStop::kNone) return s;
  if (result.failed) {
    trace("tool", "error", "工具 " + call.name + " 执行失败");
  } else {
    trace("tool", "completed", "工具 " + call.name + " 已返回结果");
  }
  return RunStop::kNone;
}

// A call the request did not offer, and a routed run's route_tool_groups
// call, are answered by the loop itself.
std::optional<RunStop> AgentRun::answer_without_running(const chat::ToolCall& call,
                                                        std::vector<chat::ChatMessage>& tool_messages) {
  if (offered_.find(call.name) == offered_.end()) {
    return answer(call,
                  "Tool '" + call.name +
                      "' was not active in this request. Call route_tool_groups first, then use only a tool "
                      "listed in its activeTools result.",
                  tool_messages);
  }
  if (routing_ && call.name == kRouteToolGroups) return answer(call, route(call), tool_messages);
  return std::nullopt;
}

// A call that needs the user's approval waits for it; a diff the user
// approved is handed to the call, which checks it inside the transaction
// that applies.
std::optional<RunStop> AgentRun::seek_approval(const chat::ToolCall& call,
                                               std::vector<chat::ChatMessage>& tool_messages,
                                               std::optional<std::string>& approved_fingerprint) {
  const AgentRunConfig& cfg = ctx_.config;
  ApprovalInputs inputs{ctx_.tools,
                        catalogue_,
                        cfg.skip_read_confirmation,
                        ctx_.state.session_read_approved,
                        uint32_t(ctx_.state.loaded_block_ids.size()),
                        cfg.read_confirm_block_threshold};
  if (!tool_call_requires_approval(call, inputs)) return std::nullopt;
  // A proposal that cannot be applied goes back to the model unasked.
  if (call.name == "propose_edits" &&
      std::any_of(ctx_.tools.begin(), ctx_.tools.end(), [](const auto& t) { return t.name == "propose_edits"; })) {
    Status checked = validate_propose_edits_args(*ctx_.db, call.arguments);
    if (!checked.ok()) return answer(call, truncate_chars(checked.message(), 500), tool_messages);
  }
  PendingReply<ApprovalDecision> slot = ctx_.replies.replies->expect_approval(ctx_.replies.task_id, call.id);
  bool mutates = false;
  for (const auto& t : ctx_.tools) {
    if (t.name == call.name) {
      mutates = t.mutates;
      break;
    }
  }
  if (!emit(event::RequiresConfirmation{call.id, call.name, call.arguments, mutates})) return RunStop::kQuiet;
  std::optional<ApprovalDecision> decision = slot.wait(ctx_.replies.cancel);
  if (!decision) return RunStop::kCancelled;
  if (!decision->approved) return answer(call, std::string(kRejectedCall), tool_messages);
  approved_fingerprint = decision->preview_fingerprint;
  return std::nullopt;
}

// An expand_block call for a block and depth already in context is
// answered without running; any other sets `expansion` to what it loads.
std::optional<RunStop> AgentRun::check_expansion(const chat::ToolCall& call,
                                                 std::vector<chat::ChatMessage>& tool_messages,
                                                 std::optional<std::pair<std::string, int32_t>>& expansion) {
  if (call.name != "expand_block") return std::nullopt;
  json a = json::parse(call.arguments, nullptr, false);
  if (!a.is_object() || !a.contains("id") || !a["id"].is_string()) return std::nullopt;
  uint64_t depth = ctx_.config.expand_default_depth;
  if (a.contains("depth") && a["depth"].is_number_unsigned()) depth = a["depth"].get<uint64_t>();
  depth = std::min<uint64_t>(depth, expand_max_depth_);
  if (depth == 0) depth = 1;
  std::string id = a["id"].get<std::string>();
  if (was_block_expanded(ctx_.state, id, int32_t(depth))) {
    return answer(call,
                  "Error: Pure duplicate expand_block request for block " + id + " depth " + std::to_string(depth) +
                      ". The same content is already in context; answer the user now or choose a different "
                      "target/depth.",
                  tool_messages);
  }
  expansion.emplace(std::move(id), int32_t(depth));
  return std::nullopt;
}

ToolResult AgentRun::execute(const chat::ToolCall& call, std::optional<std::string> approved_fingerprint,
                             const std::vector<chat::ChatMessage>& tool_messages,
                             std::optional<conversations::StoredRound>& recorded) {
  const AgentRunConfig& cfg = ctx_.config;
  ToolContext tc;
  tc.context_block_id = ctx_.state.context_block_id;
  tc.active_workbench_id = ctx_.state.active_workbench_id;
  tc.tool_call_id = call.id;
  tc.expand_max_depth = expand_max_depth_;
  tc.expand_default_depth = cfg.expand_default_depth;
  tc.node_cap = cfg.node_cap;
  tc.related_item_limit = cfg.tool_item_limit;
  tc.search_top_n = cfg.search_top_n;
  tc.writes_allowed = ctx_.state.writes_allowed;
  tc.workspace_search_allowed = ctx_.state.workspace_search_allowed;
  tc.events = &send_;
  tc.approval_state = &ctx_.replies;
  tc.query_cache = ctx_.query_cache;
  tc.approved_fingerprint = std::move(approved_fingerprint);
  const AppliedRecorder recorder = [&](db::Database& db, std::string_view answer) {
    record_applied(db, call, answer, tool_messages, recorded);
  };
  tc.record_applied = &recorder;
  return execute_tool(*ctx_.table, call.name, call.arguments, *ctx_.db, tc);
}

// The expand_block call that takes the loaded blocks past the read
// threshold asks once whether larger reads may go on, and tells the model
// the answer.
std::optional<RunStop> AgentRun::ask_read_limit(const chat::ToolCall& call, uint32_t loaded_before) {
  const AgentRunConfig& cfg = ctx_.config;
  const uint32_t threshold = cfg.read_confirm_block_threshold;
  const uint32_t loaded_now = uint32_t(ctx_.state.loaded_block_ids.size());
  if (call.name != "expand_block" || ctx_.state.session_read_approved || cfg.skip_read_confirmation ||
      threshold == 0 || loaded_before >= threshold || loaded_now <= threshold) {
    return std::nullopt;
  }
  std::string key = call.id + ":read_limit";
  PendingReply<ApprovalDecision> slot = ctx_.replies.replies->expect_approval(ctx_.replies.task_id, key);
  json args = {{"loadedBlocks", loaded_now},
               {"message",
                "expand_block has reached the configured context read threshold. Approve to allow larger context "
                "reads for the rest of this AI session."},
               {"threshold", threshold}};
  if (!emit(event::RequiresConfirmation{key, "expand_block_context_limit", jsontext::compact(args), false})) {
    return RunStop::kQuiet;
  }
  std::optional<ApprovalDecision> decision = slot.wait(ctx_.replies.cancel);
  if (!decision) return RunStop::kCancelled;
  std::string counts = std::to_string(loaded_now) + " loaded blocks crossed threshold " + std::to_string(threshold);
  if (decision->approved) {
    ctx_.state.session_read_approved = true;
    ctx_.messages.push_back(
        system_message("The user approved expanded read context for this session after " + counts + "."));
  } else {
    ctx_.messages.push_back(system_message("The user declined expanded read context after " + counts +
                                           ". Keep future reads narrow and avoid deep expand_block calls unless "
                                           "essential."));
  }
  return std::nullopt;
}

RunStop AgentRun::answer(const chat::ToolCall& call, const std::string& result,
                         std::vector<chat::ChatMessage>& tool_messages) {
  chat::ChatMessage m{chat::Role::kTool, result, std::nullopt, call.id};
  ctx_.messages.push_back(m);
  tool_messages.push_back(std::move(m));
  return emit(event::ToolResult{call.id, truncate_chars(result, 500)}) ? RunStop::kNone : RunStop::kQuiet;
}

// Runs inside the transaction of a journaled change, which holds the
// connection: stores the round so far and this call's answer as the model
// will read it (worked out on a copy of the run state, so nothing of the
// run changes unless the change commits), so that the change and its
// record commit together. `recorded` takes what is then stored, for the
// caller to keep once the change has committed.
void AgentRun::record_applied(db::Database& db, const chat::ToolCall& call, std::string_view answer,
                              const std::vector<chat::ChatMessage>& tool_messages,
                              std::optional<conversations::StoredRound>& recorded) {
  if (!ctx_.conversation_id || round_assistant_ == nullptr) return;
  AgentRunState state = ctx_.state;
  std::vector<chat::ChatMessage> tools = tool_messages;
  tools.push_back(
      {chat::Role::kTool, write_tool_message(state, ToolResult{std::string(answer)}).text, std::nullopt, call.id});
  conversations::StoredRound next = round_stored_;
  Status st = conversations::persist_agent_round_part(db, *ctx_.conversation_id, *round_assistant_, tools, next);
  if (!st.ok()) {
    log::line("Failed to persist AI tool round for conversation " + *ctx_.conversation_id + ": " + st.message());
    return;
  }
  recorded = next;
}

}  // namespace tavrin::agent

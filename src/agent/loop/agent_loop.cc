// The agent run loop: the steps of one run, its model turn (the request,
// with its summary in the diagnostic lines, and the streamed reply
// gathered into text and calls), its routing, its storing of rounds and
// its end. The design note is in agent_loop.h; the tool round has a file of
// its own (tool_calls.cc).
#include "agent/loop/agent_loop.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "agent/journal/proposed_edits.h"
#include "agent/loop/agent_loop_internal.h"
#include "agent/tools/routing.h"
#include "common/json_text.h"
#include "common/log.h"
#include "common/strings.h"
#include "db/database.h"
#include "platform/cancel.h"
#include "providers/chat.h"
#include "providers/settings.h"
#include "services/conversations/conversations.h"

namespace tavrin::agent {


namespace {

// Drives one agent run as a loop of model turns. Each pass checks the context budget, sends the
// messages through model_turn, and then either ends with a text answer or hands the gathered calls
// to tool_round and stores the round. The members carry the state between these steps: step_ and
// rounds_ bound the loop, finalize_next_ asks for one last turn without tools, and outcome_ tells
// close() which closing events to send. When routing is on, route() changes which tools the next
// request offers. Token counts are cached per run and across runs, since the same texts are
// counted again at each step.
constexpr std::string_view kEmptyReplyInstruction =
    "The previous completion was empty. You must continue the same conversation turn by either answering the "
    "user's latest message directly or calling an appropriate tool. Do not return an empty response.";
// Like the other two instructions, this goes into the run's message list as a system message and
// is not passed to persist_round, so it steers the next request without being stored with the
// round.
constexpr std::string_view kBlankCallsInstruction =
    "You have received tool results for the current assistant turn. Continue this same turn and reply to the "
    "user's latest request. Do not stop with only tool calls unless another tool is strictly necessary.";
constexpr std::string_view kFinaliseInstruction =
    "Tool exploration is complete and no more tools are available in this turn. Give the user the best final "
    "answer you can from the gathered results. Do not request another tool call or ask the user to continue "
    "merely because a tool budget was reached.";


providers::ChatMessage to_provider(const chat::ChatMessage& m) {
  providers::ChatMessage out;
  switch (m.role) {
    case chat::Role::kSystem: out.role = providers::Role::kSystem; break;
    case chat::Role::kUser: out.role = providers::Role::kUser; break;
    case chat::Role::kAssistant: out.role = providers::Role::kAssistant; break;
    case chat::Role::kTool: out.role = providers::Role::kTool; break;
  }
  out.content = m.content;
  if (m.tool_calls) {
    // Created even for an empty list, so that "no calls" and "an empty list of calls" stay
    // distinct for the provider.
    out.tool_calls.emplace();
    for (const chat::ToolCall& c : *m.tool_calls) {
      out.tool_calls->push_back({c.id, c.name, c.arguments, c.thought_signature});
    }
  }
  out.tool_call_id = m.tool_call_id;
  return out;
}

// Counts UTF-8 code points by skipping continuation bytes, which have the form 10xxxxxx. The three
// bytes E6 9C AC count once: E6 is a lead byte, while 9C and AC are masked to 0x80.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Counts of long texts for every run of the process: each chat starts with
// the same system text and the same router definition, which would
// otherwise be counted afresh by every run. Bounded in texts and bytes; the
// least recently used count goes first. Thread safe.
class SharedCounts {
 public:
  static SharedCounts& instance() {
    static auto* counts = new SharedCounts;  // never destroyed: runs may outlive main
    return *counts;
  }

  // A hit is moved to the front, which makes it the last to be evicted. splice relinks the node
  // without moving it, so the iterator and the string view held in index_ stay valid.
  std::optional<uint64_t> find(std::string_view encoding, std::string_view text) {
    std::string key = make_key(encoding, text);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void add(std::string_view encoding, std::string_view text, uint64_t n) {
    if (text.size() > kMaxText) return;
    std::string key = make_key(encoding, text);
    std::lock_guard<std::mutex> lock(mu_);
    // Two runs can both miss in find() and count the same text, since the lock is not held in
    // between. The second add finds the key here and leaves the first entry alone.
    if (index_.contains(key)) return;
    order_.emplace_front(std::move(key), n);
    // The index key is a view of the string inside the list node, not of `key`, which has been
    // moved from. List nodes do not move, so the view lasts as long as the entry.
    index_.emplace(order_.front().first, order_.begin());
    bytes_ += order_.front().first.size();
    // Evicts from the back until both limits hold: at most 256 texts and 8388608 bytes of keys.
    // The index entry has to go before pop_back, because its key is a view of the string that
    // pop_back frees.
    while (order_.size() > kMaxTexts || bytes_ > kMaxBytes) {
      bytes_ -= order_.back().first.size();
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  static constexpr size_t kMaxTexts = 256;
  static constexpr size_t kMaxBytes = size_t{8} << 20;
  static constexpr size_t kMaxText = size_t{1} << 20;

  // The encoding is part of the key because the same text can have different counts in different
  // encodings. The NUL between the two keeps "ab" with "c" apart from "a" with "bc".
  static std::string make_key(std::string_view encoding, std::string_view text) {
    std::string key;
    key.reserve(encoding.size() + 1 + text.size());
    key.append(encoding).push_back('\0');
    key.append(text);
    return key;
  }

  std::mutex mu_;
  std::list<std::pair<std::string, uint64_t>> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<std::pair<std::string, uint64_t>>::iterator> index_;
  size_t bytes_ = 0;
};

// Counts through the shared counter, remembering long texts: every step
// counts the whole request again, and all of it but the newest messages is
// unchanged since the step before. One per run; not thread safe.
class RunTokenCounter : public TokenCounter {
 public:
  explicit RunTokenCounter(std::shared_ptr<const TokenCounter> inner) : inner_(std::move(inner)) {}
  std::string_view encoding_name() const override { return inner_->encoding_name(); }
  // Looks in the run's own map, then in the shared cache, and only then counts. Texts under 256
  // bytes are counted directly each time. After the first lookup a long text is answered from
  // seen_ without taking the shared lock, including one over 1 MiB that SharedCounts refuses to
  // keep.
  uint64_t count(std::string_view text) const override {
    if (text.size() < kMinRemembered) return inner_->count(text);
    auto it = seen_.find(text);
    if (it != seen_.end()) return it->second;
    SharedCounts& shared = SharedCounts::instance();
    std::optional<uint64_t> n = shared.find(inner_->encoding_name(), text);
    if (!n) {
      n = inner_->count(text);
      shared.add(inner_->encoding_name(), text, *n);
    }
    seen_.emplace(std::string(text), *n);
    return *n;
  }

 private:
  static constexpr size_t kMinRemembered = 256;
  std::shared_ptr<const TokenCounter> inner_;
  // Mutable because count() is const. The transparent std::less<> lets find() take a string_view
  // without building a string for each lookup.
  mutable std::map<std::string, uint64_t, std::less<>> seen_;
};

}  // namespace

chat::ChatMessage system_message(std::string text) { return {chat::Role::kSystem, std::move(text), {}, {}}; }

std::string debug_optional(const std::optional<std::string>& s) {
  return s ? "Some(\"" + *s + "\")" : std::string("None");
}

// Sets up the pool route() picks from and the names it may activate, then replaces the offered
// tools with the routed selection. The pool is either the whole table catalogue or just the tools
// the caller gave.
void AgentRun::start_routing() {
  routing_ = true;
  if (ctx_.offer_table_catalog) {
    routing_pool_ = catalogue_;
    routing_names_ = &ctx_.table->names();
  } else {
    // Moved aside first, because ctx_.tools is overwritten below while the pool and the names
    // still need the full list.
    given_tools_ = std::move(ctx_.tools);
    routing_pool_ = given_tools_;
    for (const ToolDefinition& t : given_tools_) given_names_.insert(t.name);
    routing_names_ = &given_names_;
  }
  // No active group and an empty pool: nothing from routing_pool_ is offered until route()
  // activates a group.
  ctx_.tools = routed_tool_definitions({}, {});
  // The routing text is added to the first system message; only when there is none is a new one
  // put at the front.
  auto system = std::find_if(ctx_.messages.begin(), ctx_.messages.end(),
                             [](const chat::ChatMessage& m) { return m.role == chat::Role::kSystem; });
  if (system != ctx_.messages.end()) {
    system->content = add_routing_prompt(system->content);
  } else {
    ctx_.messages.insert(ctx_.messages.begin(), system_message(routing_section_text()));
  }
}

// A route_tool_groups call of a routed run, answered by the loop itself: it
// changes what the next request offers and never reaches the executor.
std::string AgentRun::route(const chat::ToolCall& call) {
  auto failure = [](const std::string& error) {
    return jsontext::compact(json{{"ok", false},
                                  {"error", error},
                                  {"retryable", true},
                                  {"hint", "Select a smaller set, use mode=replace, or choose a valid group ID from "
                                           "the router schema."}});
  };
  // Counted before the limit is tested, so failed calls count too. The sixth call is still served
  // and the seventh refused. That refusal leaves routing_calls_ above the limit, which run() reads
  // to make the next turn the final one.
  ++routing_calls_;
  if (routing_calls_ > kMaxRoutingCalls) {
    return failure("Routing round limit (6) reached. Use the currently active tools or answer with the available "
                   "evidence.");
  }
  Result<RoutingState> state = apply_tool_routing(active_groups_, call.arguments, *routing_names_);
  // A failed selection returns before ctx_.tools is replaced, so the tools offered so far stay in
  // force and the model can try again.
  if (!state.ok()) return failure(state.status().message());
  ctx_.tools = routed_tool_definitions(active_groups_, routing_pool_);
  log::line("[TOOL_ROUTING] " + write_routing_state_json(*state));
  emit(event::ToolRouting{call.id, state->mode, state->requested_groups, state->activated_groups,
                          state->active_groups, state->active_tools, state->unavailable_tools, state->reason});
  return jsontext::compact(json{{"ok", true},
                                {"routing", routing_state_to_value(*state)},
                                {"permissionGranted", false},
                                {"message",
                                 "Capability groups loaded. Use only activeTools on the next model request; mutating "
                                 "tools still require normal confirmation."}});
}

// Does nothing without a conversation or once the run is cancelled. It takes the database mutex
// itself, so a caller must not already hold it. round_stored_ goes along to tell which parts of
// the round are already stored. A storage failure is only logged and the run goes on.
void AgentRun::persist_round(const chat::ChatMessage& assistant, std::span<const chat::ChatMessage> tools,
                             std::string_view failure) {
  if (!ctx_.conversation_id || cancelled()) return;
  std::lock_guard<std::mutex> lock(ctx_.db->mu);
  Status st =
      conversations::persist_agent_round_part(*ctx_.db->db, *ctx_.conversation_id, assistant, tools, round_stored_);
  if (!st.ok()) log::line(std::string(failure) + *ctx_.conversation_id + ": " + st.message());
}

// The event is sent even when there is no conversation or the upsert fails, so the client still
// learns of the sources. The lock ends with the inner block, before the event goes out.
void AgentRun::register_sources(const std::vector<conversations::CitationSource>& sources, std::string_view failure) {
  if (sources.empty()) return;
  if (ctx_.conversation_id) {
    std::lock_guard<std::mutex> lock(ctx_.db->mu);
    Status st = conversations::upsert_citation_sources(*ctx_.db->db, *ctx_.conversation_id, sources);
    if (!st.ok()) log::line(std::string(failure) + *ctx_.conversation_id + ": " + st.message());
  }
  emit(event::SourcesRegistered{sources});
}

// Turns outcome_ into the closing trace and events. The paused case sends its own Done, whereas
// for a text answer run() has sent it before leaving the loop.
void AgentRun::close() {
  switch (outcome_) {
    case RunOutcome::kCompleted: trace("complete", "completed", "Agent 已完成本轮行动", step_); break;
    case RunOutcome::kNotFinished:
      trace("complete", "paused", "达到本轮执行上限，等待继续", step_);
      emit(event::RequiresContinuation{});
      emit(event::Done{});
      break;
    case RunOutcome::kError:
      trace("complete", "error", error_text_, step_);
      emit(event::Error{error_text_});
      break;
  }
}

// Returns ok for a run that ended in an error or a pause, because those are reported through
// close() as events. Cancellation and other stops return stop_status directly and skip close().
Status AgentRun::run() {
  counter_ = std::make_shared<RunTokenCounter>(bpe_for_model(ctx_.model));
  catalogue_ = ctx_.table->definitions();
  std::span<const ToolDefinition> given = ctx_.offer_table_catalog ? catalogue_ : ctx_.tools;
  // Routing is switched on by the presence of the router tool among the tools on offer. Without
  // it, the full catalogue or the caller's own list is offered unchanged at each step.
  if (std::any_of(given.begin(), given.end(),
                  [](const ToolDefinition& t) { return t.name == kRouteToolGroups; })) {
    start_routing();
  } else if (ctx_.offer_table_catalog) {
    ctx_.tools.assign(given.begin(), given.end());
  }
  const uint32_t saved_depth = ctx_.config.expand_max_depth;
  log::line("DEBUG [run_agentic_loop] START. Initial ctx.messages len: " + std::to_string(ctx_.messages.size()) +
            ", conversation_id: " + debug_optional(ctx_.conversation_id));
  for (size_t i = 0; i < ctx_.messages.size(); ++i) {
    log::line("DEBUG [run_agentic_loop]   msg " + std::to_string(i) + ": role=" +
              std::string(chat::role_label(ctx_.messages[i].role)) +
              ", content_len=" + std::to_string(ctx_.messages[i].content.size()));
  }
  if (ctx_.conversation_id) emit(event::ConversationStarted{*ctx_.conversation_id});

  const AgentRunConfig& cfg = ctx_.config;
  // finalize_next_ allows one turn beyond the step limit. With max_steps at 3, the third counted
  // round brings step_ to 3 and sets the flag, so a fourth turn runs without tools to produce the
  // answer.
  while (!(step_ >= cfg.max_steps && !finalize_next_)) {
    if (cancelled()) return stop_status(RunStop::kCancelled);
    // Each step starts from the configured depth again, so an adjustment made for one step's
    // budget does not carry over to the next.
    expand_max_depth_ = saved_depth;
    Status budget = check_context_budget(*counter_, ctx_.messages, ctx_.tools, cfg.max_input_tokens, expand_max_depth_);
    if (!budget.ok()) {
      outcome_ = RunOutcome::kError;
      error_text_ = budget.message();
      break;
    }
    if (finalize_next_) {
      trace("finalize", "running", "正在生成最终回答");
    } else {
      trace("model", "running", "正在请求模型决定下一步");
    }
    // The request is moved into finalize_now_, which model_turn and log_request_summary read to
    // leave the tools out, and then cleared so that it buys a single turn.
    finalize_now_ = finalize_next_;
    finalize_next_ = false;

    TurnReply reply;
    // Reset before each turn, because the marks of what is stored belong to one round.
    round_stored_ = {};
    if (RunStop s = model_turn(reply); s != RunStop::kNone) return stop_status(s);
    // Checked again after the stream, before anything of the reply is stored or executed.
    if (cancelled()) return stop_status(RunStop::kCancelled);

    // Has to come before the reply is looked at: after a cut or failed stream it may still hold
    // partial text or calls that must not be used.
    if (outcome_ == RunOutcome::kError) break;
    if (!reply.got_tool_calls && !reply.text.empty()) {
      chat::ChatMessage m{chat::Role::kAssistant, reply.text, std::nullopt, std::nullopt};
      ctx_.messages.push_back(m);
      persist_round(m, {}, "Failed to persist AI assistant round for conversation ");
      outcome_ = RunOutcome::kCompleted;
      emit(event::Done{});
      break;
    }
    if (!reply.got_tool_calls) {
      // The first empty reply gets one more request with an added instruction and does not advance
      // step_. The flag is not cleared in this loop, so a later empty reply ends in an error.
      if (empty_retry_used_) {
        outcome_ = RunOutcome::kError;
        error_text_ = "Model returned an empty response.";
        break;
      }
      empty_retry_used_ = true;
      ctx_.messages.push_back(system_message(std::string(kEmptyReplyInstruction)));
      continue;
    }
    // This turn offered no tools, so calls in the reply are not run and the run pauses for the
    // user to continue.
    if (finalize_now_) {
      outcome_ = RunOutcome::kNotFinished;
      break;
    }

    bool counted = false;
    // A round made up only of route_tool_groups is free: neither rounds_ nor step_ moves, and
    // kMaxRoutingCalls bounds it instead. One other call in the same reply makes the round count.
    for (const auto& c : reply.calls) counted = counted || c.name != "route_tool_groups";
    if (counted) {
      // Tested before the increment, so max_tool_call_rounds is the number of rounds that may run.
      // With a limit of 0 the first counted round already pauses the run.
      if (rounds_ >= cfg.max_tool_call_rounds) {
        outcome_ = RunOutcome::kNotFinished;
        break;
      }
      ++rounds_;
    }
    std::string problems;
    for (const auto& c : reply.calls) {
      // One bad call blocks the whole reply, valid calls included. The problems are joined with ";
      // " so the model can correct all of them in one go.
      if (auto p = describe_tool_argument_problem(c)) problems += (problems.empty() ? "" : "; ") + *p;
    }
    if (!problems.empty()) {
      trace("tool", "error", "工具参数不完整，已阻止执行并要求模型重试：" + truncate_chars(problems, 240));
      // Only the text is kept in the history. The blocked calls are left out because no tool
      // results will follow to answer them.
      if (!reply.text.empty()) ctx_.messages.push_back({chat::Role::kAssistant, reply.text, std::nullopt, std::nullopt});
      ctx_.messages.push_back(system_message(
          "Your previous tool call was not executed because its arguments were invalid or incomplete JSON: " +
          problems +
          ". Reissue the intended tool call with one complete schema-valid JSON object. For a large propose_edits "
          "request, use a smaller complete batch so the JSON is not truncated. Do not repeat the malformed "
          "arguments verbatim."));
      // A malformed reply uses up a step even if it held only routing calls, so a model that keeps
      // sending broken arguments still reaches the limit. The guard stops at the uint32_t maximum,
      // since wrapping to 0 would reopen the loop.
      if (step_ < std::numeric_limits<uint32_t>::max()) ++step_;
      if (step_ >= cfg.max_steps || rounds_ >= cfg.max_tool_call_rounds) finalize_next_ = true;
      continue;
    }

    // Proposed edits are shown, approved, applied and stored in their
    // canonical form; arguments that cannot be made canonical stay as sent
    // (the check before approval reports them).
    for (chat::ToolCall& c : reply.calls) {
      // Done before the assistant message is built from reply.calls, so the history, the approval
      // and the execution all see the same arguments. The lock is taken per call and released
      // before tool_round starts.
      if (c.name != "propose_edits") continue;
      std::lock_guard<std::mutex> lock(ctx_.db->mu);
      if (Result<std::string> canonical = parse_propose_edits_args(*ctx_.db->db, c.arguments); canonical.ok()) {
        c.arguments = std::move(*canonical);
      }
    }

    chat::ChatMessage assistant{chat::Role::kAssistant, reply.text, std::nullopt, std::nullopt};
    if (!reply.calls.empty()) assistant.tool_calls = reply.calls;
    bool blank_text = trim_unicode(reply.text).empty();
    ctx_.messages.push_back(assistant);
    std::vector<chat::ChatMessage> tool_messages;
    // Points at a local for the length of tool_round only, and is cleared right after because
    // `assistant` ends with this pass of the loop.
    round_assistant_ = &assistant;
    RunStop stopped = tool_round(reply.calls, tool_messages);
    round_assistant_ = nullptr;
    if (stopped != RunStop::kNone) return stop_status(stopped);
    persist_round(assistant, tool_messages, "Failed to persist AI tool round for conversation ");
    if (blank_text) ctx_.messages.push_back(system_message(std::string(kBlankCallsInstruction)));
    // Going over the routing limit forces the final turn even in a round that did not count. The
    // step and round limits are looked at only for counted rounds, as the others move neither
    // number.
    bool finalise = routing_calls_ > kMaxRoutingCalls;
    if (counted) {
      if (step_ < std::numeric_limits<uint32_t>::max()) ++step_;
      finalise = finalise || step_ >= cfg.max_steps || rounds_ >= cfg.max_tool_call_rounds;
    }
    if (finalise) {
      finalize_next_ = true;
      ctx_.messages.push_back(system_message(std::string(kFinaliseInstruction)));
    }
  }
  close();
  return Status::ok_status();
}

// Mirrors what model_turn is about to send. In the final turn the tool list is empty here too, so
// the token estimate matches a request without tools.
void AgentRun::log_request_summary(size_t request_messages, size_t request_tools) {
  std::span<const ToolDefinition> tools =
      finalize_now_ ? std::span<const ToolDefinition>() : std::span<const ToolDefinition>(ctx_.tools);
  size_t bytes = 0, chars = 0;
  for (const auto& m : ctx_.messages) bytes += m.content.size(), chars += char_count(m.content);
  // Line by line through the log: ids and message texts come from
  // clients and models, and must not break out of their lines.
  log::line("");
  log::line("================ REQUEST SUMMARY (Step " + std::to_string(step_) + ") ================");
  log::line("Task / Conversation: " + debug_optional(ctx_.conversation_id));
  log::line("Model: " + ctx_.model);
  log::line("Message Count: " + std::to_string(request_messages));
  log::line("Tool Count: " + std::to_string(request_tools));
  log::line("Total content: " + std::to_string(bytes) + " bytes / " + std::to_string(chars) + " chars");
  log::line("Estimated tokens: " +
            std::to_string(count_message_tokens(*counter_, ctx_.messages) + count_tool_tokens(*counter_, tools)) +
            " / max_input: " + std::to_string(ctx_.config.max_input_tokens));
  for (size_t i = 0; i < ctx_.messages.size(); ++i) {
    const chat::ChatMessage& m = ctx_.messages[i];
    size_t n = char_count(m.content);
    // Content is measured in characters, not bytes: a message of 120 characters is logged whole,
    // one of 121 is cut to a prefix followed by "...".
    log::line("  [" + std::to_string(i) + "] Role: " + std::string(chat::role_label(m.role)) +
              ", len=" + std::to_string(n) + ", tool_calls: " + (m.tool_calls ? "true" : "false") +
              ", tool_result: " + (m.tool_call_id ? "true" : "false") +
              ", content: " + (n <= 120 ? m.content : std::string(utf8_prefix(m.content, 120)) + "..."));
  }
  log::line(std::string(59, '='));
  log::line("[DIAG] Calling provider.chat_stream()...");
}

// Sends one request and gathers the streamed reply. A provider failure is left in outcome_ and
// error_text_ with kNone returned, so the caller must test outcome_ before it uses the reply.
// kQuiet is returned when nobody receives the events any more.
RunStop AgentRun::model_turn(TurnReply& reply) {
  providers::ChatRequest request;
  request.model = ctx_.model;
  request.temperature = 0.7f;
  for (const chat::ChatMessage& m : ctx_.messages) request.messages.push_back(to_provider(m));
  // Rebuilt for each request, so it holds exactly the tool names offered in this turn and stays
  // empty in the final one.
  offered_.clear();
  if (!finalize_now_) {
    for (const ToolDefinition& t : ctx_.tools) {
      request.tools.push_back({t.name, t.description, t.parameters, t.mutates});
      offered_.insert(t.name);
    }
  }
  log_request_summary(request.messages.size(), request.tools.size());

  // The run's token reaches the exchange itself, so a cancelled task closes
  // its connection to the model at once instead of at the next event.
  platform::CancelToken stream_cancel;
  CancelToken::Subscription sub = ctx_.replies.cancel.subscribe([stream_cancel] { stream_cancel.cancel(); });
  auto started = std::chrono::steady_clock::now();
  auto stream = ctx_.provider->chat_stream(std::move(request), stream_cancel);
  if (!stream.ok()) {
    log::line("[DIAG] chat_stream() returned Err: " + stream.status().message());
    outcome_ = RunOutcome::kError;
    error_text_ = stream.status().message();
    return RunStop::kNone;
  }
  auto since = [&started] { return providers::format_elapsed(std::chrono::steady_clock::now() - started); };
  log::line("[DIAG] chat_stream() returned Ok (stream object created) in " + since());
  log::line("[DIAG] Entering stream.next().await loop — waiting for first chunk from LLM...");
  std::map<std::string, chat::ToolCall> calls;
  std::vector<std::string> order;
  size_t items = 0;
  while (std::optional<providers::StreamItem> item = (*stream)->next()) {
    ++items;
    const auto* err = std::get_if<providers::ProviderError>(&*item);
    if (items == 1) {
      // Indexed by the numeric value of StreamEvent::Kind, so the order of these names has to
      // follow the order of the enumerators.
      static constexpr std::string_view kKinds[] = {"Text",    "ToolCallStart", "ToolCallThoughtSignature",
                                                    "ToolCallArgumentChunk", "ToolCallEnd", "Done"};
      std::string_view kind = err != nullptr ? "Error" : kKinds[size_t(std::get<providers::StreamEvent>(*item).kind)];
      log::line("[DIAG] ✓ First stream item received after " + since() + " (type: " + std::string(kind) + ")");
    }
    if (err != nullptr) {
      std::string text = providers::format_provider_error(*err);
      log::line("[DIAG] ✗ Stream error after " + since() + ", chunks_received=" + std::to_string(items) + ": " + text);
      // A reply cut at the size limit fails the turn however much of it
      // came: nothing of it is stored or acted on.
      if (err->cut_short) {
        outcome_ = RunOutcome::kError;
        error_text_ = std::move(text);
      } else if (!reply.text.empty()) {
        outcome_ = RunOutcome::kCompleted;
      } else if (!calls.empty()) {
        reply.got_tool_calls = true;
      } else {
        outcome_ = RunOutcome::kError;
        error_text_ = std::move(text);
      }
      break;
    }
    auto& ev = std::get<providers::StreamEvent>(*item);
    using Kind = providers::StreamEvent::Kind;
    switch (ev.kind) {
      case Kind::kText:
        reply.text += ev.text;
        // A failed send means the receiver is gone, so the turn ends at once and the text gathered
        // so far is not stored.
        if (!emit(event::Token{ev.text})) {
          log::line("[DIAG] TextChunk send failed (receiver dropped), returning");
          return RunStop::kQuiet;
        }
        break;
      case Kind::kToolCallStart:
        log::line("[DIAG] ToolCallStart: name=\"" + ev.name + "\", id=\"" + ev.id + "\"");
        // A repeated start for the same id begins that call afresh but keeps its first place in
        // `order`. Starts for a, b and a again give the order a, b, with the arguments of a
        // emptied.
        calls[ev.id] = chat::ToolCall{ev.id, ev.name, "", std::nullopt};
        if (std::find(order.begin(), order.end(), ev.id) == order.end()) order.push_back(ev.id);
        break;
      case Kind::kToolCallThoughtSignature:
        if (auto it = calls.find(ev.id); it != calls.end()) it->second.thought_signature = ev.text;
        break;
      case Kind::kToolCallArgumentChunk:
        // Arguments arrive in pieces and are joined as they come: {"q": followed by "x"} becomes
        // {"q":"x"}. A piece for an id that was never started is dropped.
        if (auto it = calls.find(ev.id); it != calls.end()) it->second.arguments += ev.text;
        break;
      case Kind::kToolCallEnd: break;
      case Kind::kDone:
        log::line("[DIAG] Stream Done event: finish_reason=" + debug_optional(ev.finish_reason) +
                  ", chunks_received=" + std::to_string(items) + ", elapsed=" + since());
        // Gathered calls outweigh the finish reason, so a reply that reports "stop" but carries
        // calls is still treated as a tool round. The break below leaves only the switch; the loop
        // ends when next() yields no further item.
        if (ev.finish_reason == "tool_calls" || !calls.empty()) {
          reply.got_tool_calls = true;
        } else if (!ev.finish_reason || *ev.finish_reason == "stop") {
          outcome_ = RunOutcome::kCompleted;
        }
        break;
    }
  }
  // Covers a stream that ends without a Done event, and one that failed after sending both text
  // and calls.
  if (!calls.empty() || !order.empty()) reply.got_tool_calls = true;
  log::line("[DIAG] Stream loop exited: total_chunks=" + std::to_string(items) + ", total_elapsed=" + since() +
            ", got_tool_calls=" + (reply.got_tool_calls ? "true" : "false"));
  std::string label;
  if (reply.got_tool_calls) {
    label = "模型选择了 " + std::to_string(calls.size()) + " 个工具";
  } else if (!reply.text.empty()) {
    label = "模型返回正文（" + std::to_string(char_count(reply.text)) + " 字符）";
  } else {
    label = "模型未返回正文";
  }
  trace("model", "completed", std::move(label));
  // The map is sorted by id, so `order` is what restores the sequence in which the model started
  // the calls: ids b then a are handed over as b, a.
  for (const std::string& id : order) reply.calls.push_back(calls[id]);
  return RunStop::kNone;
}

// A new AgentRun for each call, so the counters, flags and routing state of one run do not reach
// the next.
Status run_agentic_loop(AgentRunContext& context, const EventSender& events) {
  return AgentRun(context, events).run();
}

}  // namespace tavrin::agent

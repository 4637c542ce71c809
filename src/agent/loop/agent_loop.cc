// The agent run loop, its model turn and its tool round. The design note is
// in agent_loop.h.
#include "agent/loop/agent_loop.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "agent/journal/journal.h"
#include "agent/journal/mutation_preview.h"
#include "agent/journal/proposed_edits.h"
#include "agent/journal/proposed_edits_apply.h"
#include "agent/tools/routing.h"
#include "agent/token_counter.h"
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

constexpr std::string_view kEmptyReplyInstruction =
    "The previous completion was empty. You must continue the same conversation turn by either answering the "
    "user's latest message directly or calling an appropriate tool. Do not return an empty response.";
constexpr std::string_view kBlankCallsInstruction =
    "You have received tool results for the current assistant turn. Continue this same turn and reply to the "
    "user's latest request. Do not stop with only tool calls unless another tool is strictly necessary.";
constexpr std::string_view kFinaliseInstruction =
    "Tool exploration is complete and no more tools are available in this turn. Give the user the best final "
    "answer you can from the gathered results. Do not request another tool call or ask the user to continue "
    "merely because a tool budget was reached.";
constexpr std::string_view kRejected = "User rejected this tool call. Please propose an alternative approach.";

enum class Outcome { kNotFinished, kCompleted, kError };

struct TurnReply {
  std::string text;
  std::vector<chat::ToolCall> calls;
  bool got_tool_calls = false;
};

// Ends the run from inside a turn or a round.
enum class Stop { kNone, kQuiet, kCancelled, kReadLimitClosed };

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
    out.tool_calls.emplace();
    for (const chat::ToolCall& c : *m.tool_calls) {
      out.tool_calls->push_back({c.id, c.name, c.arguments, c.thought_signature});
    }
  }
  out.tool_call_id = m.tool_call_id;
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string debug_opt(const std::optional<std::string>& s) {
  return s ? "Some(\"" + *s + "\")" : std::string("None");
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
    if (index_.contains(key)) return;
    order_.emplace_front(std::move(key), n);
    index_.emplace(order_.front().first, order_.begin());
    bytes_ += order_.front().first.size();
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
  mutable std::map<std::string, uint64_t, std::less<>> seen_;
};

chat::ChatMessage system_message(std::string text) { return {chat::Role::kSystem, std::move(text), {}, {}}; }

// A tool's answer as the model reads it: a JSON answer's "__frontier_ids"
// and "__loaded_blocks" are taken into the run state and removed, the
// blocks it holds tagged with their citations, and the text written again
// compact with sorted keys; any other answer stays as it is. The citation
// sources registered on the way come back for storing and sending.
struct ProcessedResult {
  std::string text;
  std::vector<conversations::CitationSource> loaded;  // from "__loaded_blocks"
  std::vector<conversations::CitationSource> tagged;  // found by the tagging
};

ProcessedResult process_result(AgentRunState& state, std::string result) {
  ProcessedResult out;
  json value = json::parse(result, nullptr, false);
  if (value.is_discarded()) {
    out.text = std::move(result);
    return out;
  }
  if (value.is_object()) {
    if (auto it = value.find("__frontier_ids"); it != value.end() && it->is_array()) {
      for (const json& id : *it) {
        if (id.is_string()) add_frontier_id(state, id.get<std::string>());
      }
    }
    if (auto it = value.find("__loaded_blocks"); it != value.end() && it->is_array()) {
      for (const json& item : *it) {
        auto block = read_simplified_block(item);
        if (!block.ok()) continue;
        uint32_t ordinal = register_citation_source(state, *block);
        out.loaded.push_back({ordinal, block->id, truncate_chars(block->content, 200), block->page_id});
      }
    }
  }
  tag_citations_in_tool_result([&state](const SimplifiedBlock& b) { return register_citation_source(state, b); },
                               value, out.tagged);
  if (value.is_object()) {
    value.erase("__frontier_ids");
    value.erase("__loaded_blocks");
  }
  out.text = jsontext::compact(value);
  return out;
}

class Run {
 public:
  Run(AgentRunContext& ctx, const EventSender& send) : ctx_(ctx), send_(send) {}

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
  Status stop_status(Stop s) {
    if (s == Stop::kCancelled) return Status::interrupted(std::string(kTaskCancelled));
    if (s == Stop::kReadLimitClosed) return Status::unavailable("Read limit approval channel closed");
    return Status::ok_status();
  }

  Stop model_turn(TurnReply& reply);
  Stop tool_round(const std::vector<chat::ToolCall>& calls, std::vector<chat::ChatMessage>& tool_messages);
  Stop run_one_call(const chat::ToolCall& call, std::vector<chat::ChatMessage>& tool_messages);
  Stop answer(const chat::ToolCall& call, const std::string& result, std::vector<chat::ChatMessage>& tool_messages);
  void record_applied(db::Database& db, const chat::ToolCall& call, std::string_view answer,
                      const std::vector<chat::ChatMessage>& tool_messages,
                      std::optional<conversations::StoredRound>& recorded);
  void start_routing();
  std::string route(const chat::ToolCall& call);
  void register_sources(const std::vector<conversations::CitationSource>& sources, std::string_view failure);
  void persist_round(const chat::ChatMessage& assistant, std::span<const chat::ChatMessage> tools,
                     std::string_view failure);
  void close();

  AgentRunContext& ctx_;
  const EventSender& send_;
  std::shared_ptr<const TokenCounter> counter_;
  std::span<const chat::ToolDefinition> catalogue_;
  uint32_t step_ = 0;
  uint32_t rounds_ = 0;
  uint32_t expand_max_depth_ = 0;
  bool empty_retry_used_ = false;
  bool finalize_next_ = false;
  bool finalize_now_ = false;
  Outcome outcome_ = Outcome::kNotFinished;
  std::string error_text_;
  std::set<std::string, std::less<>> offered_;
  // Two-stage routing: on when the run was given the router; the pool is
  // the tool list the run was given, from which routed sets are drawn.
  bool routing_ = false;
  std::span<const chat::ToolDefinition> routing_pool_;
  std::vector<chat::ToolDefinition> given_tools_;  // what routing_pool_ views, unless it is the table's
  std::vector<std::string> active_groups_;
  uint32_t routing_calls_ = 0;
  // The round under way: its assistant message (null outside a tool round)
  // and what of it is stored; a journaled change stores the round so far
  // with its own answer, and the end of the round stores the rest.
  const chat::ChatMessage* round_assistant_ = nullptr;
  conversations::StoredRound round_stored_;
};

void Run::start_routing() {
  routing_ = true;
  if (ctx_.offer_table_catalog) {
    routing_pool_ = catalogue_;
  } else {
    given_tools_ = std::move(ctx_.tools);
    routing_pool_ = given_tools_;
  }
  ctx_.tools = routed_tool_definitions({}, {});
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
std::string Run::route(const chat::ToolCall& call) {
  auto failure = [](const std::string& error) {
    return jsontext::compact(json{{"ok", false},
                                  {"error", error},
                                  {"retryable", true},
                                  {"hint", "Select a smaller set, use mode=replace, or choose a valid group ID from "
                                           "the router schema."}});
  };
  ++routing_calls_;
  if (routing_calls_ > kMaxRoutingCalls) {
    return failure("Routing round limit (6) reached. Use the currently active tools or answer with the available "
                   "evidence.");
  }
  ToolNameSet names;
  for (const chat::ToolDefinition& t : routing_pool_) names.insert(t.name);
  Result<RoutingState> state = apply_tool_routing(active_groups_, call.arguments, names);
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

Stop Run::model_turn(TurnReply& reply) {
  providers::ChatRequest request;
  request.model = ctx_.model;
  request.temperature = 0.7f;
  for (const chat::ChatMessage& m : ctx_.messages) request.messages.push_back(to_provider(m));
  offered_.clear();
  if (!finalize_now_) {
    for (const chat::ToolDefinition& t : ctx_.tools) {
      request.tools.push_back({t.name, t.description, t.parameters, t.mutates});
      offered_.insert(t.name);
    }
  }
  {
    std::span<const chat::ToolDefinition> tools =
        finalize_now_ ? std::span<const chat::ToolDefinition>() : std::span<const chat::ToolDefinition>(ctx_.tools);
    size_t bytes = 0, chars = 0;
    for (const auto& m : ctx_.messages) bytes += m.content.size(), chars += char_count(m.content);
    // Line by line through the log: ids and message texts come from
    // clients and models, and must not break out of their lines.
    log::line("");
    log::line("================ REQUEST SUMMARY (Step " + std::to_string(step_) + ") ================");
    log::line("Task / Conversation: " + debug_opt(ctx_.conversation_id));
    log::line("Model: " + ctx_.model);
    log::line("Message Count: " + std::to_string(request.messages.size()));
    log::line("Tool Count: " + std::to_string(request.tools.size()));
    log::line("Total content: " + std::to_string(bytes) + " bytes / " + std::to_string(chars) + " chars");
    log::line("Estimated tokens: " +
              std::to_string(count_message_tokens(*counter_, ctx_.messages) + count_tool_tokens(*counter_, tools)) +
              " / max_input: " + std::to_string(ctx_.config.max_input_tokens));
    for (size_t i = 0; i < ctx_.messages.size(); ++i) {
      const chat::ChatMessage& m = ctx_.messages[i];
      size_t n = char_count(m.content);
      log::line("  [" + std::to_string(i) + "] Role: " + std::string(chat::role_label(m.role)) +
                ", len=" + std::to_string(n) + ", tool_calls: " + (m.tool_calls ? "true" : "false") +
                ", tool_result: " + (m.tool_call_id ? "true" : "false") +
                ", content: " + (n <= 120 ? m.content : std::string(utf8_prefix(m.content, 120)) + "..."));
    }
    log::line(std::string(59, '='));
    log::line("[DIAG] Calling provider.chat_stream()...");
  }

  // The run's token reaches the exchange itself, so a cancelled task closes
  // its connection to the model at once instead of at the next event.
  platform::CancelToken stream_cancel;
  CancelToken::Subscription sub = ctx_.replies.cancel.subscribe([stream_cancel] { stream_cancel.cancel(); });
  auto started = std::chrono::steady_clock::now();
  auto stream = ctx_.provider->chat_stream(std::move(request), stream_cancel);
  if (!stream.ok()) {
    log::line("[DIAG] chat_stream() returned Err: " + stream.status().message());
    outcome_ = Outcome::kError;
    error_text_ = stream.status().message();
    return Stop::kNone;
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
        outcome_ = Outcome::kError;
        error_text_ = std::move(text);
      } else if (!reply.text.empty()) {
        outcome_ = Outcome::kCompleted;
      } else if (!calls.empty()) {
        reply.got_tool_calls = true;
      } else {
        outcome_ = Outcome::kError;
        error_text_ = std::move(text);
      }
      break;
    }
    auto& ev = std::get<providers::StreamEvent>(*item);
    using Kind = providers::StreamEvent::Kind;
    switch (ev.kind) {
      case Kind::kText:
        reply.text += ev.text;
        if (!emit(event::Token{ev.text})) {
          log::line("[DIAG] TextChunk send failed (receiver dropped), returning");
          return Stop::kQuiet;
        }
        break;
      case Kind::kToolCallStart:
        log::line("[DIAG] ToolCallStart: name=\"" + ev.name + "\", id=\"" + ev.id + "\"");
        calls[ev.id] = chat::ToolCall{ev.id, ev.name, "", std::nullopt};
        if (std::find(order.begin(), order.end(), ev.id) == order.end()) order.push_back(ev.id);
        break;
      case Kind::kToolCallThoughtSignature:
        if (auto it = calls.find(ev.id); it != calls.end()) it->second.thought_signature = ev.text;
        break;
      case Kind::kToolCallArgumentChunk:
        if (auto it = calls.find(ev.id); it != calls.end()) it->second.arguments += ev.text;
        break;
      case Kind::kToolCallEnd: break;
      case Kind::kDone:
        log::line("[DIAG] Stream Done event: finish_reason=" + debug_opt(ev.finish_reason) +
                  ", chunks_received=" + std::to_string(items) + ", elapsed=" + since());
        if (ev.finish_reason == "tool_calls" || !calls.empty()) {
          reply.got_tool_calls = true;
        } else if (!ev.finish_reason || *ev.finish_reason == "stop") {
          outcome_ = Outcome::kCompleted;
        }
        break;
    }
  }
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
  for (const std::string& id : order) reply.calls.push_back(calls[id]);
  return Stop::kNone;
}

void Run::persist_round(const chat::ChatMessage& assistant, std::span<const chat::ChatMessage> tools,
                        std::string_view failure) {
  if (!ctx_.conversation_id || cancelled()) return;
  std::lock_guard<std::mutex> lock(ctx_.db->mu);
  Status st =
      conversations::persist_agent_round_part(*ctx_.db->db, *ctx_.conversation_id, assistant, tools, round_stored_);
  if (!st.ok()) log::line(std::string(failure) + *ctx_.conversation_id + ": " + st.message());
}

// Runs inside the transaction of a journaled change, which holds the
// connection: stores the round so far and this call's answer as the model
// will read it (worked out on a copy of the run state, so nothing of the
// run changes unless the change commits), so that the change and its
// record commit together. `recorded` takes what is then stored, for the
// caller to keep once the change has committed.
void Run::record_applied(db::Database& db, const chat::ToolCall& call, std::string_view answer,
                         const std::vector<chat::ChatMessage>& tool_messages,
                         std::optional<conversations::StoredRound>& recorded) {
  if (!ctx_.conversation_id || round_assistant_ == nullptr) return;
  AgentRunState state = ctx_.state;
  std::vector<chat::ChatMessage> tools = tool_messages;
  tools.push_back({chat::Role::kTool, process_result(state, std::string(answer)).text, std::nullopt, call.id});
  conversations::StoredRound next = round_stored_;
  Status st = conversations::persist_agent_round_part(db, *ctx_.conversation_id, *round_assistant_, tools, next);
  if (!st.ok()) {
    log::line("Failed to persist AI tool round for conversation " + *ctx_.conversation_id + ": " + st.message());
    return;
  }
  recorded = next;
}

void Run::register_sources(const std::vector<conversations::CitationSource>& sources, std::string_view failure) {
  if (sources.empty()) return;
  if (ctx_.conversation_id) {
    std::lock_guard<std::mutex> lock(ctx_.db->mu);
    Status st = conversations::upsert_citation_sources(*ctx_.db->db, *ctx_.conversation_id, sources);
    if (!st.ok()) log::line(std::string(failure) + *ctx_.conversation_id + ": " + st.message());
  }
  emit(event::SourcesRegistered{sources});
}

Stop Run::answer(const chat::ToolCall& call, const std::string& result,
                 std::vector<chat::ChatMessage>& tool_messages) {
  chat::ChatMessage m{chat::Role::kTool, result, std::nullopt, call.id};
  ctx_.messages.push_back(m);
  tool_messages.push_back(std::move(m));
  return emit(event::ToolResult{call.id, truncate_chars(result, 500)}) ? Stop::kNone : Stop::kQuiet;
}

Stop Run::run_one_call(const chat::ToolCall& call, std::vector<chat::ChatMessage>& tool_messages) {
  const AgentRunConfig& cfg = ctx_.config;
  if (offered_.find(call.name) == offered_.end()) {
    return answer(call,
                  "Tool '" + call.name +
                      "' was not active in this request. Call route_tool_groups first, then use only a tool "
                      "listed in its activeTools result.",
                  tool_messages);
  }
  if (routing_ && call.name == kRouteToolGroups) return answer(call, route(call), tool_messages);
  ApprovalInputs inputs{ctx_.tools,
                        catalogue_,
                        cfg.skip_read_confirmation,
                        ctx_.state.session_read_approved,
                        uint32_t(ctx_.state.loaded_block_ids.size()),
                        cfg.read_confirm_block_threshold};
  std::optional<std::string> approved_fingerprint;
  if (tool_call_requires_approval(call, inputs)) {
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
    if (!emit(event::RequiresConfirmation{call.id, call.name, call.arguments, mutates})) return Stop::kQuiet;
    std::optional<ApprovalDecision> decision = slot.wait(ctx_.replies.cancel);
    if (!decision) return Stop::kCancelled;
    if (!decision->approved) return answer(call, std::string(kRejected), tool_messages);
    if (decision->preview_fingerprint) {
      // The user approved one diff; the call runs only while the preview
      // of the call now gives the same fingerprint.
      Result<std::string> now = [&] {
        std::lock_guard<std::mutex> lock(ctx_.db->mu);
        return compute_mutation_fingerprint(*ctx_.db->db, call.name, call.arguments);
      }();
      if (!now.ok()) {
        return answer(call, "Unable to revalidate the approved diff: " + now.status().message(), tool_messages);
      }
      if (*now != *decision->preview_fingerprint) {
        return answer(call, std::string(kApprovedDiffStale), tool_messages);
      }
      approved_fingerprint = decision->preview_fingerprint;
    }
  }

  std::optional<std::pair<std::string, int32_t>> expansion;
  if (call.name == "expand_block") {
    json a = json::parse(call.arguments, nullptr, false);
    if (a.is_object() && a.contains("id") && a["id"].is_string()) {
      uint64_t depth = cfg.expand_default_depth;
      if (a.contains("depth") && a["depth"].is_number_unsigned()) depth = a["depth"].get<uint64_t>();
      depth = std::min<uint64_t>(depth, expand_max_depth_);
      if (depth == 0) depth = 1;
      std::string id = a["id"].get<std::string>();
      if (was_block_expanded(ctx_.state, id, int32_t(depth))) {
        return answer(call,
                      "Error: Pure duplicate expand_block request for block " + id + " depth " +
                          std::to_string(depth) +
                          ". The same content is already in context; answer the user now or choose a different "
                          "target/depth.",
                      tool_messages);
      }
      expansion.emplace(std::move(id), int32_t(depth));
    }
  }

  uint32_t loaded_before = uint32_t(ctx_.state.loaded_block_ids.size());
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
  std::optional<conversations::StoredRound> recorded;
  const AppliedRecorder recorder = [&](db::Database& db, std::string_view answer) {
    record_applied(db, call, answer, tool_messages, recorded);
  };
  tc.record_applied = &recorder;
  Result<std::string> executed = execute_tool(*ctx_.table, call.name, call.arguments, *ctx_.db, tc);
  std::string result;
  if (executed.ok()) {
    result = std::move(*executed);
    if (expansion) record_expanded_block(ctx_.state, expansion->first, expansion->second, call.id);
    if (recorded) round_stored_ = *recorded;  // the change committed with it
  } else if (executed.status().message() == kApprovedDiffStale) {
    // The diff changed between the approval and the applying transaction:
    // the call is refused as the check before it would have refused it.
    result = std::string(kApprovedDiffStale);
  } else {
    result = "Tool execution failed: " + executed.status().message();
  }

  ProcessedResult processed = process_result(ctx_.state, std::move(result));
  register_sources(processed.loaded, "Failed to persist citation sources for conversation ");
  register_sources(processed.tagged, "Failed to persist auto citation sources for conversation ");
  result = std::move(processed.text);

  uint32_t threshold = cfg.read_confirm_block_threshold;
  uint32_t loaded_now = uint32_t(ctx_.state.loaded_block_ids.size());
  if (call.name == "expand_block" && !ctx_.state.session_read_approved && !cfg.skip_read_confirmation &&
      threshold != 0 && loaded_before < threshold && loaded_now > threshold) {
    std::string key = call.id + ":read_limit";
    PendingReply<ApprovalDecision> slot = ctx_.replies.replies->expect_approval(ctx_.replies.task_id, key);
    json args = {{"loadedBlocks", loaded_now},
                 {"message",
                  "expand_block has reached the configured context read threshold. Approve to allow larger context "
                  "reads for the rest of this AI session."},
                 {"threshold", threshold}};
    if (!emit(event::RequiresConfirmation{key, "expand_block_context_limit", jsontext::compact(args), false})) {
      return Stop::kQuiet;
    }
    std::optional<ApprovalDecision> decision = slot.wait(ctx_.replies.cancel);
    if (!decision) return Stop::kCancelled;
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
  }

  if (cancelled()) return Stop::kCancelled;
  if (Stop s = answer(call, result, tool_messages); s != Stop::kNone) return s;
  bool failed = result.rfind("Tool execution failed:", 0) == 0 || result.rfind("Error:", 0) == 0;
  if (failed) {
    trace("tool", "error", "工具 " + call.name + " 执行失败");
  } else {
    trace("tool", "completed", "工具 " + call.name + " 已返回结果");
  }
  return Stop::kNone;
}

Stop Run::tool_round(const std::vector<chat::ToolCall>& calls, std::vector<chat::ChatMessage>& tool_messages) {
  for (const chat::ToolCall& call : calls) {
    if (cancelled()) return Stop::kCancelled;
    trace("tool", "running", "调用工具 " + call.name);
    emit(event::ToolStart{call.id, call.name, call.arguments});
    if (Stop s = run_one_call(call, tool_messages); s != Stop::kNone) return s;
  }
  return Stop::kNone;
}

void Run::close() {
  switch (outcome_) {
    case Outcome::kCompleted: trace("complete", "completed", "Agent 已完成本轮行动", step_); break;
    case Outcome::kNotFinished:
      trace("complete", "paused", "达到本轮执行上限，等待继续", step_);
      emit(event::RequiresContinuation{});
      emit(event::Done{});
      break;
    case Outcome::kError:
      trace("complete", "error", error_text_, step_);
      emit(event::Error{error_text_});
      break;
  }
}

Status Run::run() {
  counter_ = std::make_shared<RunTokenCounter>(bpe_for_model(ctx_.model));
  catalogue_ = ctx_.table->catalog();
  std::span<const chat::ToolDefinition> given = ctx_.offer_table_catalog ? catalogue_ : ctx_.tools;
  if (std::any_of(given.begin(), given.end(),
                  [](const chat::ToolDefinition& t) { return t.name == kRouteToolGroups; })) {
    start_routing();
  } else if (ctx_.offer_table_catalog) {
    ctx_.tools.assign(given.begin(), given.end());
  }
  const uint32_t saved_depth = ctx_.config.expand_max_depth;
  log::line("DEBUG [run_agentic_loop] START. Initial ctx.messages len: " + std::to_string(ctx_.messages.size()) +
            ", conversation_id: " + debug_opt(ctx_.conversation_id));
  for (size_t i = 0; i < ctx_.messages.size(); ++i) {
    log::line("DEBUG [run_agentic_loop]   msg " + std::to_string(i) + ": role=" +
              std::string(chat::role_label(ctx_.messages[i].role)) +
              ", content_len=" + std::to_string(ctx_.messages[i].content.size()));
  }
  if (ctx_.conversation_id) emit(event::ConversationStarted{*ctx_.conversation_id});

  const AgentRunConfig& cfg = ctx_.config;
  while (!(step_ >= cfg.max_steps && !finalize_next_)) {
    if (cancelled()) return stop_status(Stop::kCancelled);
    expand_max_depth_ = saved_depth;
    Status budget = check_context_budget(*counter_, ctx_.messages, ctx_.tools, cfg.max_input_tokens, expand_max_depth_);
    if (!budget.ok()) {
      outcome_ = Outcome::kError;
      error_text_ = budget.message();
      break;
    }
    if (finalize_next_) {
      trace("finalize", "running", "正在生成最终回答");
    } else {
      trace("model", "running", "正在请求模型决定下一步");
    }
    finalize_now_ = finalize_next_;
    finalize_next_ = false;

    TurnReply reply;
    round_stored_ = {};
    if (Stop s = model_turn(reply); s != Stop::kNone) return stop_status(s);
    if (cancelled()) return stop_status(Stop::kCancelled);

    if (outcome_ == Outcome::kError) break;
    if (!reply.got_tool_calls && !reply.text.empty()) {
      chat::ChatMessage m{chat::Role::kAssistant, reply.text, std::nullopt, std::nullopt};
      ctx_.messages.push_back(m);
      persist_round(m, {}, "Failed to persist AI assistant round for conversation ");
      outcome_ = Outcome::kCompleted;
      emit(event::Done{});
      break;
    }
    if (!reply.got_tool_calls) {
      if (empty_retry_used_) {
        outcome_ = Outcome::kError;
        error_text_ = "Model returned an empty response.";
        break;
      }
      empty_retry_used_ = true;
      ctx_.messages.push_back(system_message(std::string(kEmptyReplyInstruction)));
      continue;
    }
    if (finalize_now_) {
      outcome_ = Outcome::kNotFinished;
      break;
    }

    bool counted = false;
    for (const auto& c : reply.calls) counted = counted || c.name != "route_tool_groups";
    if (counted) {
      if (rounds_ >= cfg.max_tool_call_rounds) {
        outcome_ = Outcome::kNotFinished;
        break;
      }
      ++rounds_;
    }
    std::string problems;
    for (const auto& c : reply.calls) {
      if (auto p = describe_tool_argument_problem(c)) problems += (problems.empty() ? "" : "; ") + *p;
    }
    if (!problems.empty()) {
      trace("tool", "error", "工具参数不完整，已阻止执行并要求模型重试：" + truncate_chars(problems, 240));
      if (!reply.text.empty()) ctx_.messages.push_back({chat::Role::kAssistant, reply.text, std::nullopt, std::nullopt});
      ctx_.messages.push_back(system_message(
          "Your previous tool call was not executed because its arguments were invalid or incomplete JSON: " +
          problems +
          ". Reissue the intended tool call with one complete schema-valid JSON object. For a large propose_edits "
          "request, use a smaller complete batch so the JSON is not truncated. Do not repeat the malformed "
          "arguments verbatim."));
      if (step_ < std::numeric_limits<uint32_t>::max()) ++step_;
      if (step_ >= cfg.max_steps || rounds_ >= cfg.max_tool_call_rounds) finalize_next_ = true;
      continue;
    }

    // Proposed edits are shown, approved, applied and stored in their
    // canonical form; arguments that cannot be made canonical stay as sent
    // (the check before approval reports them).
    for (chat::ToolCall& c : reply.calls) {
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
    round_assistant_ = &assistant;
    Stop stopped = tool_round(reply.calls, tool_messages);
    round_assistant_ = nullptr;
    if (stopped != Stop::kNone) return stop_status(stopped);
    persist_round(assistant, tool_messages, "Failed to persist AI tool round for conversation ");
    if (blank_text) ctx_.messages.push_back(system_message(std::string(kBlankCallsInstruction)));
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

}  // namespace

Status run_agentic_loop(AgentRunContext& context, const EventSender& events) {
  return Run(context, events).run();
}

}  // namespace tavrin::agent

// The OpenAI-compatible provider.
//
// A stream, from chat_stream to its end:
//   not started --first next()--> mode chosen (native or text tool calls,
//   from the model's shared state) --> request checked ("create_stream";
//   a failure is tried once more after 250 ms) --> chunk loop: the
//   exchange starts, each event's data is one chunk, "[DONE]" or the end
//   of the body ends the loop --> open calls closed (native) or pending
//   text flushed (text mode) --> ended.
// Connection failures, error statuses and unreadable chunks are error
// items of the chunk loop and are not retried; when the endpoint answered
// with an error object, its message is added to the item's text. The
// per-model state is locked only to read the mode and to record one
// argument check.
#include "providers/openai.h"

#include <charconv>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/json_messages.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/log.h"
#include "common/strings.h"
#include "platform/http_client.h"
#include "providers/endpoint_message.h"
#include "providers/limits.h"
#include "providers/queued_stream.h"
#include "providers/sse.h"

namespace tavrin::providers {

// Appended directly to a system message, hence the leading blank line. The tags shown to the model
// must stay the same as kOpenMarker and kCloseMarker, or parse_text_tool_calls would not find the
// blocks it asks for.
const std::string_view kToolCallFallbackInstruction =
    "\n\nYou must use tools by outputting EXACTLY a JSON tool_call block. Do NOT just mention the tool name.\n"
    "<tool_call>{\"name\":\"...\", \"arguments\":{...}}</tool_call>";

namespace {

using Clock = std::chrono::steady_clock;
// The accepted reasons, compared exactly; a chunk with another one fails in parse_openai_chunk.
constexpr std::string_view kFinishReasons[] = {"stop", "length", "tool_calls", "content_filter", "function_call"};
constexpr std::string_view kOpenMarker = "<tool_call>";
constexpr std::string_view kCloseMarker = "</tool_call>";

Status chunk_error(std::string reason) { return Status::invalid_argument(std::move(reason)); }

// An optional string member: absent or null is none; another type fails.
Status read_opt_string(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Status();
  if (!it->is_string()) return chunk_error(jsonr::invalid_type(jsonr::describe_value(*it), "a string"));
  out = it->get<std::string>();
  return Status();
}

// A float as the shortest decimal that reads back as that float, so 0.7
// is sent as 0.7.
json float_json(float f) {
  if (!std::isfinite(f)) return json(nullptr);
  char buf[32];
  // Without a precision, to_chars writes the shortest text that identifies the float. Widening
  // 0.7f straight to double would send 0.699999988079071 instead. The shortest form of a float
  // fits well within 32 characters.
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  return json(std::stod(std::string(buf, res.ptr)));
}

// What has been learnt about one model's native tool calls. Two invalid argument texts in a row
// set use_text_tools; a valid one resets the count but does not clear the flag.
struct ModelToolState {
  uint32_t consecutive_invalid = 0;
  bool use_text_tools = false;
};

// Shared by a provider and its streams, which may run on different threads, so by_model is touched
// with mu held.
struct ModelToolStates {
  std::mutex mu;
  std::unordered_map<std::string, ModelToolState> by_model;
};

// One streamed reply. start picks the mode and prepares the exchange, the first read_more sends it
// and checks the head, and later calls turn chunks into events. In native mode the parsed deltas
// go through convert_stream_chunk, in text mode the content goes through parse_text_tool_calls.
class OpenAiStream final : public QueuedStream {
 public:
  OpenAiStream(ChatRequest request, std::string base_url, std::string api_key,
               std::shared_ptr<ModelToolStates> states, std::shared_ptr<const ProviderSettings> settings,
               platform::CancelToken cancel)
      : QueuedStream(std::move(api_key)),
        request_(std::move(request)),
        model_(request_.model),
        base_url_(std::move(base_url)),
        states_(std::move(states)),
        settings_(std::move(settings)),
        cancel_(std::move(cancel)) {}

 private:

  void start() override {
    {
      std::lock_guard<std::mutex> lock(states_->mu);
      // Text mode needs both a model marked for it and tools to offer. The mode is read once, so a
      // change made by another stream does not alter a reply already under way. The lookup creates
      // the entry of a model not seen before.
      text_mode_ = states_->by_model[model_].use_text_tools && !request_.tools.empty();
    }
    if (text_mode_) request_.tools.clear();
    platform::HttpRequest http;
    http.method = platform::HttpMethod::kPost;
    http.url = base_url_ + "/chat/completions";
    http.headers = {{"Authorization", "Bearer " + key_},
                    {"OpenAI-Beta", "assistants=v2"},
                    {"Content-Type", "application/json"},
                    {"Accept", "text/event-stream"}};
    http.body = jsontext::compact(build_openai_request_body(request_, text_mode_));
    http.options = settings_->http;
    http.cancel = cancel_;
    // Taken before the check and its possible pause, so the 250 ms count against the time allowed.
    http.deadline = Clock::now() + settings_->http.timeout;

    log::line("[DIAG:OpenAI] Sending create_stream to API (model=" + model_ +
              ", is_fallback=" + (text_mode_ ? "true" : "false") + ")...");
    auto t0 = Clock::now();
    Status first = platform::validate_http_request(http);
    if (!first.ok()) {
      log::line("[DIAG:OpenAI] \u2717 create_stream failed in " + format_elapsed(Clock::now() - t0) + ": " +
                first.message());
      log::line("[DIAG:OpenAI] Retrying after 250ms...");
      if (!settings_->pause(std::chrono::milliseconds(250), cancel_)) {
        return end_with(ProviderError::network("request cancelled"));
      }
      t0 = Clock::now();
      Status second = platform::validate_http_request(http);
      if (!second.ok()) {
        log::line("[DIAG:OpenAI] \u2717 Retry also failed in " + format_elapsed(Clock::now() - t0) + ": " +
                  second.message());
        return end_with(ProviderError::network("stream failed after retry: first error: " + first.message() +
                                               "; second error: " + second.message()));
      }
      log::line("[DIAG:OpenAI] \u2713 Retry create_stream succeeded in " + format_elapsed(Clock::now() - t0));
    } else {
      log::line("[DIAG:OpenAI] \u2713 create_stream succeeded in " + format_elapsed(Clock::now() - t0));
    }
    // The exchange is created but not started; the connection is made by the first read_more,
    // whose failures then count as items of the chunk loop.
    exchange_ = std::make_unique<platform::HttpExchange>(std::move(http));
    loop_since_ = Clock::now();
    log::line("[DIAG:OpenAI] Entering chunk loop \u2014 waiting for first SSE chunk...");
  }

  // One item of the chunk stream was met (a chunk or an error).
  void count_item() {
    if (++chunks_ == 1) {
      log::line("[DIAG:OpenAI] \u2713 First SSE chunk received after " + format_elapsed(Clock::now() - loop_since_));
    }
  }

  // Counts the failure as an item, logs it with the key scrubbed and ends the stream. The
  // cut_short flag selects the error kind for a reply that exceeded the size limit.
  void chunk_failure(const std::string& text, bool cut_short = false) {
    count_item();
    log::line("[DIAG:OpenAI] \u2717 SSE chunk error after " + format_elapsed(Clock::now() - loop_since_) +
              ", chunks_so_far=" + std::to_string(chunks_) + ": " + scrub_secret(text, key_));
    end_with(cut_short ? ProviderError::too_large(text) : ProviderError::network(text));
  }

  // A reply that is no event stream ends the reply with `text` and what
  // the endpoint's error object says, when its body holds one.
  void refusal(std::string text) {
    // The body is read just for the endpoint's explanation; if that read fails too, the text goes
    // out without it.
    auto body = exchange_->read_body();
    chunk_failure(body.ok() ? with_endpoint_message(std::move(text), *body, key_) : std::move(text));
  }

  void read_more() override {
    if (!head_seen_) {
      // Set before the exchange starts, so no later call can start it a second time.
      head_seen_ = true;
      Status st = exchange_->start();
      if (!st.ok()) return chunk_failure("stream failed: " + st.message());
      int status = exchange_->status();
      if (status < 200 || status > 299) {
        return refusal("stream failed: Invalid status code: " + platform::http_status_text(status));
      }
      // A missing content type is accepted. The search looks for a part of the value, so
      // "text/event-stream; charset=utf-8" passes, while "application/json" is refused even with a
      // 200 status.
      if (auto type = exchange_->header("content-type"); type && type->find("text/event-stream") == std::string::npos) {
        return refusal("stream failed: Invalid content type: " + std::string(*type));
      }
      return;
    }
    // Events already framed go first, one at a time: a large piece must not
    // hold back the first of its events until all are parsed.
    while (std::optional<std::string> data = decoder_.next_event()) {
      // Ends the reply without waiting for the connection to close; anything after the marker is
      // not read.
      if (*data == "[DONE]") return finish();
      if (auto bad = utf8_error(*data)) return chunk_failure("stream failed: " + *bad);
      auto chunk = parse_openai_chunk(*data);
      if (!chunk.ok()) {
        // An error object sent as an event has no choices member and so fails to parse. Adding the
        // endpoint's message lets the item say more than that a field is missing.
        return chunk_failure(
            with_endpoint_message("failed to deserialize api response: " + chunk.status().message(), *data, key_));
      }
      // Counted after parsing, because chunk_failure counts for itself and a bad chunk would
      // otherwise be counted twice.
      count_item();
      if (text_mode_) {
        handle_text_mode(*chunk);
      } else {
        for (StreamEvent& e : convert_stream_chunk(open_, *chunk)) {
          // The check reads the id and text of the event, so it must come before the move into the
          // queue.
          check_arguments(e);
          queue_.push_back(std::move(e));
        }
      }
      // A chunk that yields no event, for example one with an empty delta, lets the loop go on to
      // the next framed event.
      if (!queue_.empty()) return;
    }
    auto piece = exchange_->next_chunk();
    if (!piece.ok()) {
      return chunk_failure("stream failed: " + piece.status().message(),
                           piece.status().code() == StatusCode::kTooLarge);
    }
    if (piece->empty()) return finish();
    decoder_.feed(*piece);
  }

  // Reads the content alone; native tool call deltas are ignored in this mode, since no tools were
  // offered in the request.
  void handle_text_mode(const OpenAiChunk& chunk) {
    for (const OpenAiChoice& choice : chunk.choices) {
      if (choice.content && !choice.content->empty()) {
        for (StreamEvent& e : parse_text_tool_calls(parser_, *choice.content)) queue_.push_back(std::move(e));
      }
      if (choice.finish_reason) {
        // Text held back as a possible marker has to go out before Done, or it would follow the
        // end of the reply.
        flush_text();
        queue_.push_back(StreamEvent::done(parser_.saw_call ? "tool_calls" : *choice.finish_reason));
      }
    }
  }

  // Sends what the parser held back, such as "<to" or a block that was never closed, as plain
  // text. The clear matters: a moved-from string has no defined content, and finish calls this
  // again after a finish reason.
  void flush_text() {
    if (parser_.pending_text.empty()) return;
    queue_.push_back(StreamEvent::text_piece(std::move(parser_.pending_text)));
    parser_.pending_text.clear();
  }

  // Collects the argument pieces of each call and judges them when the call ends, since {"x": and
  // 1} are valid JSON only once joined.
  void check_arguments(const StreamEvent& e) {
    if (e.kind == StreamEvent::Kind::kToolCallArgumentChunk) {
      argument_buffers_[e.id] += e.text;
    } else if (e.kind == StreamEvent::Kind::kToolCallEnd) {
      auto it = argument_buffers_.find(e.id);
      // A call that sent no argument text has no buffer and counts neither as valid nor as
      // invalid.
      if (it == argument_buffers_.end()) return;
      bool valid = json::accept(it->second);
      argument_buffers_.erase(it);
      std::lock_guard<std::mutex> lock(states_->mu);
      ModelToolState& state = states_->by_model[model_];
      if (valid) {
        state.consecutive_invalid = 0;
      } else if (++state.consecutive_invalid >= 2) {
        state.use_text_tools = true;
      }
    }
  }

  void finish() {
    log::line("[DIAG:OpenAI] SSE stream ended: total_chunks=" + std::to_string(chunks_) +
              ", elapsed=" + format_elapsed(Clock::now() - loop_since_));
    if (text_mode_) {
      flush_text();
    } else {
      // Calls left open when the stream stopped get their end here. These events do not pass
      // through check_arguments, so a reply cut short in the middle of its arguments does not
      // count against the model.
      for (StreamEvent& e : close_open_tool_calls(open_)) queue_.push_back(std::move(e));
    }
    end();
  }

  // Not const, because start removes the tools in text mode. It must stay declared before model_,
  // which is initialised from it.
  ChatRequest request_;
  const std::string model_;
  const std::string base_url_;
  const std::shared_ptr<ModelToolStates> states_;
  const std::shared_ptr<const ProviderSettings> settings_;
  const platform::CancelToken cancel_;

  bool text_mode_ = false;
  bool head_seen_ = false;
  SseDecoder decoder_;
  OpenToolCalls open_;
  TextToolCallParser parser_;
  // Argument text by call id, from the first piece until the call ends.
  std::unordered_map<std::string, std::string> argument_buffers_;
  uint64_t chunks_ = 0;
  Clock::time_point loop_since_;
};

class OpenAiProvider final : public ChatProvider {
 public:
  OpenAiProvider(std::string base_url, std::string api_key, std::shared_ptr<const ProviderSettings> settings)
      : base_url_(std::move(base_url)),
        api_key_(std::move(api_key)),
        settings_(std::move(settings)),
        states_(std::make_shared<ModelToolStates>()) {}

  // Does no checking and does not fail; problems show up as items of the returned stream. The
  // stream holds its own references to the settings and model states, so it may outlive the
  // provider.
  Result<std::unique_ptr<ChatStream>> chat_stream(ChatRequest request, platform::CancelToken cancel) override {
    return std::unique_ptr<ChatStream>(
        std::make_unique<OpenAiStream>(std::move(request), base_url_, api_key_, states_, settings_, std::move(cancel)));
  }

 private:
  const std::string base_url_;
  const std::string api_key_;
  const std::shared_ptr<const ProviderSettings> settings_;
  // Created once per provider, so what was learnt about a model carries over between its requests
  // but not to a new provider.
  const std::shared_ptr<ModelToolStates> states_;
};

}  // namespace

// Checks the shape of each member that is used and ignores the others. The first mismatch fails
// the whole payload, so no partly read chunk is returned.
Result<OpenAiChunk> parse_openai_chunk(std::string_view payload) {
  auto parsed = jsonr::parse_json_text(payload, kMaxReplyJsonDepth);
  if (!parsed.ok()) return parsed.status();
  const json& v = *parsed;
  if (!v.is_object()) {
    return chunk_error(jsonr::invalid_type(jsonr::describe_value(v), "struct CreateChatCompletionStreamResponse"));
  }
  auto choices = v.find("choices");
  // The member is required, but an empty list is fine and gives a chunk without events.
  if (choices == v.end()) return chunk_error(jsonr::missing_field("choices"));
  if (!choices->is_array()) return chunk_error(jsonr::invalid_type(jsonr::describe_value(*choices), "a sequence"));
  OpenAiChunk chunk;
  for (const json& c : *choices) {
    if (!c.is_object()) return chunk_error(jsonr::invalid_type(jsonr::describe_value(c), "struct ChatChoiceStream"));
    OpenAiChoice choice;
    auto delta = c.find("delta");
    if (delta != c.end() && !delta->is_null()) {
      if (!delta->is_object()) {
        return chunk_error(jsonr::invalid_type(jsonr::describe_value(*delta), "struct ChatCompletionStreamResponseDelta"));
      }
      TAVRIN_RETURN_IF_ERROR(read_opt_string(*delta, "content", choice.content));
      auto calls = delta->find("tool_calls");
      if (calls != delta->end() && !calls->is_null()) {
        if (!calls->is_array()) return chunk_error(jsonr::invalid_type(jsonr::describe_value(*calls), "a sequence"));
        for (const json& d : *calls) {
          if (!d.is_object()) {
            return chunk_error(jsonr::invalid_type(jsonr::describe_value(d), "struct ChatCompletionMessageToolCallChunk"));
          }
          OpenAiToolCallDelta delta_out;
          auto index = d.find("index");
          if (index == d.end()) return chunk_error(jsonr::missing_field("index"));
          // Compared as 64 bits before narrowing: 4294967296 would otherwise become 0 and mix two
          // calls. Negative numbers, fractions and strings are refused as well.
          if (!index->is_number_unsigned() || index->get<uint64_t>() > UINT32_MAX) {
            return chunk_error(jsonr::invalid_type(jsonr::describe_value(*index), "u32"));
          }
          delta_out.index = static_cast<uint32_t>(index->get<uint64_t>());
          TAVRIN_RETURN_IF_ERROR(read_opt_string(d, "id", delta_out.id));
          auto fn = d.find("function");
          if (fn != d.end() && !fn->is_null()) {
            if (!fn->is_object()) {
              return chunk_error(jsonr::invalid_type(jsonr::describe_value(*fn), "struct FunctionCallStream"));
            }
            delta_out.has_function = true;
            TAVRIN_RETURN_IF_ERROR(read_opt_string(*fn, "name", delta_out.name));
            TAVRIN_RETURN_IF_ERROR(read_opt_string(*fn, "arguments", delta_out.arguments));
          }
          choice.tool_calls.push_back(std::move(delta_out));
        }
      }
    }
    auto reason = c.find("finish_reason");
    if (reason != c.end() && !reason->is_null()) {
      if (!reason->is_string()) {
        return chunk_error(jsonr::invalid_type(jsonr::describe_value(*reason), "enum FinishReason"));
      }
      const std::string& r = reason->get_ref<const std::string&>();
      if (std::find(std::begin(kFinishReasons), std::end(kFinishReasons), r) == std::end(kFinishReasons)) {
        return chunk_error(jsonr::unknown_variant(r, kFinishReasons));
      }
      choice.finish_reason = r;
    }
    chunk.choices.push_back(std::move(choice));
  }
  return chunk;
}

// A call's first delta brings id and name, later ones often just the index, so open remembers
// which id belongs to an index. Index 0 with id "a" and name "f" gives the start of a, index 0
// with arguments alone gives arguments for a, and a finish reason gives the end of a, then Done.
std::vector<StreamEvent> convert_stream_chunk(OpenToolCalls& open, const OpenAiChunk& chunk) {
  std::vector<StreamEvent> out;
  for (const OpenAiChoice& choice : chunk.choices) {
    if (choice.content && !choice.content->empty()) out.push_back(StreamEvent::text_piece(*choice.content));
    for (const OpenAiToolCallDelta& d : choice.tool_calls) {
      if (d.id) {
        if (!d.has_function) continue;
        if (d.name) {
          open[d.index] = *d.id;
          out.push_back(StreamEvent::call_start(*d.id, *d.name));
        }
        if (d.arguments && !d.arguments->empty()) out.push_back(StreamEvent::call_arguments(*d.id, *d.arguments));
      } else if (d.has_function && d.arguments && !d.arguments->empty()) {
        // Arguments for an index with no open call have no id to go under and are dropped.
        auto it = open.find(d.index);
        if (it != open.end()) out.push_back(StreamEvent::call_arguments(it->second, *d.arguments));
      }
    }
    if (choice.finish_reason) {
      for (StreamEvent& e : close_open_tool_calls(open)) out.push_back(std::move(e));
      out.push_back(StreamEvent::done(*choice.finish_reason));
    }
  }
  return out;
}

// Empties the map as it goes, so the call from finish after a finish reason adds no second end.
std::vector<StreamEvent> close_open_tool_calls(OpenToolCalls& open) {
  std::vector<StreamEvent> out;
  for (auto& [index, id] : open) out.push_back(StreamEvent::call_end(id));
  open.clear();
  return out;
}

// Appends the new text to what was held back and sends out all that can be decided. "Hi <tool"
// gives the text "Hi " and keeps "<tool"; when "_call>" and the rest of the block arrive, the
// whole block is read as one call.
std::vector<StreamEvent> parse_text_tool_calls(TextToolCallParser& parser, std::string_view text) {
  std::vector<StreamEvent> out;
  std::string& buf = parser.pending_text;
  buf.append(text);
  while (true) {
    size_t p = buf.find(kOpenMarker);
    if (p != std::string::npos) {
      if (p > 0) out.push_back(StreamEvent::text_piece(buf.substr(0, p)));
      size_t close = buf.find(kCloseMarker, p + kOpenMarker.size());
      if (close == std::string::npos) {
        // The block is still open. The text before it has just been sent, so it is cut off here to
        // avoid sending it twice, and the marker stays for the next piece.
        buf.erase(0, p);
        return out;
      }
      std::string inner = buf.substr(p + kOpenMarker.size(), close - p - kOpenMarker.size());
      // The number rises for each closed block, including those that turn out not to be calls, so
      // ids stay unique within one parser but may skip a number.
      std::string id = "fallback-" + std::to_string(++parser.block_count);
      auto parsed = jsonr::parse_json_text(inner, kMaxReplyJsonDepth);
      const json* name = nullptr;
      const json* args = nullptr;
      if (parsed.ok() && parsed->is_object()) {
        auto n = parsed->find("name");
        auto a = parsed->find("arguments");
        if (n != parsed->end() && n->is_string()) name = &*n;
        if (a != parsed->end()) args = &*a;
      }
      if (name != nullptr && args != nullptr) {
        parser.saw_call = true;
        out.push_back(StreamEvent::call_start(id, name->get<std::string>()));
        out.push_back(StreamEvent::call_arguments(id, jsontext::compact(*args)));
        out.push_back(StreamEvent::call_end(id));
      } else {
        // A block without a string name and an arguments member is given back as text, markers
        // included, so nothing the model wrote disappears.
        out.push_back(StreamEvent::text_piece(std::string(kOpenMarker) + inner + std::string(kCloseMarker)));
      }
      buf.erase(0, close + kCloseMarker.size());
      continue;
    }
    size_t lt = buf.rfind('<');
    // Holds back an ending that could be the start of a marker: "x <to" sends "x " and keeps
    // "<to", while "a < b" is sent whole. Looking at the last "<" is enough because the marker has
    // just one. A complete marker was found above, so at most 10 characters wait here.
    if (lt != std::string::npos && buf.size() - lt <= kOpenMarker.size() &&
        kOpenMarker.starts_with(std::string_view(buf).substr(lt))) {
      if (lt > 0) out.push_back(StreamEvent::text_piece(buf.substr(0, lt)));
      buf.erase(0, lt);
      return out;
    }
    if (!buf.empty()) out.push_back(StreamEvent::text_piece(std::move(buf)));
    buf.clear();
    return out;
  }
}

json build_openai_request_body(const ChatRequest& request, bool text_mode) {
  json messages = json::array();
  bool instruction_added = false;
  for (const ChatMessage& m : request.messages) {
    json msg;
    switch (m.role) {
      case Role::kSystem: {
        std::string content = m.content;
        // The instruction goes into the first system message and is not repeated in later ones.
        if (text_mode && !instruction_added) {
          content += kToolCallFallbackInstruction;
          instruction_added = true;
        }
        msg = json{{"role", "system"}, {"content", std::move(content)}};
        break;
      }
      case Role::kUser:
        msg = json{{"role", "user"}, {"content", m.content}};
        break;
      case Role::kAssistant: {
        msg = json{{"role", "assistant"}};
        // Content is left out when a message consists of calls alone; an empty message without
        // calls still sends "".
        if (!(m.content.empty() && m.tool_calls)) msg["content"] = m.content;
        if (m.tool_calls) {
          json calls = json::array();
          for (const ToolCall& c : *m.tool_calls) {
            // The arguments stay the text the model produced and are not parsed here, so invalid
            // JSON in an old call does not stop the request.
            calls.push_back(json{{"id", c.id},
                                 {"type", "function"},
                                 {"function", json{{"name", c.name}, {"arguments", c.arguments}}}});
          }
          msg["tool_calls"] = std::move(calls);
        }
        break;
      }
      case Role::kTool:
        msg = json{{"role", "tool"}, {"content", m.content}, {"tool_call_id", m.tool_call_id.value_or("")}};
        break;
    }
    messages.push_back(std::move(msg));
  }
  json body{{"model", request.model}, {"messages", std::move(messages)}, {"stream", true}};
  // In text mode the instruction stands in for the tool list, so the two are not sent together.
  if (!request.tools.empty() && !text_mode) {
    json tools = json::array();
    for (const ToolDefinition& t : request.tools) {
      tools.push_back(json{{"type", "function"},
                           {"function", json{{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
    }
    body["tools"] = std::move(tools);
  }
  if (request.temperature) body["temperature"] = float_json(*request.temperature);
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  return body;
}

std::shared_ptr<ChatProvider> new_openai_provider(std::string base_url, std::string api_key,
                                                  std::shared_ptr<const ProviderSettings> settings) {
  // Remembered before the base URL is filled in, because the next lines could no longer tell a
  // default endpoint from a configured one.
  bool default_endpoint = base_url.empty();
  if (default_endpoint) base_url = settings->openai_base_url;
  // The environment's key is used for the default endpoint alone; a profile with its own base URL
  // and no key does not send it to that server.
  if (api_key.empty() && default_endpoint && settings->openai_env_key) api_key = settings->openai_env_key();
  return std::make_shared<OpenAiProvider>(std::move(base_url), std::move(api_key), std::move(settings));
}

}  // namespace tavrin::providers

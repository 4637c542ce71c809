// The one interface through which the server talks to language models:
// ChatProvider::chat_stream takes a whole conversation and yields a stream
// of events (reply text, tool calls built from several events, the finish
// reason). The Gemini and the OpenAI-compatible providers implement it;
// the factory (providers/factory.h) picks one for an API profile.
//
// What producers keep within one stream:
//   1. every event of a tool call carries the call's id; one
//      ToolCallStart per call, before any other event of that call;
//   2. a call that is started is closed by a ToolCallEnd once complete
//      (consumers need not wait for it);
//   3. text and argument pieces come in the endpoint's order (pieces of
//      different calls may interleave);
//   4. Done reports a finish reason and may be followed by more events;
//      the end of the stream, not Done, ends the reply;
//   5. an error item ends the reply: nothing follows it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "platform/cancel.h"

namespace tavrin::providers {

enum class Role { kSystem, kUser, kAssistant, kTool };
// "system", "user", "assistant", "tool".
std::string_view role_name(Role role);

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;                         // JSON text as the model wrote it; may not parse
  std::optional<std::string> thought_signature;  // Gemini's opaque signature, sent back unchanged
  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  Role role = Role::kUser;
  std::string content;                              // may be empty
  std::optional<std::vector<ToolCall>> tool_calls;  // on an assistant message, in start order
  std::optional<std::string> tool_call_id;          // on a tool message
  bool operator==(const ChatMessage&) const = default;

  static ChatMessage system(std::string text) { return {Role::kSystem, std::move(text), {}, {}}; }
  static ChatMessage user(std::string text) { return {Role::kUser, std::move(text), {}, {}}; }
};

// JSON forms: {role, content, tool_calls?, tool_call_id?} and
// {id, name, arguments, thought_signature?} (absent members left out).
void to_json(json& out, const ToolCall& call);
void to_json(json& out, const ChatMessage& message);

// A tool offered to the model. Providers send name, description and
// parameters (a JSON Schema) unchanged; `mutates` stays on the server.
struct ToolDefinition {
  std::string name;
  std::string description;
  json parameters;
  bool mutates = false;
};

struct ChatRequest {
  std::vector<ChatMessage> messages;  // system messages may stand anywhere
  std::vector<ToolDefinition> tools;  // empty: no tools offered
  std::string model;                  // every request names its model
  std::optional<float> temperature;
  std::optional<uint32_t> max_tokens;
};

struct StreamEvent {
  enum class Kind {
    kText,                      // text
    kToolCallStart,             // id, name
    kToolCallThoughtSignature,  // id, text = the signature
    kToolCallArgumentChunk,     // id, text = a piece of the argument JSON
    kToolCallEnd,               // id
    kDone,                      // finish_reason ("stop", "length", "tool_calls", ...)
  };
  Kind kind = Kind::kText;
  std::string id;
  std::string name;
  std::string text;
  std::optional<std::string> finish_reason;
  bool operator==(const StreamEvent&) const = default;

  static StreamEvent text_piece(std::string text);
  static StreamEvent call_start(std::string id, std::string name);
  static StreamEvent call_signature(std::string id, std::string signature);
  static StreamEvent call_arguments(std::string id, std::string text);
  static StreamEvent call_end(std::string id);
  static StreamEvent done(std::optional<std::string> finish_reason);
};

struct ProviderError {
  enum class Kind { kNetwork, kParse, kConfig, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string message;
  // The reply passed the size limit and was cut there: what came before
  // the error is not the whole reply and must not be taken for one.
  bool cut_short = false;
  bool operator==(const ProviderError&) const = default;

  static ProviderError network(std::string m) { return {Kind::kNetwork, std::move(m)}; }
  // A network error for a reply cut at the size limit.
  static ProviderError too_large(std::string m) { return {Kind::kNetwork, std::move(m), true}; }
  static ProviderError parse(std::string m) { return {Kind::kParse, std::move(m)}; }
  static ProviderError config(std::string m) { return {Kind::kConfig, std::move(m)}; }
};

// "Network error: ", "Parse error: ", "Config error: " or "Unknown error: "
// followed by the message: the text users see.
std::string format_provider_error(const ProviderError& error);
// The same text as a Status (unavailable for network errors, invalid
// argument otherwise).
Status provider_error_status(const ProviderError& error);

using StreamItem = std::variant<StreamEvent, ProviderError>;

// One model reply, read item by item by one consumer (it may move between
// threads). Destroying it abandons the exchange at once.
class ChatStream {
 public:
  virtual ~ChatStream() = default;
  // The next event, the error that ends the reply, or none at its end.
  // Blocks while the endpoint has sent nothing new.
  virtual std::optional<StreamItem> next() = 0;
};

// A model endpoint. Thread safe: one provider may serve several streams at
// once, from any thread. It holds no model of its own: requests name it.
class ChatProvider {
 public:
  virtual ~ChatProvider() = default;
  // Checks what can be checked without the network and prepares the
  // request; nothing is sent before the stream's first next(). Fails (with
  // format_provider_error's text) only when the request cannot be made at
  // all. `cancel` abandons the exchange, also during a retry pause.
  virtual Result<std::unique_ptr<ChatStream>> chat_stream(ChatRequest request, platform::CancelToken cancel) = 0;
  Result<std::unique_ptr<ChatStream>> chat_stream(ChatRequest request) {
    return chat_stream(std::move(request), platform::CancelToken());
  }
};

// A reply assembled the way consumers read a stream: text pieces joined,
// tool calls in the order of their starts (pieces and signatures of calls
// never started are dropped), the last finish reason.
struct AssembledReply {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<ProviderError> error;  // the error item that ended it, if any
};
AssembledReply assemble_reply(ChatStream& stream);

// A whole completion's text for a one-shot call: chat_stream, then every
// Text piece in order; the first error (of the call or the stream) as
// format_provider_error's text.
Result<std::string> collect_completion_text(ChatProvider& provider, ChatRequest request,
                                            platform::CancelToken cancel = {});

}  // namespace tavrin::providers

// The records of the provider interface and the two consumer helpers.
#include "providers/chat.h"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tavrin::providers {

// Turns chat records into JSON, builds stream events and reads a model's reply off a ChatStream.
// assemble_reply and collect_completion_text both pull items until next() yields none or an error
// item arrives. They differ in what survives an error: the first returns the partial reply with
// the error beside it, the second returns just the error as a Status. Such a Status gets its text
// from format_provider_error by way of provider_error_status.
std::string_view role_name(Role role) {
  switch (role) {
    case Role::kSystem:
      return "system";
    case Role::kUser:
      return "user";
    case Role::kAssistant:
      return "assistant";
    case Role::kTool:
      return "tool";
  }
  return "user";
}

void to_json(json& out, const ToolCall& call) {
  out = json{{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}};
  // The key is written whenever the optional holds a value, so an empty signature still appears as
  // "" while an unset one leaves no key.
  if (call.thought_signature) out["thought_signature"] = *call.thought_signature;
}

void to_json(json& out, const ChatMessage& message) {
  out = json{{"role", role_name(message.role)}, {"content", message.content}};
  // A set but empty list is written as "tool_calls": [], which differs from leaving the key out.
  if (message.tool_calls) out["tool_calls"] = *message.tool_calls;
  if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
}

StreamEvent StreamEvent::text_piece(std::string text) { return {.kind = Kind::kText, .text = std::move(text)}; }

StreamEvent StreamEvent::call_start(std::string id, std::string name) {
  return {.kind = Kind::kToolCallStart, .id = std::move(id), .name = std::move(name)};
}

// The signature travels in `text`, the field that reply text and argument pieces also use, so a
// reader must look at `kind` before using `text`.
StreamEvent StreamEvent::call_signature(std::string id, std::string signature) {
  return {.kind = Kind::kToolCallThoughtSignature, .id = std::move(id), .text = std::move(signature)};
}

StreamEvent StreamEvent::call_arguments(std::string id, std::string text) {
  return {.kind = Kind::kToolCallArgumentChunk, .id = std::move(id), .text = std::move(text)};
}

StreamEvent StreamEvent::call_end(std::string id) { return {.kind = Kind::kToolCallEnd, .id = std::move(id)}; }

StreamEvent StreamEvent::done(std::optional<std::string> finish_reason) {
  return {.kind = Kind::kDone, .finish_reason = std::move(finish_reason)};
}

std::string format_provider_error(const ProviderError& error) {
  switch (error.kind) {
    case ProviderError::Kind::kNetwork:
      return "Network error: " + error.message;
    case ProviderError::Kind::kParse:
      return "Parse error: " + error.message;
    case ProviderError::Kind::kConfig:
      return "Config error: " + error.message;
    case ProviderError::Kind::kUnknown:
      return "Unknown error: " + error.message;
  }
  return "Unknown error: " + error.message;
}

// The `cut_short` flag does not reach the Status: a reply cut at the size limit comes out as
// unavailable, like other network errors.
Status provider_error_status(const ProviderError& error) {
  if (error.kind == ProviderError::Kind::kNetwork) return Status::unavailable(format_provider_error(error));
  return Status::invalid_argument(format_provider_error(error));
}

AssembledReply assemble_reply(ChatStream& stream) {
  AssembledReply reply;
  std::unordered_map<std::string, size_t> index;  // call id -> position in tool_calls
  while (std::optional<StreamItem> item = stream.next()) {
    if (auto* error = std::get_if<ProviderError>(&*item)) {
      reply.error = std::move(*error);
      break;
    }
    StreamEvent& e = std::get<StreamEvent>(*item);
    switch (e.kind) {
      case StreamEvent::Kind::kText:
        reply.text += e.text;
        break;
      case StreamEvent::Kind::kToolCallStart:
        // The size is taken before the push, so it is the new entry's position. Should an id start
        // twice, the map points to the second entry and later pieces go there.
        index[e.id] = reply.tool_calls.size();
        reply.tool_calls.push_back({.id = e.id, .name = e.name, .arguments = {}, .thought_signature = {}});
        break;
      case StreamEvent::Kind::kToolCallArgumentChunk:
        if (auto it = index.find(e.id); it != index.end()) reply.tool_calls[it->second].arguments += e.text;
        break;
      case StreamEvent::Kind::kToolCallThoughtSignature:
        // A signature replaces the one before it, whereas argument pieces are appended.
        if (auto it = index.find(e.id); it != index.end()) reply.tool_calls[it->second].thought_signature = e.text;
        break;
      case StreamEvent::Kind::kToolCallEnd:
        break;
      case StreamEvent::Kind::kDone:
        reply.finish_reason = e.finish_reason;
        break;
    }
  }
  return reply;
}

Result<std::string> collect_completion_text(ChatProvider& provider, ChatRequest request,
                                            platform::CancelToken cancel) {
  TAVRIN_ASSIGN_OR_RETURN(std::unique_ptr<ChatStream> stream, provider.chat_stream(std::move(request), cancel));
  std::string text;
  while (std::optional<StreamItem> item = stream->next()) {
    if (auto* error = std::get_if<ProviderError>(&*item)) return provider_error_status(*error);
    const StreamEvent& e = std::get<StreamEvent>(*item);
    // Other kinds may carry `text` too, so without this test argument JSON and signatures would
    // end up in the result.
    if (e.kind == StreamEvent::Kind::kText) text += e.text;
  }
  return text;
}

}  // namespace tavrin::providers

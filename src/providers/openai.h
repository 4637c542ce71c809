// The OpenAI-compatible provider: one streaming chat-completion request per
// reply, the conversion of streamed chunks into events (tool calls keyed
// by their streamed index), and the fallback to tool calls written in the
// reply text for models whose native tool calls keep arriving broken.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "providers/chat.h"
#include "providers/settings.h"

namespace tavrin::providers {

// Appended to the first system message in text tool-call mode (158 bytes;
// no prompt override changes it).
extern const std::string_view kToolCallFallbackInstruction;

// The members of one streamed chunk that the provider reads.
struct OpenAiToolCallDelta {
  uint32_t index = 0;
  std::optional<std::string> id;
  bool has_function = false;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};
struct OpenAiChoice {
  std::optional<std::string> content;
  std::vector<OpenAiToolCallDelta> tool_calls;
  std::optional<std::string> finish_reason;  // one of the five known names
};
struct OpenAiChunk {
  std::vector<OpenAiChoice> choices;
};

// Reads one data payload. A payload that is not a chunk (not JSON, a
// member of the wrong type, a finish_reason outside stop, length,
// tool_calls, content_filter, function_call) fails with the reason.
Result<OpenAiChunk> parse_openai_chunk(std::string_view payload);

// Streamed call index -> call id, for the calls still open. Ordered, so
// open calls are closed in ascending index order.
using OpenToolCalls = std::map<uint32_t, std::string>;

// The events of one chunk in native mode: per choice its text, then its
// tool-call starts and argument pieces, then at a finish reason one
// ToolCallEnd per open call and Done.
std::vector<StreamEvent> convert_stream_chunk(OpenToolCalls& open, const OpenAiChunk& chunk);
// One ToolCallEnd per open call; leaves `open` empty.
std::vector<StreamEvent> close_open_tool_calls(OpenToolCalls& open);

// Text tool-call mode: cuts <tool_call>{"name":..,"arguments":..}</tool_call>
// blocks out of the streamed text. State of one reply.
struct TextToolCallParser {
  std::string pending_text;  // received, not yet passed on
  uint32_t block_count = 0;  // complete blocks seen; ids are "fallback-<n>"
  bool saw_call = false;     // a block became a call
};
// Appends `text` and returns what can be decided; a possible beginning of
// a marker stays in the buffer.
std::vector<StreamEvent> parse_text_tool_calls(TextToolCallParser& parser, std::string_view text);

// The request body: model, messages (the fallback instruction on the first
// system message in text mode), tools (not in text mode), temperature,
// max_tokens, stream.
json build_openai_request_body(const ChatRequest& request, bool text_mode);

// A provider for `base_url` (blank: settings.openai_base_url) and `api_key`
// (blank for the default endpoint: settings.openai_env_key(); a key from
// the environment is never sent to a URL a profile names).
std::shared_ptr<ChatProvider> new_openai_provider(std::string base_url, std::string api_key,
                                                  std::shared_ptr<const ProviderSettings> settings);

}  // namespace tavrin::providers

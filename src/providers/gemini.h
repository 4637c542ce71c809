// The Gemini provider: the request body (conversation, system text,
// function declarations with their schemas cleaned to what Gemini
// accepts), the streaming transport with its retries, and the reading of
// each streamed payload into events.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "providers/chat.h"
#include "providers/settings.h"

namespace tavrin::providers {

// The JSON body of a streaming request. Fails (nothing is sent) on a tool
// result without tool_call_id ("Gemini tool result is missing
// tool_call_id"), one naming no call of the request ("Gemini tool result
// references unknown tool call '<id>'"), both Config, or tool-call
// arguments that are not JSON ("Invalid arguments for Gemini tool
// '<name>': <error>", Parse).
std::optional<ProviderError> build_gemini_request(const ChatRequest& request, json& body);

// One declaration per tool, in order: name, description and the cleaned
// parameters.
json build_function_declarations(const std::vector<ToolDefinition>& tools);

// A copy of `schema` in the subset Gemini accepts: local `$defs` inlined
// (a definition already being expanded becomes a stub, so cycles end),
// type lists narrowed to one type, enumerations as strings, `required`
// limited to declared properties, unsupported keywords removed. Never
// fails.
json clean_tool_parameters(const json& schema);

struct GeminiChunk {
  std::vector<StreamEvent> events;
  std::optional<std::string> finish_reason;
};

// The events of one streamed payload (text parts, whole function calls) and
// its mapped finish reason. Failures: "Invalid Gemini SSE JSON: <error>"
// (Parse), "Gemini stream error: <error member>" (Network), "Gemini
// functionCall is missing a name" (Parse); a failure yields no events.
std::optional<ProviderError> parse_gemini_chunk(std::string_view payload, GeminiChunk& out);

// "STOP" -> "stop", "MAX_TOKENS" -> "length", anything else lower-cased.
std::string map_gemini_finish_reason(std::string_view reason);

// The streaming URL: `base` + "/models/" (when `base` ends in "/v1beta" or
// "/v1") or + "/v1beta/models/", then `model` + ":streamGenerateContent?alt=sse".
std::string gemini_stream_url(std::string_view base, std::string_view model);
// `base` itself when it ends in "/v1beta" or "/v1", else `base` + "/v1beta".
std::string gemini_api_root(std::string_view base);

// The base URL a profile's text stands for: blank means
// `settings.gemini_base_url`; otherwise every trailing "/" is removed.
std::string normalize_gemini_base(std::string_view configured, const ProviderSettings& settings);

// A Gemini provider over `base_url` (already normalized) and `api_key`
// (trimmed when used; a blank key fails chat_stream with "Gemini API key
// is empty").
std::shared_ptr<ChatProvider> new_gemini_provider(std::string base_url, std::string api_key,
                                                  std::shared_ptr<const ProviderSettings> settings);

}  // namespace tavrin::providers

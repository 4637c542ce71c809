// Token counting and the context budget.
//
// TokenCounter counts the tokens of a text exactly as the byte-pair
// encodings cl100k_base and o200k_base do (the published ranks, embedded at
// build time from the binary table that tools/make_bpe_table.cc writes),
// with the encoding's special tokens recognised. Counts are estimates of
// what an endpoint bills; they need not match any endpoint's own count.
//
// check_context_budget keeps the request an agent run is about to send
// within the model's input limit, shortening the newest prunable messages
// first and writing its diagnostic lines to standard error.
//
// Thread safety: a TokenCounter is immutable and shared by all runs;
// bpe_for_model's cache has its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/chat.h"
#include "common/status.h"

namespace tavrin::agent {

class TokenCounter {
 public:
  virtual ~TokenCounter() = default;
  // "cl100k_base" or "o200k_base".
  virtual std::string_view encoding_name() const = 0;
  // The number of tokens of `text`, special tokens counting one each. Text
  // that is not valid UTF-8 is counted with each bad sequence as U+FFFD.
  virtual uint64_t count(std::string_view text) const = 0;
};

// The shared counter of the encoding `model` uses: the model table of the
// published rank data, exact names; any other name (a Gemini or a local
// model) counts with cl100k_base. Built once per encoding and cached by
// model name for the life of the process.
std::shared_ptr<const TokenCounter> bpe_for_model(std::string_view model);

// The named encoding ("cl100k_base" or "o200k_base"); none for another name.
std::shared_ptr<const TokenCounter> bpe_for_encoding(std::string_view encoding);

// Sum over the messages of tokens(content) + 4, plus tokens(name) +
// tokens(arguments) of each call, plus 3 for the list.
uint64_t count_message_tokens(const TokenCounter& counter, std::span<const chat::ChatMessage> messages);
// Sum over the tools of 10 + tokens of the tool's JSON text.
uint64_t count_tool_tokens(const TokenCounter& counter, std::span<const chat::ToolDefinition> tools);

inline constexpr std::string_view kPrunedMarker = "[Context pruned due to length]";

// Succeeds when messages and tools fit 95% of `max_input_tokens`. Over it,
// sets `expand_max_depth` to 1 and replaces the content of messages with
// the pruning marker, newest first, until they fit: System messages, the
// newest Tool message and messages already pruned are never touched. Fails
// with "Input context too long even after pruning" when even that is not
// enough (the changes made stay).
Status check_context_budget(const TokenCounter& counter, std::vector<chat::ChatMessage>& messages,
                            std::span<const chat::ToolDefinition> tools, uint32_t max_input_tokens,
                            uint32_t& expand_max_depth);

}  // namespace tavrin::agent

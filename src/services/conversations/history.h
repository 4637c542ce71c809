// The model's view of a stored conversation: the history a chat turn sends
// before its new message, rebuilt from the stored messages in one of two
// forms and cut to the newest user turns.
//
// Agent form: tool rounds (an assistant message with calls and the tool
// messages right after it) are kept whole when every call's arguments are a
// JSON object and at least one result follows; otherwise the whole round is
// left out, so a model never sees a call it cannot pair with a result.
// Plain form: only user messages and non-blank assistant text.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/chat.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::conversations {

// Removes the newest tool round when it called tools, stored their results
// and nothing followed it (a run that stopped half way), unless one of its
// results records a committed change of the workspace (a journaled call's
// receipt with status "committed"): that round stays, so the model learns
// what was applied. Also removes a conversation that holds only tool rows.
// Returns whether rows were deleted.
Result<bool> discard_unfinished_tool_round(db::Database& db, std::string_view conversation_id);

// The agent form of the stored messages, from the user message that has
// `window` user messages (itself included) up to the end; all of them when
// there are fewer. Requires: window >= 1.
Result<std::vector<chat::ChatMessage>> load_agent_history(db::Database& db, std::string_view conversation_id,
                                                          size_t window);

// load_agent_history with the same window, then chat_messages_to_history.
Result<std::vector<chat::ChatMessage>> load_plain_chat_history(db::Database& db, std::string_view conversation_id,
                                                               size_t window);

// User messages unchanged, assistant messages without their calls when
// their content is not blank, nothing else.
std::vector<chat::ChatMessage> chat_messages_to_history(const std::vector<chat::ChatMessage>& messages);

}  // namespace tavrin::conversations

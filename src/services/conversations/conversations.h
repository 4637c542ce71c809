// The conversation store: the assistant's chats in `ai_conversations`, their
// messages in order in `ai_messages` and the blocks cited in them in
// `ai_citation_sources`. Every writer of these tables goes through the
// operations here (chat turns, the agent loop's rounds, AI behaviour runs),
// so positions, timestamps and the title rule stay the same everywhere.
//
// Every operation runs on the connection the caller holds and keeps no state
// of its own; database failures come back as their text. A message for a
// conversation that does not exist fails on the table's reference and
// stores nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/chat.h"
#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::conversations {

// Registers list_agent_conversations, get_agent_conversation_history,
// rename_agent_conversation and delete_agent_conversation.
void register_commands(commands::CommandRegistry& r);

// The title of a conversation before its first message names it.
inline constexpr std::string_view kNewChatTitle = "New chat";

struct Conversation {
  std::string id;
  std::string title;
  std::optional<std::string> context_block_id;
  std::optional<std::string> page_id;
  std::string created_at;
  std::string updated_at;
};
// {contextBlockId, createdAt, id, pageId, title, updatedAt}; an absent id
// is null.
const jsonr::RecordShape<Conversation>& record_shape(const Conversation*);

// A block the assistant cited, under its 1-based ordinal ("s1", "s2", ...).
struct CitationSource {
  uint32_t ordinal = 0;
  std::string block_id;
  std::string preview;  // the first 200 characters of the cited text
  std::optional<std::string> page_id;

  bool operator==(const CitationSource&) const = default;
};
// The history reply's form {blockId, ordinal, pageId (null when absent),
// preview}. The agent's events write it their own way.
void to_json(json& j, const CitationSource& s);

// The title a conversation takes from its first message: the text trimmed
// (Unicode white space), "New chat" when nothing is left, and cut to 40
// characters followed by "..." when longer.
std::string derive_conversation_title(std::string_view text);

// Succeeds when the conversation exists; otherwise fails with
// "Conversation not found: <id>" (not found). Database error.
Status require_conversation(db::Database& db, std::string_view conversation_id);

// Inserts the conversation `id` titled "New chat", now as both times.
Status create_conversation(db::Database& db, std::string_view id,
                           const std::optional<std::string>& context_block_id,
                           const std::optional<std::string>& page_id);

// Inserts `conversation` with `now` as both times unless a conversation
// with its id exists (that one keeps its title, block and page).
Status create_conversation_if_absent(db::Database& db, const Conversation& conversation, std::string_view now);

// Appends the rows of `messages` after the conversation's last position
// (largest seq + 1, then one more per row), all created at `now`, then sets
// the conversation's updated_at to `now`. The role of each row is its
// message's role; the call list is stored in its stored form.
// Requires: the caller holds a transaction (db::Transaction), so that the
// position read and the inserts are one step; no System message.
Status append_messages(db::Database& db, std::string_view conversation_id,
                       std::span<const chat::ChatMessage> messages, std::string_view now);

// Appends a user message with the text as given, and names the conversation
// after it (the title rule) when its title is still "New chat" exactly or
// blank. All of it or nothing.
Status append_conversation_message(db::Database& db, std::string_view conversation_id, std::string_view text);

// Stores one model round: the assistant message (stored as an assistant
// row whatever its role) and the tool messages answering its calls (stored
// as tool rows), in order, with one created_at. All of it or nothing; the
// title is not touched.
Status persist_agent_round(db::Database& db, std::string_view conversation_id, const chat::ChatMessage& assistant,
                           std::span<const chat::ChatMessage> tool_messages);

// What of one model round is stored so far, when it is stored in parts.
struct StoredRound {
  int64_t assistant_seq = 0;  // the assistant row's position; 0 while nothing is stored
  size_t calls = 0;           // calls listed in the stored assistant row
  size_t tool_messages = 0;   // tool rows stored
};

// Stores the part of a round that `stored` does not hold yet, so that the
// part recording a change can commit with that change: the assistant row
// first, listing only the calls `tool_messages` answers (the i-th tool
// message answers the i-th call), then the tool rows after the first
// `stored.tool_messages`; once more calls are answered the stored row's
// list grows to them. Stored in one call, a round is exactly what
// persist_agent_round stores. All of it or nothing; `stored` changes only
// on success (the caller keeps a copy when an outer transaction may still
// roll back).
Status persist_agent_round_part(db::Database& db, std::string_view conversation_id,
                                const chat::ChatMessage& assistant, std::span<const chat::ChatMessage> tool_messages,
                                StoredRound& stored);

// The stored messages in position order. "system" rows are left out, an
// unknown role text reads as user, a call list that does not read as no
// call list. A row whose columns cannot be read fails the whole load.
Result<std::vector<chat::ChatMessage>> load_conversation_messages(db::Database& db, std::string_view conversation_id);

// Writes each source under (conversation, ordinal): an existing ordinal
// takes the new block, preview and page and keeps its created_at. There is
// no enclosing transaction: the first failure is returned and the sources
// before it stay written. An empty list touches nothing.
Status upsert_citation_sources(db::Database& db, std::string_view conversation_id,
                               std::span<const CitationSource> sources);

// The conversation's citation sources by ordinal; a stored ordinal below 0
// reads as 0.
Result<std::vector<CitationSource>> list_citation_sources(db::Database& db, std::string_view conversation_id);

// Every conversation, the most recently updated first.
Result<std::vector<Conversation>> list_agent_conversations(db::Database& db);

// Sets the title exactly as given and updated_at to now; an unknown id
// changes nothing and succeeds.
Status rename_agent_conversation(db::Database& db, std::string_view conversation_id, std::string_view title);

// Deletes the conversation with its messages and citation sources; an
// unknown id changes nothing and succeeds.
Status delete_agent_conversation(db::Database& db, std::string_view conversation_id);

}  // namespace tavrin::conversations

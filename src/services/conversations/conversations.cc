// The conversation store: conversations, their messages and citations.
#include "services/conversations/conversations.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/sql_text.h"
#include "db/statement_records.h"
#include "db/transaction.h"

namespace tavrin::conversations {

namespace {

// Counted in characters, not bytes, and without the "..." that follows a cut, so a shortened title
// is 43 characters long.
constexpr size_t kTitleChars = 40;

// Feeds both the list query and the columns of the record shape, which declares its fields in this
// same order; a column added or moved here needs the matching change there.
constexpr db::SqlText kConversationColumns = "id, title, context_block_id, page_id, created_at, updated_at";

// ?5 is bound once and fills both times, so a new conversation starts with created_at equal to
// updated_at.
constexpr std::string_view kInsertConversation =
    "INSERT INTO ai_conversations (id, title, context_block_id, page_id, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?5)";
// OR IGNORE turns a clash on the id into a successful no-op, so the caller gets no sign of whether
// a row was added.
constexpr std::string_view kInsertConversationIfAbsent =
    "INSERT OR IGNORE INTO ai_conversations(id,title,context_block_id,page_id,created_at,updated_at) "
    "VALUES(?1,?2,?3,?4,?5,?5)";
// MAX over no rows is NULL, which COALESCE turns into 0: the first message gets seq 1, and after
// rows 1 to 7 the next is 8. Positions therefore start above 0, which lets StoredRound use 0 for
// "nothing stored".
constexpr std::string_view kNextSeq = "SELECT COALESCE(MAX(seq), 0) + 1 FROM ai_messages WHERE conversation_id = ?1";
constexpr std::string_view kInsertMessage =
    "INSERT INTO ai_messages (id, conversation_id, seq, role, content, tool_calls, tool_call_id, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kSetToolCalls =
    "UPDATE ai_messages SET tool_calls = ?1 WHERE conversation_id = ?2 AND seq = ?3";
constexpr std::string_view kTouchConversation = "UPDATE ai_conversations SET updated_at = ?1 WHERE id = ?2";
constexpr std::string_view kSelectTitle = "SELECT title FROM ai_conversations WHERE id = ?1";
constexpr std::string_view kSetTitle = "UPDATE ai_conversations SET title = ?1 WHERE id = ?2";
constexpr std::string_view kLoadMessages =
    "SELECT role, content, tool_calls, tool_call_id FROM ai_messages WHERE conversation_id = ?1 ORDER BY seq ASC";
// SQLite accepts this conflict target only if the table has a unique key over conversation_id and
// ordinal.
constexpr std::string_view kUpsertCitation =
    "INSERT INTO ai_citation_sources (conversation_id, ordinal, block_id, preview, page_id, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(conversation_id, ordinal) DO UPDATE SET "
    "block_id = excluded.block_id, preview = excluded.preview, page_id = excluded.page_id";
constexpr std::string_view kListCitations =
    "SELECT ordinal, block_id, preview, page_id FROM ai_citation_sources WHERE conversation_id = ?1 "
    "ORDER BY ordinal ASC";
constexpr std::string_view kListConversations =
    db::sql<"SELECT ", kConversationColumns, " FROM ai_conversations ORDER BY updated_at DESC">;
constexpr std::string_view kRenameConversation =
    "UPDATE ai_conversations SET title = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kDeleteConversation = "DELETE FROM ai_conversations WHERE id = ?1";

}  // namespace

// The pointer only selects the overload by type; its value is not read, so a null one will do.
const jsonr::RecordShape<Conversation>& record_shape(const Conversation*) {
  using jsonr::Presence;
  // Built once, on the first call, and not deleted, so the returned reference stays valid even
  // while other statics are being destroyed at exit.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Conversation>("struct Conversation");
    s->field<&Conversation::id>("id", Presence::kRequired)
        .field<&Conversation::title>("title", Presence::kRequired)
        .field<&Conversation::context_block_id>("contextBlockId", Presence::kOptional)
        .field<&Conversation::page_id>("pageId", Presence::kOptional)
        .field<&Conversation::created_at>("createdAt", Presence::kRequired)
        .field<&Conversation::updated_at>("updatedAt", Presence::kRequired)
        .columns(kConversationColumns.view());
    return s;
  }();
  return *shape;
}

void to_json(json& j, const CitationSource& s) {
  j = json{{"ordinal", s.ordinal}, {"blockId", s.block_id}, {"preview", s.preview}, {"pageId", nullptr}};
  if (s.page_id) j["pageId"] = *s.page_id;
}

// Trimming comes before the length test: 38 characters followed by five spaces make an uncut title
// of 38.
std::string derive_conversation_title(std::string_view text) {
  std::string trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::string(kNewChatTitle);
  if (utf8_length(trimmed) <= kTitleChars) return trimmed;
  // A text of 40 characters was returned whole above; one of 41 becomes its first 40 plus "...".
  return std::string(utf8_prefix(trimmed, kTitleChars)) + "...";
}

constexpr std::string_view kConversationExists = "SELECT EXISTS(SELECT 1 FROM ai_conversations WHERE id = ?1)";

Status require_conversation(db::Database& db, std::string_view conversation_id) {
  // EXISTS yields one row holding 0 or 1, so a missing conversation arrives here as 0, and an
  // error from the query is a real database failure.
  TAVRIN_ASSIGN_OR_RETURN(int64_t found, db::query_int(db, kConversationExists, conversation_id));
  if (found == 0) return Status::not_found("Conversation not found: " + std::string(conversation_id));
  return Status();
}

Status create_conversation(db::Database& db, std::string_view id,
                           const std::optional<std::string>& context_block_id,
                           const std::optional<std::string>& page_id) {
  // The placeholder title must be exactly kNewChatTitle, because append_conversation_message
  // compares against it to decide whether the first message may name the conversation.
  return db::run(db, kInsertConversation, id, kNewChatTitle, context_block_id, page_id, now_rfc3339());
}

// The times inside `c` are ignored; `now` is stored for both.
Status create_conversation_if_absent(db::Database& db, const Conversation& c, std::string_view now) {
  return db::run(db, kInsertConversationIfAbsent, c.id, c.title, c.context_block_id, c.page_id, now);
}

Status append_messages(db::Database& db, std::string_view conversation_id,
                       std::span<const chat::ChatMessage> messages, std::string_view now) {
  // Read once and then counted up locally: with 4 as the last position, three messages get 5, 6
  // and 7. An empty span inserts nothing but still sets updated_at.
  TAVRIN_ASSIGN_OR_RETURN(int64_t seq, db::query_int(db, kNextSeq, conversation_id));
  db::Stmt insert = db.statement(kInsertMessage);
  for (const chat::ChatMessage& m : messages) {
    std::optional<std::string> calls;
    if (m.tool_calls) calls = chat::tool_calls_text(*m.tool_calls);
    // A statement that has run must be reset before it can be bound again.
    insert.reset();
    db::bind_all(insert, new_uuid_v4(), conversation_id, seq++, chat::role_text(m.role), m.content, calls,
                 m.tool_call_id, now);
    // Rows inserted before a failure are not undone here; the caller's transaction has to roll
    // them back.
    TAVRIN_RETURN_IF_ERROR(insert.run());
  }
  return db::run(db, kTouchConversation, now, conversation_id);
}

Status append_conversation_message(db::Database& db, std::string_view conversation_id, std::string_view text) {
  // Immediate mode takes the write lock before the next position is read, so no other connection
  // can pick the same seq in between.
  TAVRIN_ASSIGN_OR_RETURN(db::Transaction txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "append_message"));
  const chat::ChatMessage message{.role = chat::Role::kUser, .content = std::string(text)};
  TAVRIN_RETURN_IF_ERROR(append_messages(db, conversation_id, std::span(&message, 1), now_rfc3339()));
  db::Stmt select = db.statement(kSelectTitle);
  select.bind(1, conversation_id);
  TAVRIN_ASSIGN_OR_RETURN(bool found, select.step());
  if (found) {
    std::string title;
    TAVRIN_RETURN_IF_ERROR(select.read(0, title));
    // Ends the read before the title is updated and the transaction commits; the title is already
    // held in its own string.
    select = db::Stmt();
    // Only an unnamed conversation takes its name from a message: a title
    // the user chose stays, unless it is the placeholder itself or blank.
    if (title == kNewChatTitle || trim_unicode(title).empty()) {
      // Blank text derives "New chat" again, so a later message can still name the conversation.
      // updated_at needs no change here, as the append has just set it.
      TAVRIN_RETURN_IF_ERROR(db::run(db, kSetTitle, derive_conversation_title(text), conversation_id));
    }
  }
  return txn.commit();
}

Status persist_agent_round(db::Database& db, std::string_view conversation_id, const chat::ChatMessage& assistant,
                           std::span<const chat::ChatMessage> tool_messages) {
  // A fresh record says nothing is stored, so the assistant row and all tool rows are written in
  // one part; the updated record is then dropped.
  StoredRound stored;
  return persist_agent_round_part(db, conversation_id, assistant, tool_messages, stored);
}

Status persist_agent_round_part(db::Database& db, std::string_view conversation_id,
                                const chat::ChatMessage& assistant, std::span<const chat::ChatMessage> tool_messages,
                                StoredRound& stored) {
  // The calls listed: those answered so far, or the whole list (also none
  // or an empty one) once every call is answered.
  std::optional<std::vector<chat::ToolCall>> calls = assistant.tool_calls;
  // With three calls and one tool message, only the first call is listed, so no stored call lacks
  // its answer.
  if (calls && calls->size() > tool_messages.size()) calls->resize(tool_messages.size());
  const size_t listed = calls ? calls->size() : 0;
  std::vector<chat::ChatMessage> rows;
  if (stored.assistant_seq == 0) {
    rows.push_back({.role = chat::Role::kAssistant, .content = assistant.content, .tool_calls = calls});
  }
  // Skips rows stored by earlier parts, so the caller must pass the round's full list of tool
  // messages each time, not just the new ones.
  for (size_t i = stored.tool_messages; i < tool_messages.size(); ++i) {
    const chat::ChatMessage& t = tool_messages[i];
    rows.push_back({.role = chat::Role::kTool, .content = t.content, .tool_call_id = t.tool_call_id});
  }
  // The list only grows. If one call is stored and two are now answered, the assistant row is
  // rewritten with two calls and the second tool row is appended.
  const bool widen = stored.assistant_seq != 0 && listed > stored.calls;
  // Nothing new to store: no transaction is opened and updated_at stays as it was.
  if (rows.empty() && !widen) return Status();
  TAVRIN_ASSIGN_OR_RETURN(db::Transaction txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "persist_round"));
  // Changes collect in a copy, so a failure at any step below leaves the caller's record matching
  // what is stored.
  StoredRound next = stored;
  if (stored.assistant_seq == 0) {
    // append_messages reads the same position again within this transaction, and the assistant
    // message is first in `rows`, so it lands on this seq. After position 6 the assistant gets 7
    // and its tool rows 8 and 9.
    TAVRIN_ASSIGN_OR_RETURN(next.assistant_seq, db::query_int(db, kNextSeq, conversation_id));
  } else if (widen) {
    // `calls` holds a value here, since widening needs a listed count above zero.
    TAVRIN_RETURN_IF_ERROR(
        db::run(db, kSetToolCalls, chat::tool_calls_text(*calls), conversation_id, stored.assistant_seq));
  }
  if (!rows.empty()) TAVRIN_RETURN_IF_ERROR(append_messages(db, conversation_id, rows, now_rfc3339()));
  // Must come before `stored` is assigned: a failed commit would otherwise leave the record
  // claiming rows that do not exist.
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  next.calls = listed;
  next.tool_messages = tool_messages.size();
  stored = next;
  return Status();
}

Result<std::vector<chat::ChatMessage>> load_conversation_messages(db::Database& db,
                                                                   std::string_view conversation_id) {
  std::vector<chat::ChatMessage> out;
  db::Stmt stmt = db.statement(kLoadMessages);
  stmt.bind(1, conversation_id);
  std::string role;
  std::optional<std::string> calls;
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    chat::ChatMessage m;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(role, m.content, calls, m.tool_call_id));
    if (role == "system") return Status();
    m.role = chat::role_from_text(role);
    if (calls) {
      auto parsed = chat::parse_tool_calls_text(*calls);
      // When parsing fails the message keeps its text and has no call list, so the history code
      // treats it as a plain assistant message.
      if (parsed.ok()) m.tool_calls = std::move(*parsed);
    }
    out.push_back(std::move(m));
    return Status();
  }));
  return out;
}

Status upsert_citation_sources(db::Database& db, std::string_view conversation_id,
                               std::span<const CitationSource> sources) {
  if (sources.empty()) return Status();
  std::string now = now_rfc3339();
  db::Stmt stmt = db.statement(kUpsertCitation);
  // If one list holds the same ordinal twice, the later source overwrites the earlier.
  for (const CitationSource& s : sources) {
    stmt.reset();
    db::bind_all(stmt, conversation_id, s.ordinal, s.block_id, s.preview, s.page_id, now);
    TAVRIN_RETURN_IF_ERROR(stmt.run());
  }
  return Status();
}

Result<std::vector<CitationSource>> list_citation_sources(db::Database& db, std::string_view conversation_id) {
  std::vector<CitationSource> out;
  db::Stmt stmt = db.statement(kListCitations);
  stmt.bind(1, conversation_id);
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    CitationSource s;
    int64_t ordinal = 0;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(ordinal, s.block_id, s.preview, s.page_id));
    // The column is read as 64 bits and the field holds 32, so the value is clamped before
    // narrowing: 5000000000 becomes 4294967295, where a bare cast would wrap to 705032704.
    s.ordinal = ordinal < 0 ? 0 : uint32_t(std::min<int64_t>(ordinal, std::numeric_limits<uint32_t>::max()));
    out.push_back(std::move(s));
    return Status();
  }));
  return out;
}

Result<std::vector<Conversation>> list_agent_conversations(db::Database& db) {
  return db::read_all<Conversation>(db, kListConversations);
}

// Renaming to "New chat" or to blank text makes the conversation unnamed again, so the next user
// message will title it.
Status rename_agent_conversation(db::Database& db, std::string_view conversation_id, std::string_view title) {
  return db::run(db, kRenameConversation, title, now_rfc3339(), conversation_id);
}

Status delete_agent_conversation(db::Database& db, std::string_view conversation_id) {
  // Names only the conversation's row; removing its messages and citations rests on the table
  // definitions, not on further statements here.
  return db::run(db, kDeleteConversation, conversation_id);
}

}  // namespace tavrin::conversations

// Unfinished tool rounds and the model history of a conversation.
#include "services/conversations/history.h"

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "services/conversations/conversations.h"

namespace tavrin::conversations {

namespace {

// Newest first lets the scan stop at the first row that is not a tool row, without reading the
// rest of the conversation.
constexpr std::string_view kNewestFirst =
    "SELECT seq, role, tool_calls, content FROM ai_messages WHERE conversation_id = ?1 ORDER BY seq DESC";
constexpr std::string_view kDeleteFrom = "DELETE FROM ai_messages WHERE conversation_id = ?1 AND seq >= ?2";

// An empty call list counts as no calls, so such a message is kept like plain text.
bool has_calls(const chat::ChatMessage& m) {
  return m.role == chat::Role::kAssistant && m.tool_calls && !m.tool_calls->empty();
}

// Whether a tool row answers a call that changed the workspace: the
// journaled tools answer {"receipt": {"status": "committed", ...}, ...}.
bool records_committed_change(std::string_view content) {
  // A cheap text search that spares most parsing; the parse below still decides, since the word
  // may occur elsewhere in the content.
  if (content.find("\"receipt\"") == std::string_view::npos) return false;
  // With exceptions off, malformed text gives a discarded value, which fails the is_object test.
  json value = json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return false;
  auto receipt = value.find("receipt");
  if (receipt == value.end() || !receipt->is_object()) return false;
  auto status = receipt->find("status");
  return status != receipt->end() && status->is_string() && status->get_ref<const std::string&>() == "committed";
}

bool arguments_are_object(const chat::ToolCall& call) {
  json value = json::parse(call.arguments, nullptr, /*allow_exceptions=*/false);
  return value.is_object();
}

}  // namespace

// Walks back over the trailing tool rows to the assistant row that called them. With user 1,
// assistant with calls 2 and tools 3 and 4, it deletes 2 to 4 and returns true. If the newest row
// is not a tool row, nothing is deleted.
Result<bool> discard_unfinished_tool_round(db::Database& db, std::string_view conversation_id) {
  std::optional<int64_t> from;
  bool seen_tool = false;
  {
    // The enclosing block ends this read before the delete runs on the same table.
    db::Stmt stmt = db.statement(kNewestFirst);
    stmt.bind(1, conversation_id);
    int64_t seq = 0;
    std::string role, content;
    std::optional<std::string> calls;
    bool ended = false;
    while (!ended) {
      TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      TAVRIN_RETURN_IF_ERROR(stmt.read_row(seq, role, calls, content));
      if (role == "tool") {
        // A round that changed the workspace stays: without it the model
        // would not know the change was made and would make it again.
        if (records_committed_change(content)) return false;
        seen_tool = true;
        from = seq;  // the oldest tool row read so far
        continue;
      }
      ended = true;
      // Tool rows are deleted only together with their calling assistant row; if another kind of
      // row precedes them, they stay.
      from.reset();
      // Compared as stored text without parsing: an absent, blank, "[]" or "null" list all mean no
      // calls.
      std::string_view text = calls ? trim_ascii(*calls) : std::string_view();
      if (role == "assistant" && calls && !text.empty() && text != "[]" && text != "null" && seen_tool) {
        from = seq;
      }
    }
    if (!seen_tool) from.reset();
  }
  if (!from) return false;
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteFrom, conversation_id, *from));
  return true;
}

Result<std::vector<chat::ChatMessage>> load_agent_history(db::Database& db, std::string_view conversation_id,
                                                          size_t window) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<chat::ChatMessage> stored, load_conversation_messages(db, conversation_id));
  std::vector<chat::ChatMessage> kept;
  kept.reserve(stored.size());
  for (size_t i = 0; i < stored.size();) {
    if (!has_calls(stored[i])) {
      kept.push_back(std::move(stored[i++]));
      continue;
    }
    size_t end = i + 1;
    while (end < stored.size() && stored[end].role == chat::Role::kTool) ++end;
    // A round stays only if at least one tool row follows and the arguments of every call parse to
    // a JSON object. Otherwise the assistant message and its tool rows go together, so no answer
    // is left without its call.
    bool whole = end > i + 1;
    for (const chat::ToolCall& call : *stored[i].tool_calls) whole = whole && arguments_are_object(call);
    if (whole) {
      for (size_t k = i; k < end; ++k) kept.push_back(std::move(stored[k]));
    }
    i = end;
  }
  // Counted after broken rounds are dropped, so the window covers only what is kept.
  size_t total_users = 0;
  for (const chat::ChatMessage& m : kept) total_users += m.role == chat::Role::kUser ? 1 : 0;
  if (total_users <= window) return kept;
  size_t users = 0;
  for (size_t i = kept.size(); i-- > 0;) {
    // Cuts just before a user message, so no round is split. With window 2 and user messages at 0,
    // 3 and 6, the scan stops at 3 and erases the first three entries.
    if (kept[i].role == chat::Role::kUser && ++users == window) {
      kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return kept;
}

Result<std::vector<chat::ChatMessage>> load_plain_chat_history(db::Database& db, std::string_view conversation_id,
                                                               size_t window) {
  // The window is applied before tool traffic is filtered out; the filter keeps every user
  // message, so the count still holds.
  TAVRIN_ASSIGN_OR_RETURN(std::vector<chat::ChatMessage> agent, load_agent_history(db, conversation_id, window));
  return chat_messages_to_history(agent);
}

std::vector<chat::ChatMessage> chat_messages_to_history(const std::vector<chat::ChatMessage>& messages) {
  std::vector<chat::ChatMessage> out;
  for (const chat::ChatMessage& m : messages) {
    if (m.role == chat::Role::kUser) {
      out.push_back(m);
    } else if (m.role == chat::Role::kAssistant && !trim_unicode(m.content).empty()) {
      // Rebuilt from the text alone, which drops the call list, because the tool rows answering it
      // are left out too. A message with calls but blank text disappears.
      out.push_back({.role = chat::Role::kAssistant, .content = m.content});
    }
  }
  return out;
}

}  // namespace tavrin::conversations

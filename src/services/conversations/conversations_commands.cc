// The stored-conversation commands. Their string arguments are read under
// the camelCase key, then the snake_case one.
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "services/conversations/conversations.h"

namespace tavrin::conversations {

namespace {

// Does not check that the conversation exists: an unknown id gives two empty lists, not an error.
// A failure in either read fails the whole reply.
Result<json> conversation_history(db::Database& db, const std::string& id) {
  TAVRIN_ASSIGN_OR_RETURN(auto messages, load_conversation_messages(db, id));
  TAVRIN_ASSIGN_OR_RETURN(auto sources, list_citation_sources(db, id));
  // The id goes out under both spellings, matching the two keys the command accepts for it.
  return json{{"conversationId", id}, {"conversation_id", id}, {"messages", messages}, {"sources", sources}};
}

// The key lists pair by position with the parameters after the database, so rename needs the id
// keys before the title keys. Only the two entries that just select are marked read_only.
constexpr ops::OperationEntry kConversationCalls[] = {
    ops::call_with<&list_agent_conversations>(
        {.name = "list_agent_conversations",
         .summary = "List the stored agent conversations, most recently updated first.",
         .read_only = true}),
    ops::call_with<&conversation_history, "conversationId|conversation_id">(
        {.name = "get_agent_conversation_history",
         .summary = "The stored messages and citation sources of one conversation.",
         .read_only = true}),
    ops::call_with<&rename_agent_conversation, "conversationId|conversation_id", "newTitle|new_title">(
        {.name = "rename_agent_conversation", .summary = "Set the title of a conversation."}),
    ops::call_with<&delete_agent_conversation, "conversationId|conversation_id">(
        {.name = "delete_agent_conversation", .summary = "Delete a conversation with its messages and citations."}),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  // The table has static storage, so its entries last as long as the program.
  commands::add_operations(r, kConversationCalls);
}

}  // namespace tavrin::conversations

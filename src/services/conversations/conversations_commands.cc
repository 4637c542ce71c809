// The stored-conversation commands. Their string arguments are read under
// the camelCase key, then the snake_case one.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "services/conversations/conversations.h"

namespace tavrin::conversations {

namespace {

using commands::CommandContext;

Result<std::string> conversation_id_arg(const json& args) {
  return args::require_string_alias(args, "conversationId", "conversation_id");
}

Result<json> handle_get_agent_conversation_history(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, conversation_id_arg(args));
  TAVRIN_ASSIGN_OR_RETURN(auto messages, load_conversation_messages(ctx.db(), id));
  TAVRIN_ASSIGN_OR_RETURN(auto sources, list_citation_sources(ctx.db(), id));
  return json{{"conversationId", id}, {"conversation_id", id}, {"messages", messages}, {"sources", sources}};
}

Result<json> handle_rename_agent_conversation(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, conversation_id_arg(args));
  TAVRIN_ASSIGN_OR_RETURN(std::string title, args::require_string_alias(args, "newTitle", "new_title"));
  return commands::reply(rename_agent_conversation(ctx.db(), id, title));
}

Result<json> handle_delete_agent_conversation(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, conversation_id_arg(args));
  return commands::reply(delete_agent_conversation(ctx.db(), id));
}

const ops::OperationEntry kConversationCalls[] = {
    ops::call<&list_agent_conversations>(
        {.name = "list_agent_conversations",
         .summary = "List the stored agent conversations, most recently updated first."}),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, kConversationCalls);
  r.add({.name = "get_agent_conversation_history",
         .summary = "The stored messages and citation sources of one conversation.",
         .handler = handle_get_agent_conversation_history});
  r.add({.name = "rename_agent_conversation",
         .summary = "Set the title of a conversation.",
         .handler = handle_rename_agent_conversation});
  r.add({.name = "delete_agent_conversation",
         .summary = "Delete a conversation with its messages and citations.",
         .handler = handle_delete_agent_conversation});
}

}  // namespace tavrin::conversations

// End to end through the real server: the AI task commands answer without
// a task ever started, the gate-only AI names stay unsupported, and prompt
// overrides and conversations are reached under both key spellings.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace tavrin {
namespace {

using testing::SharedServerTest;

// Sends commands to a running server through server_, where data() yields the result of a success
// and error() the text of a refusal, and compares both word for word. The tests create no task,
// approval request or conversation, so ids such as nope and call_0 pin how the commands treat
// something unknown. The one thing they store is a prompt override, which is set, read back
// through the list and then reset, in that order.
class AgentE2eTest : public SharedServerTest {};

TEST_F(AgentE2eTest, TaskCommandsWithoutATask) {
  // A `since` of the wrong type counts as 0; an unknown task reads as finished.
  struct Case {
    // In the third case taskId is the number 3, which is passed over in favour of the string under
    // task_id, and the negative since of -1 comes back as nextIndex 0.
    json args;
    json want;
  } cases[] = {
      {{{"taskId", "nope"}, {"since", 5}}, {{"done", true}, {"events", json::array()}, {"nextIndex", 5}}},
      {{{"task_id", "nope"}, {"since", "5"}}, {{"done", true}, {"events", json::array()}, {"nextIndex", 0}}},
      {{{"taskId", 3}, {"task_id", "nope"}, {"since", -1}},
       {{"done", true}, {"events", json::array()}, {"nextIndex", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(server_->data("poll_agent_events", c.args), c.want);
  }
  EXPECT_EQ(server_->error("poll_agent_events", {{"since", 0}}), "Missing string argument: task_id");
  EXPECT_EQ(server_->data("cancel_ai_task", {{"taskId", "nope"}}), json(nullptr));
  EXPECT_EQ(server_->error("cancel_ai_task", json::object()), "Missing string argument: task_id");
  // Approving an unknown request is an error, while answering an unknown form below quietly
  // returns null.
  EXPECT_EQ(server_->error("approve_tool_call", {{"id", "call_0"}, {"approved", true}}),
            "This approval request is no longer pending. Refresh the proposal instead of approving it again.");
  EXPECT_EQ(server_->data("answer_agent_user_input", {{"id", "form_0"}, {"answers", json::object()}}), json(nullptr));
  for (const char* name :
       {"start_ai_chat", "poll_ai_chat", "stop_ai_chat", "preview_agent_mutation", "record_agent_mutation"}) {
    EXPECT_EQ(server_->error(name, json::object()), std::string("Unsupported command in HTTP runtime: ") + name);
  }
}

TEST_F(AgentE2eTest, PromptOverridesAndConversations) {
  // An override must keep the variables its prompt requires: this text has {text} but lacks
  // {instruction}, so it is refused.
  EXPECT_EQ(server_->error("update_prompt", {{"key", "rewrite.instruction"}, {"content", "Just {text}"}}),
            "Missing required variable: {instruction}");
  EXPECT_EQ(server_->error("update_prompt", {{"key", "no.such"}, {"content", "x"}}), "Unknown prompt key");
  EXPECT_EQ(server_->data("update_prompt", {{"key", "rewrite.instruction"}, {"content", "{instruction}: {text}"}}),
            json({{"success", true}, {"warning", nullptr}}));
  bool found = false;
  for (const json& p : server_->data("list_prompts", json::object())) {
    if (p["key"] != "rewrite.instruction") continue;
    found = true;
    EXPECT_EQ(p["currentContent"], "{instruction}: {text}");
    EXPECT_EQ(p["isOverridden"], true);
  }
  EXPECT_TRUE(found);
  // The server is shared, so an override left in place would still be there for whatever runs
  // next.
  EXPECT_EQ(server_->data("reset_prompt", {{"key", "rewrite.instruction"}}), json(nullptr));

  EXPECT_TRUE(server_->data("list_agent_conversations", json::object()).is_array());
  // An unknown conversation reads as an empty history, and the reply carries the id under both
  // spellings.
  EXPECT_EQ(server_->data("get_agent_conversation_history", {{"conversation_id", "nope"}}),
            json({{"conversationId", "nope"},
                  {"conversation_id", "nope"},
                  {"messages", json::array()},
                  {"sources", json::array()}}));
  EXPECT_EQ(server_->error("rename_agent_conversation", {{"conversationId", "nope"}}),
            "Missing string argument: new_title");
  EXPECT_EQ(server_->data("rename_agent_conversation", {{"conversationId", "nope"}, {"new_title", "x"}}), json(nullptr));
  EXPECT_EQ(server_->data("delete_agent_conversation", {{"conversation_id", "nope"}}), json(nullptr));
}

}  // namespace
}  // namespace tavrin

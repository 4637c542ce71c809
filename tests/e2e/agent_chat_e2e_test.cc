// Agent chats end to end: the real server, a scripted model on 127.0.0.1,
// and clients that poll the task's events over HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/fake_upstream.h"
#include "support/test_server.h"

namespace tavrin {
namespace {

using testing::FakeUpstream;
using testing::TestServer;

std::string data(const json& j) { return "data: " + j.dump() + "\n\n"; }

FakeUpstream::Reply text_reply(const std::string& text) {
  return FakeUpstream::Reply::sse({data({{"choices", {{{"delta", {{"content", text}}}}}}}),
                                   data({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}),
                                   "data: [DONE]\n\n"});
}

FakeUpstream::Reply call_reply(const std::string& id, const std::string& name, const std::string& args) {
  json tc = {{"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
  return FakeUpstream::Reply::sse({data({{"choices", {{{"delta", {{"tool_calls", {tc}}}}}}}}),
                                   data({{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}),
                                   "data: [DONE]\n\n"});
}

class AgentChatE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = TestServer::start(TestServer::Options{}, &why);
    ASSERT_TRUE(server_) << why;
    json p{{"id", "p1"},          {"name", "Local"},       {"baseUrl", model_.url("/v1")},
           {"apiKey", "sk-test"}, {"model", "fake-model"}, {"createdAt", "2026-01-01T00:00:00+00:00"},
           // The whole tool catalogue is offered; it alone is more than the default budget.
           {"maxInputTokens", 128000}};
    server_->data("upsert_api_profile", json{{"profile", p}});
    server_->data("set_active_api_profile", json{{"id", "p1"}});
  }

  // Polls from 0 until the task is done; every event, in order.
  std::vector<json> poll_all(const std::string& task) {
    std::vector<json> events;
    uint64_t next = 0;
    bool done = false;
    FakeUpstream::wait_for([&] {
      json r = server_->data("poll_agent_events", {{"taskId", task}, {"since", next}});
      for (const json& e : r["events"]) events.push_back(e);
      EXPECT_EQ(r["nextIndex"].get<uint64_t>(), next + r["events"].size());
      next = r["nextIndex"];
      done = r["done"];
      return done;
    });
    EXPECT_TRUE(done) << task;
    return events;
  }
  // A task is finished once `done` is recorded; the run's closing trace
  // follows it, so a poll that saw `done` may not have it yet.
  void expect_done_then_closing_trace(const std::string& task, std::vector<json>& events) {
    FakeUpstream::wait_for([&] {
      events = server_->data("poll_agent_events", {{"taskId", task}, {"since", 0}})["events"].get<std::vector<json>>();
      return !events.empty() && events.back()["type"] == "trace" && events.back()["phase"] == "complete";
    });
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2]["type"], "done");
    EXPECT_EQ(events.back()["status"], "completed");
  }
  std::optional<json> wait_event(const std::string& task, const std::string& type) {
    std::optional<json> found;
    FakeUpstream::wait_for([&] {
      json r = server_->data("poll_agent_events", {{"taskId", task}, {"since", 0}});
      for (const json& e : r["events"]) {
        if (e["type"] == type) found = e;
      }
      return found.has_value();
    });
    return found;
  }

  FakeUpstream model_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(AgentChatE2eTest, ChatAnswersAndContinuesAStoredConversation) {
  model_.enqueue(text_reply("Hello there"));
  json started = server_->data("start_agent_chat", {{"message", "hi"}});
  std::string task = started["taskId"];
  EXPECT_EQ(started["task_id"], task);
  std::string conv = started["conversationId"];
  auto events = poll_all(task);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["type"], "conversation_started");
  EXPECT_EQ(events.front()["taskId"], task);
  expect_done_then_closing_trace(task, events);
  json sent = model_.requests()[0].body_json();
  EXPECT_EQ(sent["model"], "fake-model");
  EXPECT_EQ(sent["messages"][0]["role"], "system");
  EXPECT_EQ(sent["messages"].back()["content"], "hi");
  // A chat is routed: its first request offers the router alone.
  ASSERT_EQ(sent["tools"].size(), 1u);
  EXPECT_EQ(sent["tools"][0]["function"]["name"], "route_tool_groups");
  EXPECT_EQ(sent["messages"][0]["content"].get<std::string>().rfind("# Two-stage Tavrin tool routing\n", 0), 0u);

  // Continuing the finished conversation starts a new task over its history.
  model_.enqueue(text_reply("More"));
  json again = server_->data("continue_agent_chat", {{"conversation_id", conv}});
  EXPECT_NE(again["taskId"], task);
  EXPECT_EQ(again["conversationId"], conv);
  poll_all(again["taskId"]);
  json history = model_.requests()[1].body_json()["messages"];
  ASSERT_EQ(history.size(), 3u);  // system, the user's message, the stored answer
  EXPECT_EQ(history[2]["content"], "Hello there");
}

TEST_F(AgentChatE2eTest, BadStartsKeepNothing) {
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {json::object(), "Missing string argument: message"},
      {{{"message", "hi"}, {"conversationMode", "loud"}}, "Unsupported conversation mode: loud"},
      {{{"message", "hi"}, {"skillId", "nope"}}, "Selected Skill does not exist or is disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(server_->error("start_agent_chat", c.args), c.want);
  }
  EXPECT_EQ(server_->error("continue_agent_chat", json::object()), "Missing string argument: conversation_id");
  EXPECT_EQ(server_->data("list_agent_conversations", json::object()), json::array());
  EXPECT_EQ(model_.request_count(), 0u);
}

// A conversation that does not exist is refused before the model is asked
// or anything is stored.
TEST_F(AgentChatE2eTest, UnknownConversationsAreRefusedBeforeTheModel) {
  const auto before = server_->database_rows();
  EXPECT_EQ(server_->error("continue_agent_chat", {{"conversationId", "nope"}}), "Conversation not found: nope");
  EXPECT_EQ(server_->error("start_agent_chat", {{"message", "hi"}, {"conversationId", "nope"}}),
            "Conversation not found: nope");
  EXPECT_EQ(model_.request_count(), 0u);
  EXPECT_EQ(testing::database_changes(before, server_->database_rows()), "");
}

// Ids and texts from clients and models reach standard error escaped: no
// line they write can pass for one of the server's own.
TEST_F(AgentChatE2eTest, DiagnosticLinesCannotBeForged) {
  const std::string forged = "line1\nFORGED line\r\x1b[31m";
  model_.enqueue(text_reply("answer\nFORGED reply\x1b[0m"));
  // The request summary writes the user's message; the refusal of an
  // unknown conversation writes its id.
  std::string task = server_->data("start_agent_chat", {{"message", forged}})["taskId"];
  poll_all(task);
  EXPECT_EQ(server_->error("continue_agent_chat", {{"conversationId", forged}, {"message", "hi"}}),
            "Conversation not found: " + forged);
  ASSERT_TRUE(server_->wait_for_stderr("Stream loop exited"));
  const std::string err = server_->stderr_text();
  EXPECT_NE(err.find("FORGED line"), std::string::npos);  // written, escaped
  EXPECT_EQ(err.find("\nFORGED"), std::string::npos);
  EXPECT_EQ(err.find('\r'), std::string::npos);
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

TEST_F(AgentChatE2eTest, UserAnswerReachesOnlyItsOwnTask) {
  model_.enqueue(call_reply("call_r", "route_tool_groups",
                            R"({"groupIds":["clarification_dialogue"],"reason":"ask the user"})"));
  model_.enqueue(call_reply("call_0", "ask_user",
                            R"({"prompt":"Which?","fields":[{"id":"pick","label":"Pick","type":"text"}]})"));
  model_.enqueue(text_reply("Thanks"));
  std::string task = server_->data("start_agent_chat", {{"message", "ask me"}})["taskId"];
  auto ask = wait_event(task, "requires_user_input");
  ASSERT_TRUE(ask);
  std::string id = (*ask)["id"];
  // An answer naming another task is dropped; the run keeps waiting.
  server_->data("answer_agent_user_input", {{"id", id}, {"taskId", "other"}, {"answers", 1}});
  EXPECT_EQ(model_.request_count(), 2u);
  server_->data("answer_agent_user_input", {{"id", id}, {"taskId", task}, {"answers", {{"pick", "a"}}}});
  auto events = poll_all(task);
  expect_done_then_closing_trace(task, events);
  json second = model_.requests()[2].body_json()["messages"];
  bool answered = false;
  for (const json& m : second) answered = answered || m["content"] == R"({"answers":{"pick":"a"}})";
  EXPECT_TRUE(answered);
}

TEST_F(AgentChatE2eTest, CancelMidStreamEndsTheTaskAndClosesTheModelConnection) {
  auto gate = std::make_shared<FakeUpstream::Gate>();
  auto reply = text_reply("partial");
  reply.gate = gate;
  reply.gate_before = 1;
  model_.enqueue(reply);
  std::string task = server_->data("start_agent_chat", {{"message", "long"}})["taskId"];
  ASSERT_TRUE(wait_event(task, "token"));
  server_->data("cancel_ai_task", {{"taskId", task}});
  auto events = poll_all(task);
  EXPECT_EQ(events.back()["type"], "error");
  EXPECT_EQ(events.back()["message"], "Task cancelled");
  EXPECT_TRUE(FakeUpstream::wait_for([&] { return model_.disconnects() == 1; }, std::chrono::seconds(5)));
  gate->open();
}

// A behaviour run is recorded for a processor outside the server: the
// conversation holds the prompt, the run stays queued, and no task reaches
// the model (which answers anything it is sent).
TEST_F(AgentChatE2eTest, AiBehaviourRunIsQueuedAndCallsNoModel) {
  model_.set_handler([](const FakeUpstream::Request&) { return text_reply("should not be asked"); });
  json r = server_->data("execute_action", {{"actionId", "aiBehaviors.run"},
                                            {"input", {{"promptTemplate", "Summarise {{message}}"}, {"message", "cats"}}}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  json run = r["data"];
  EXPECT_EQ(run["status"], "queued");
  EXPECT_EQ(run["renderedPrompt"], "Summarise cats");
  // No task runs under the run's id: polling it finds nothing.
  EXPECT_EQ(server_->data("poll_agent_events", {{"taskId", run["runId"]}, {"since", 0}}),
            json({{"done", true}, {"events", json::array()}, {"nextIndex", 0}}));
  json listed = server_->data("list_agent_conversations", json::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "Automation AI behavior");
  json history = server_->data("get_agent_conversation_history", {{"conversationId", run["conversationId"]}});
  EXPECT_NE(history.dump().find("Summarise cats"), std::string::npos) << history.dump();
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(AgentChatE2eTest, ManyConcurrentTasksLoseNoEvent) {
  constexpr int kTasks = 100;
  model_.set_handler([](const FakeUpstream::Request&) { return text_reply("ok"); });
  std::vector<std::string> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(server_->data("start_agent_chat", {{"message", "hi"}})["taskId"]);
  std::atomic<int> complete{0};
  std::vector<std::thread> clients;
  for (const std::string& task : tasks) {
    clients.emplace_back([&, task] {
      auto events = poll_all(task);
      // conversation_started, trace, token, trace, done, trace; the
      // closing trace may come after the poll that saw done.
      expect_done_then_closing_trace(task, events);
      if (events.size() == 6 && events[4]["type"] == "done") ++complete;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(complete, kTasks);
}

}  // namespace
}  // namespace tavrin

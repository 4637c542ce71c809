// An agent chat on the real server whose scripted model calls several read
// tools in one round; the model sees the catalogue's definitions and the
// tools' answers, and the picked context in its system message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_upstream.h"
#include "support/test_server.h"

namespace tavrin {
namespace {

using testing::FakeUpstream;
using testing::TestServer;

// Frames one JSON value as a server-sent event. The blank line made by the two newlines ends the
// event, so without it a reader would run this chunk into the next one.
std::string data(const json& j) { return "data: " + j.dump() + "\n\n"; }

// Builds one streamed model turn that asks for several tools. Each entry is {call id, tool name,
// arguments}, with the arguments as JSON text rather than a nested object. Every call gets its own
// chunk, and `index` tells the reader which call a chunk belongs to.
FakeUpstream::Reply calls_reply(const std::vector<std::array<std::string, 3>>& calls) {
  std::vector<std::string> sse;
  for (size_t i = 0; i < calls.size(); ++i) {
    json tc = {{"index", i},
               {"id", calls[i][0]},
               {"type", "function"},
               {"function", {{"name", calls[i][1]}, {"arguments", calls[i][2]}}}};
    // In nlohmann a braced list becomes an object only when each element is a pair starting with a
    // string. The extra brace level therefore makes `choices` and `tool_calls` one-element arrays.
    sse.push_back(data({{"choices", {{{"delta", {{"tool_calls", {tc}}}}}}}}));
  }
  // The closing chunk has an empty delta and only gives the reason the turn ended, which here is
  // that tool calls are waiting for answers.
  sse.push_back(data({{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}));
  sse.push_back("data: [DONE]\n\n");
  return FakeUpstream::Reply::sse(std::move(sse));
}

TEST(ReadToolsE2eTest, OneRoundCallsSeveralReadToolsAndTheModelSeesTheirAnswers) {
  // Declared before the server, so it is destroyed after it and its address stays valid for as
  // long as the server may call it.
  FakeUpstream model;
  std::string why;
  auto server = TestServer::start(TestServer::Options{}, &why);
  ASSERT_TRUE(server) << why;
  json profile{{"id", "p1"},          {"name", "Local"},       {"baseUrl", model.url("/v1")},
               {"apiKey", "sk-test"}, {"model", "gpt-4o-mini"}, {"createdAt", "2026-01-01T00:00:00+00:00"},
               {"maxInputTokens", 400000}};
  // The profile must be stored before the next call can make it active by its id.
  server->data("upsert_api_profile", json{{"profile", profile}});
  server->data("set_active_api_profile", json{{"id", "p1"}});
  const std::string page = server->data("create_page", {{"title", "Garden"}})["id"];
  const std::string block = server->data("create_block", {{"pageId", page}, {"content", "tomato seedlings"}})["id"];

  // A chat starts with only the router offered; the model loads the
  // search group, then calls three of its tools in one round.
  model.enqueue(calls_reply({{"r1", "route_tool_groups", R"({"groupIds":["context_search"],"reason":"find"})"}}));
  model.enqueue(calls_reply({{"c1", "search_blocks", R"({"query":"tomato"})"},
                             {"c2", "get_blocks", R"({"blockIds":[")" + block + R"("]})"},
                             {"c3", "get_workspace_overview", "{}"}}));
  // The third reply is plain text that finishes with "stop", so it ends the run instead of
  // starting another round of tools.
  model.enqueue(FakeUpstream::Reply::sse({data({{"choices", {{{"delta", {{"content", "Found it"}}}}}}}),
                                          data({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}),
                                          "data: [DONE]\n\n"}));
  json started = server->data("start_agent_chat", {{"message", "where are the tomatoes?"},
                                                   {"pageId", page},
                                                   {"contextRefs", {{{"type", "page"}, {"id", page}}}}});
  const std::string task = started["taskId"];
  bool done = false;
  json events;
  // Each poll asks from 0, so `events` holds the whole log so far and can explain a failure below.
  FakeUpstream::wait_for([&] {
    json r = server->data("poll_agent_events", {{"taskId", task}, {"since", 0}});
    events = r["events"];
    done = r["done"];
    return done;
  });
  ASSERT_TRUE(done);
  // One request per scripted reply: the router call, the round of three reads, and the final
  // answer.
  ASSERT_EQ(model.requests().size(), 3u) << events.dump();

  json first = model.requests()[0].body_json();
  const std::string system = first["messages"][0]["content"];
  EXPECT_NE(system.find("# User Selected Context"), std::string::npos);
  // The picked reference carries no title, so the page id serves as the label as well as the
  // pageId.
  EXPECT_NE(system.find("1. [primary] page " + page + " | pageId=" + page), std::string::npos);
  bool offered = false;
  // The second request is the first one sent after the router's answer, so the loaded search tools
  // are looked for here.
  const json routed = model.requests()[1].body_json();
  for (const json& t : routed["tools"]) {
    if (t["function"]["name"] == "search_blocks") {
      offered = true;
      EXPECT_EQ(t["function"]["parameters"]["required"], json::array({"query"}));
    }
  }
  EXPECT_TRUE(offered);

  // The last request carries the conversation so far. Keying the tool messages by call id ties
  // each answer to its question whatever order they were stored in.
  std::map<std::string, std::string> answers;
  const json second = model.requests()[2].body_json();
  for (const json& m : second["messages"]) {
    if (m["role"] == "tool") answers[m["tool_call_id"]] = m["content"];
  }
  ASSERT_EQ(answers.size(), 4u);  // the router's answer and the three reads
  EXPECT_NE(answers["c1"].find(block), std::string::npos) << answers["c1"];
  EXPECT_NE(answers["c2"].find("tomato seedlings"), std::string::npos) << answers["c2"];
  EXPECT_NE(answers["c3"].find("[" + page + "] Garden"), std::string::npos) << answers["c3"];
}

}  // namespace
}  // namespace tavrin

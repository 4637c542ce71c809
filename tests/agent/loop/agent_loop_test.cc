// The agent loop driven turn by turn by a scripted model on 127.0.0.1.
#include "agent/loop/agent_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/read_tools/read_tools.h"
#include "agent/tools/routing.h"
#include "agent/loop/run_state.h"
#include "common/json_text.h"
#include "db/blocks/blocks.h"
#include "db/pages/pages.h"
#include "providers/gemini.h"
#include "providers/openai.h"
#include "providers/provider_fixture.h"
#include "services/conversations/conversations.h"
#include "support/fake_upstream.h"
#include "support/test_db.h"

namespace tavrin::agent {
namespace {

using testing::FakeUpstream;

// Plays the model's side of a chat stream and checks what the loop does with it: the events it
// sends, the requests it makes and the rows it stores. A test queues one reply for each request it
// expects, builds a context and runs the loop; where the loop waits for a person, it runs on a
// second thread while the test answers or cancels. Events are collected under a mutex, and the
// loop and the tests share one database connection with its own lock. The tests at the end call
// the tool executor and the run state directly, with no model.
std::string data(const json& j) { return "data: " + j.dump() + "\n\n"; }

// Sends each piece as a separate chunk, so each arrives as its own token event, then a chunk that
// only carries the finish reason, then the end marker.
FakeUpstream::Reply text_reply(std::vector<std::string> pieces) {
  std::vector<std::string> sse;
  // In nlohmann's brace lists a list of key and value pairs becomes an object and any other list
  // an array. The extra pair of braces therefore makes choices an array holding one object;
  // dropping it would send another shape.
  for (auto& p : pieces) sse.push_back(data({{"choices", {{{"delta", {{"content", p}}}}}}}));
  sse.push_back(data({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}));
  sse.push_back("data: [DONE]\n\n");
  return FakeUpstream::Reply::sse(std::move(sse));
}

// One tool call as the model would send it. The arguments are JSON text, not a parsed value, so a
// test can also send text that does not parse.
struct Call {
  std::string id, name, args;
};
FakeUpstream::Reply tool_reply(const std::vector<Call>& calls) {
  std::vector<std::string> sse;
  for (size_t i = 0; i < calls.size(); ++i) {
    // The index tells the client which call a chunk belongs to. Each call comes whole in one
    // chunk, so several calls in one turn differ by index and id.
    json tc = {{"index", i},
               {"id", calls[i].id},
               {"type", "function"},
               {"function", {{"name", calls[i].name}, {"arguments", calls[i].args}}}};
    sse.push_back(data({{"choices", {{{"delta", {{"tool_calls", {tc}}}}}}}}));
  }
  sse.push_back(data({{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}));
  sse.push_back("data: [DONE]\n\n");
  return FakeUpstream::Reply::sse(std::move(sse));
}

// Gives the loop a conversation, a page with one block and three tools: a read that returns that
// block, a write that only counts its runs, and the question tool. Replies, cancellation and the
// connection are members, so a test can act on them while the loop runs.
class AgentLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop gets its own connection to the same database file, owned by the shared
    // TaskConnection and not by the test database.
    auto opened = db::Database::open(db_.handle().db_path());
    ASSERT_TRUE(opened.ok());
    conn_->db = std::move(*opened);
    // context() names this conversation, so it has to exist before a run stores messages in it.
    ASSERT_TRUE(conversations::create_conversation(*conn_->db, "c1", std::nullopt, std::nullopt).ok());
    auto page = pages::create_page(*conn_->db, "Notes");
    ASSERT_TRUE(page.ok());
    auto block = blocks::create_block(*conn_->db, page->id, std::nullopt, "alpha", 0, std::nullopt);
    ASSERT_TRUE(block.ok());
    block_id_ = block->id;
    ToolEntry read{new_tool_definition("read_note", "Read.", {{"type", "object"}}, false),
                   [this](const ToolCallEnv&) {
                     // The blocks travel beside the text in the result, which lets a test tell
                     // what the model reads from what is cited.
                     return ToolResult{R"({"text":"alpha"})", {{block_id_, std::nullopt, std::nullopt, "alpha", 0}}};
                   }};
    ToolEntry write{new_tool_definition("write_note", "Write.", {{"type", "object"}}, true),
                    text_body([this](const ToolCallEnv&) -> Result<std::string> {
                      // The counter is atomic because the tool may run on the loop's thread while
                      // the test uses it on its own.
                      ++writes_;
                      return std::string("written");
                    })};
    ASSERT_TRUE(table_.add(std::move(read)).ok());
    ASSERT_TRUE(table_.add(std::move(write)).ok());
    ASSERT_TRUE(table_.add(ask_user_tool()).ok());
  }

  AgentRunContext context(AgentRunConfig config = {}) {
    AgentRunContext c;
    c.messages = {{chat::Role::kSystem, "sys", {}, {}}, {chat::Role::kUser, "hi", {}, {}}};
    // The catalogue is built from the table at this moment, so a test that adds a tool must do so
    // before calling context().
    c.tools = build_tool_catalog(table_);
    c.model = "gpt-4o-mini";
    c.conversation_id = "c1";
    c.config = config;
    c.provider = providers::new_openai_provider(model_.url("/v1"), "k", providers::testing::test_settings());
    c.db = conn_;
    // "t1" is the task id under which the loop waits. A test must give the same id when it
    // resolves an approval or an answer.
    c.replies = ReplyChannel{replies_, "t1", cancel_};
    c.table = &table_;
    return c;
  }

  EventSender sender() {
    return [this](const AgentEvent& e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(serialize_agent_event(e));
      return true;
    };
  }
  std::vector<json> events() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, so callers can walk through the events without holding the lock while the
    // loop adds more.
    return events_;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const json& e : events()) out.push_back(e["type"]);
    return out;
  }
  std::optional<json> wait_event(const std::string& type) {
    std::optional<json> found;
    FakeUpstream::wait_for([&] {
      for (const json& e : events()) {
        // The scan does not stop at the first match, so the latest event of that type is returned.
        // Without a match before the wait ends, the result is empty.
        if (e["type"] == type) found = e;
      }
      return found.has_value();
    });
    return found;
  }
  std::vector<chat::ChatMessage> stored() {
    // The loop works on this same connection, so the lock is needed whenever a run may still be
    // going. A failed load comes back as an empty list.
    std::lock_guard<std::mutex> lock(conn_->mu);
    auto r = conversations::load_conversation_messages(*conn_->db, "c1");
    return r.ok() ? *r : std::vector<chat::ChatMessage>{};
  }
  // The messages of the model's n-th request.
  json request_messages(size_t n) { return model_.requests().at(n).body_json()["messages"]; }

  FakeUpstream model_;
  tavrin::testing::TestDb db_;
  std::shared_ptr<TaskConnection> conn_ = std::make_shared<TaskConnection>();
  std::shared_ptr<PendingReplies> replies_ = std::make_shared<PendingReplies>();
  CancelToken cancel_;
  ToolTable table_;
  std::atomic<int> writes_{0};
  std::string block_id_;
  std::mutex mu_;
  std::vector<json> events_;
};

TEST_F(AgentLoopTest, PlainAnswerSendsItsEventsInOrderAndStoresOneRow) {
  model_.enqueue(text_reply({"Hel", "lo"}));
  auto ctx = context();
  ASSERT_TRUE(run_agentic_loop(ctx, sender()).ok());
  // The first trace comes before any token, the second once the text is complete, and the last
  // after done. A consumer therefore cannot take done for the final event.
  EXPECT_EQ(types(), (std::vector<std::string>{"conversation_started", "trace", "token", "token", "trace", "done",
                                               "trace"}));
  auto ev = events();
  EXPECT_EQ(ev[1]["label"], "正在请求模型决定下一步");
  // The count covers the joined text: "Hel" and "lo" make 5 characters.
  EXPECT_EQ(ev[4]["label"], "模型返回正文（5 字符）");
  EXPECT_EQ(ev[6]["status"], "completed");
  // No tool ran, so no step was used.
  EXPECT_EQ(ev[6]["step"], 0);
  auto rows = stored();
  // Only the answer is stored. The system and user messages passed in the context are not written
  // by the loop.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].content, "Hello");
  EXPECT_EQ(model_.requests()[0].body_json()["tools"].size(), 3u);
}

// The blocks a read loaded come beside its text: the model reads the text
// alone, and the blocks are cited and stored.
TEST_F(AgentLoopTest, ReadToolResultReachesTheModelAndItsBlocksAreCited) {
  model_.enqueue(tool_reply({{"call_0", "read_note", "{}"}}));
  model_.enqueue(text_reply({"done"}));
  auto ctx = context();
  ASSERT_TRUE(run_agentic_loop(ctx, sender()).ok());
  auto t = types();
  EXPECT_NE(std::find(t.begin(), t.end(), "sources_registered"), t.end());
  json second = request_messages(1);
  json tool_msg = second[second.size() - 2];  // tool result, then the blank-text nudge
  EXPECT_EQ(tool_msg["role"], "tool");
  EXPECT_EQ(tool_msg["content"], R"({"text":"alpha"})");
  // The run state counts the source as well, in line with the single row read back below.
  EXPECT_EQ(ctx.state.source_count, 1u);
  EXPECT_EQ(stored().size(), 3u);  // assistant with calls, tool row, answer
  // Taken only after stored() has returned: that helper locks the same non-recursive mutex, so
  // holding it across the call would block for good.
  std::lock_guard<std::mutex> lock(conn_->mu);
  auto sources = conversations::list_citation_sources(*conn_->db, "c1");
  ASSERT_TRUE(sources.ok());
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].block_id, block_id_);
}

TEST_F(AgentLoopTest, ApprovalGrantedRunsTheToolAndDeclinedChangesNothing) {
  struct Case {
    std::string name;
    bool approved;
    int writes;
    std::string result;
  };
  std::vector<Case> cases = {
      {"granted", true, 1, "written"},
      {"declined", false, 0, "User rejected this tool call. Please propose an alternative approach."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writes_ = 0;
    events_.clear();
    model_.enqueue(tool_reply({{"call_0", "write_note", "{}"}}));
    model_.enqueue(text_reply({"ok"}));
    // The model's request log keeps growing over the cases, so each one looks up its own requests
    // from this offset. The request at before asks for the tool, and the one after it carries the
    // result.
    size_t before = model_.request_count();
    auto ctx = context();
    Status st;
    // The loop blocks until the approval is settled, so it needs its own thread while this one
    // answers.
    std::thread run([&] { st = run_agentic_loop(ctx, sender()); });
    // The answer follows as soon as the event is seen, so the loop has to register its wait before
    // sending it; the other way round the approval could find nobody waiting.
    auto ask = wait_event("requires_confirmation");
    ASSERT_TRUE(ask.has_value());
    EXPECT_EQ((*ask)["mutates"], true);
    // Another task's approval for the same call id releases nothing.
    EXPECT_FALSE(replies_->resolve_approval(std::string("other"), "call_0", {true}).ok());
    EXPECT_TRUE(replies_->resolve_approval(std::string("t1"), "call_0", {c.approved}).ok());
    // st is written by the other thread, so it may be read only after the join.
    run.join();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(writes_, c.writes);
    json second = request_messages(before + 1);
    // A refusal is handed to the model as the tool's result, so the run goes on and ends normally.
    EXPECT_EQ(second[second.size() - 2]["content"], c.result);
  }
}

TEST_F(AgentLoopTest, UserQuestionIsAnsweredThroughTheRegistry) {
  model_.enqueue(tool_reply(
      {{"call_0", "ask_user", R"({"prompt":"Which?","fields":[{"id":"pick","label":"Pick","type":"text"}]})"}}));
  model_.enqueue(text_reply({"thanks"}));
  auto ctx = context();
  Status st;
  std::thread run([&] { st = run_agentic_loop(ctx, sender()); });
  auto ask = wait_event("requires_user_input");
  ASSERT_TRUE(ask.has_value());
  EXPECT_EQ((*ask)["tool_call_id"], "call_0");
  // The answer is matched by the id of the question event, not by the tool call id, which is how
  // approvals are matched.
  EXPECT_TRUE(replies_->resolve_user_input(std::string("t1"), (*ask)["id"].get<std::string>(), json{{"pick", "a"}}).ok());
  run.join();
  ASSERT_TRUE(st.ok());
  json second = request_messages(1);
  // The user's values reach the model wrapped in an answers object, keyed by field id.
  EXPECT_EQ(second[second.size() - 2]["content"], R"({"answers":{"pick":"a"}})");
}

TEST_F(AgentLoopTest, CancellationMidStreamClosesTheModelConnection) {
  auto gate = std::make_shared<FakeUpstream::Gate>();
  auto reply = text_reply({"first", "never"});
  reply.gate = gate;
  // Only the first chunk goes out; the rest of the stream waits for the gate, so the loop is in
  // the middle of a reply when it is cancelled.
  reply.gate_before = 1;
  model_.enqueue(reply);
  auto ctx = context();
  Status st;
  std::thread run([&] { st = run_agentic_loop(ctx, sender()); });
  ASSERT_TRUE(wait_event("token").has_value());
  cancel_.cancel();
  // The gate is still closed here, so the stream cannot have ended by itself: the disconnect comes
  // from the cancellation. The limit of five seconds turns a hang into a failure.
  EXPECT_TRUE(FakeUpstream::wait_for([&] { return model_.disconnects() == 1; }, std::chrono::seconds(5)));
  run.join();
  EXPECT_EQ(st.message(), "Task cancelled");
  // The piece already shown to the user as a token is not kept as an answer.
  EXPECT_TRUE(stored().empty());
  gate->open();
}

TEST_F(AgentLoopTest, CancellationWhileWaitingForApprovalEndsTheRun) {
  model_.enqueue(tool_reply({{"call_0", "write_note", "{}"}}));
  auto ctx = context();
  Status st;
  std::thread run([&] { st = run_agentic_loop(ctx, sender()); });
  ASSERT_TRUE(wait_event("requires_confirmation").has_value());
  cancel_.cancel();
  run.join();
  EXPECT_EQ(st.message(), "Task cancelled");
  EXPECT_EQ(writes_, 0);
  // Ending the run removes the waiting entry, so a late approval is refused and cannot start the
  // tool.
  EXPECT_EQ(replies_->resolve_approval(std::string("t1"), "call_0", {true}).message(),
            "The agent is no longer waiting for this approval.");
  // Not even the assistant message holding the unanswered call is stored, so the history has no
  // tool call without a result.
  EXPECT_TRUE(stored().empty());
}

TEST_F(AgentLoopTest, RoundLimitFinalisesWithoutToolsThenPauses) {
  AgentRunConfig cfg;
  // The first reply uses up the single round. The second asks for a tool again although none was
  // offered, so the loop pauses instead of running it.
  cfg.max_tool_call_rounds = 1;
  model_.enqueue(tool_reply({{"call_0", "read_note", "{}"}}));
  model_.enqueue(tool_reply({{"call_1", "read_note", "{}"}}));
  auto ctx = context(cfg);
  ASSERT_TRUE(run_agentic_loop(ctx, sender()).ok());
  ASSERT_EQ(model_.request_count(), 2u);
  json second = model_.requests()[1].body_json();
  // Accepts both ways of offering nothing: no tools member, or an empty one.
  EXPECT_FALSE(second.contains("tools") && !second["tools"].empty());
  EXPECT_EQ(second["messages"].back()["content"].get<std::string>().rfind("Tool exploration is complete", 0), 0u);
  auto t = types();
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(t.end() - 3, t.end()),
            (std::vector<std::string>{"trace", "requires_continuation", "done"}));
  // The trace before the last two events marks the run as paused, not completed or failed, in line
  // with the request for continuation after it.
  EXPECT_EQ(events()[events().size() - 3]["status"], "paused");
}

TEST_F(AgentLoopTest, StepLimitAndInvalidArgumentsRunNothing) {
  AgentRunConfig cfg;
  cfg.max_steps = 1;
  // The write is valid and comes first, while the arguments of the second call are cut-off JSON.
  // One bad call holds back the whole turn, including the write.
  model_.enqueue(tool_reply({{"call_0", "write_note", "{}"}, {"call_1", "read_note", R"({"a":)"}}));
  model_.enqueue(text_reply({"final"}));
  auto ctx = context(cfg);
  // This run has no second thread to answer, so it also relies on no approval being asked for the
  // write.
  ASSERT_TRUE(run_agentic_loop(ctx, sender()).ok());
  EXPECT_EQ(writes_, 0);
  bool blocked = false;
  for (const json& e : events()) {
    if (e["type"] == "trace" && e["status"] == "error") {
      // Each error trace overwrites the flag, so the last one decides, and it has to name the tool
      // whose arguments were bad.
      blocked = e["label"].get<std::string>().find("read_note: ") != std::string::npos;
    }
  }
  EXPECT_TRUE(blocked);
  // The step was used, so the next turn finalises without tools.
  json second = model_.requests()[1].body_json();
  EXPECT_FALSE(second.contains("tools") && !second["tools"].empty());
  EXPECT_EQ(events().back()["status"], "completed");
}

TEST_F(AgentLoopTest, BadModelRepliesEndWithTheirError) {
  struct Case {
    std::string name;
    std::vector<FakeUpstream::Reply> replies;
    std::string error_prefix;
  };
  // The second case needs two replies because one empty answer is not yet an error: the loop asks
  // again and gives up after the next empty one.
  std::vector<Case> cases = {
      {"garbage stream", {FakeUpstream::Reply::sse({"data: {oops\n\n"})}, "Network error: failed to deserialize api response"},
      {"empty twice",
       {FakeUpstream::Reply::sse({"data: [DONE]\n\n"}), FakeUpstream::Reply::sse({"data: [DONE]\n\n"})},
       "Model returned an empty response."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    for (const auto& r : c.replies) model_.enqueue(r);
    auto ctx = context();
    // A failing model is reported through an event while the loop itself returns ok. Cancellation
    // differs: there the returned status carries the message.
    ASSERT_TRUE(run_agentic_loop(ctx, sender()).ok());
    auto ev = events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.back()["type"], "error");
    EXPECT_EQ(ev.back()["message"].get<std::string>().rfind(c.error_prefix, 0), 0u) << ev.back().dump();
    EXPECT_EQ(ev[ev.size() - 2]["status"], "error");
  }
}

// A reply past the size limit is cut by the client: the turn fails with
// that error and nothing of the cut answer is stored, whichever endpoint.
TEST_F(AgentLoopTest, AReplyCutAtTheSizeLimitFailsAndStoresNothing) {
  auto settings = providers::testing::test_settings();
  // Six pieces of 1000 bytes make 6000 bytes of text, over the limit of 4096 even before the
  // framing is counted, while the first piece fits and is read as normal.
  settings->http.max_reply_bytes = 4096;
  const std::string piece(1000, 'a');
  std::vector<std::string> gemini;
  for (int i = 0; i < 6; ++i) gemini.push_back(data({{"candidates", {{{"content", {{"parts", {{{"text", piece}}}}}}}}}}));
  struct Case {
    std::string name;
    std::shared_ptr<providers::ChatProvider> provider;
    FakeUpstream::Reply reply;
  } cases[] = {
      {"openai", providers::new_openai_provider(model_.url("/v1"), "k", settings),
       text_reply({piece, piece, piece, piece, piece, piece})},
      {"gemini", providers::new_gemini_provider(model_.url("/v1beta"), "k", settings),
       FakeUpstream::Reply::sse(gemini)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    model_.enqueue(c.reply);
    auto ctx = context();
    // context() builds a provider with the default settings, so it is replaced here by the one
    // that has the small limit.
    ctx.provider = c.provider;
    ASSERT_TRUE(run_agentic_loop(ctx, sender()).ok());
    auto ev = events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.back()["type"], "error");
    EXPECT_NE(ev.back()["message"].get<std::string>().find("reply is larger than 4096 bytes"), std::string::npos)
        << ev.back().dump();
    // A done event would present the shortened text as a complete answer, so none may appear
    // anywhere in the run.
    for (const json& e : ev) EXPECT_NE(e["type"], "done");
    EXPECT_TRUE(stored().empty());
  }
}

TEST_F(AgentLoopTest, ToolLevelFailuresBecomeResults) {
  for (ToolEntry& e : action_automation_tools()) {
    // Takes just one automation tool out of the list, which is enough to see how the repair text
    // of such a tool is passed on.
    if (e.definition.name == "explain_automation_rule") ASSERT_TRUE(table_.add(std::move(e)).ok());
  }
  struct Case {
    std::string name, tool, args, want_prefix;
    bool ran;  // reached the executor, so a closing trace reports the failure
  };
  std::vector<Case> cases = {
      {"not offered", "missing_tool", "{}", "Tool 'missing_tool' was not active in this request.", false},
      {"ask_user without fields", "ask_user", R"({"prompt":"x"})",
       "Tool execution failed: ask_user requires at least one field", true},
      {"ask_user bad json field", "ask_user", R"({"prompt":"x","fields":[{"id":1}]})", "Tool execution failed: ", true},
      // An automation tool's repair text is its error, not a result.
      {"automation tool without its input", "explain_automation_rule", "{}",
       R"(Tool execution failed: {"error":"missing field `input` at line 1 column 2","ok":false,)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    model_.enqueue(tool_reply({{"call_0", c.tool, c.args}}));
    model_.enqueue(text_reply({"ok"}));
    size_t before = model_.request_count();
    auto ctx = context();
    ASSERT_TRUE(run_agentic_loop(ctx, sender()).ok());
    json second = request_messages(before + 1);
    EXPECT_EQ(second[second.size() - 2]["content"].get<std::string>().rfind(c.want_prefix, 0), 0u)
        << second[second.size() - 2].dump();
    size_t failed_traces = 0;
    for (const json& e : events()) {
      // The type is tested first because not every event has a status or a label, and reading a
      // missing key of a const json value is undefined. The condition counts as 0 or 1.
      failed_traces += e["type"] == "trace" && e["status"] == "error" && e["label"] == "工具 " + c.tool + " 执行失败";
    }
    // A call to a tool that was not offered is turned away before the executor, so it leaves no
    // failure trace, although the model still gets an answer.
    EXPECT_EQ(failed_traces, c.ran ? 1u : 0u);
  }
}

// A run given the router offers it alone, then the routed tools from the
// request after the routing call on.
TEST_F(AgentLoopTest, RoutingChoosesTheToolsOfferedFromTheNextRequest) {
  ToolEntry blocks{new_tool_definition("get_blocks", "Blocks.", {{"type", "object"}}, false),
                   text_body([](const ToolCallEnv&) -> Result<std::string> { return std::string("blocks"); })};
  ASSERT_TRUE(table_.add(std::move(blocks)).ok());
  // The router is built from the table as it stands, so get_blocks has to be added before it.
  ASSERT_TRUE(table_.add(std::move(routing_tools(table_).front())).ok());
  const std::string route = R"({"groupIds":["context_search"],"reason":"read the note"})";
  // get_blocks is called in the same turn that routes to it. The set of tools is fixed for each
  // request, so this call is refused and only the one in the next turn runs.
  model_.enqueue(tool_reply({{"r1", "route_tool_groups", route}, {"g1", "get_blocks", "{}"}}));
  model_.enqueue(tool_reply({{"g2", "get_blocks", "{}"},
                             {"r2", "route_tool_groups", R"({"groupIds":["nope"],"reason":"x"})"},
                             {"w1", "write_note", "{}"}}));
  model_.enqueue(text_reply({"done"}));
  auto ctx = context();
  ASSERT_TRUE(run_agentic_loop(ctx, sender()).ok());
  ASSERT_EQ(model_.request_count(), 3u);

  auto offered = [&](size_t n) {
    std::vector<std::string> names;
    json body = model_.requests()[n].body_json();
    for (const json& t : body["tools"]) names.push_back(t["function"]["name"]);
    return names;
  };
  EXPECT_EQ(offered(0), std::vector<std::string>{"route_tool_groups"});
  EXPECT_EQ(offered(1), (std::vector<std::string>{"route_tool_groups", "get_blocks"}));
  EXPECT_EQ(offered(2), offered(1));  // a failed routing call changes nothing
  EXPECT_EQ(request_messages(0)[0]["content"].get<std::string>().rfind("# Two-stage Tavrin tool routing\n", 0), 0u);

  // The tool messages answering each call, by call id.
  std::map<std::string, std::string> results;
  for (const json& m : request_messages(2)) {
    if (m["role"] == "tool") results[m["tool_call_id"]] = m["content"];
  }
  json ok = json::parse(results["r1"]);
  EXPECT_EQ(ok["ok"], true);
  // Routing only decides which tools are offered. It approves nothing, so a routed write would
  // still need consent.
  EXPECT_EQ(ok["permissionGranted"], false);
  EXPECT_EQ(ok["routing"]["activeTools"], json({"get_blocks"}));
  // The group lists fourteen more tools that this small table does not hold. They are reported and
  // do not make the routing fail.
  EXPECT_EQ(ok["routing"]["unavailableTools"].size(), 14u);
  EXPECT_EQ(results["g1"].rfind("Tool 'get_blocks' was not active in this request.", 0), 0u);
  EXPECT_EQ(results["g2"], "blocks");
  json failed = json::parse(results["r2"]);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "Unknown tool group: nope");
  EXPECT_EQ(failed["retryable"], true);
  // write_note is in the table but not in the routed group, so it is refused like an unknown tool
  // and no approval is asked.
  EXPECT_EQ(results["w1"].rfind("Tool 'write_note' was not active", 0), 0u);
  EXPECT_EQ(writes_, 0);

  std::optional<json> routed = wait_event("tool_routing");
  ASSERT_TRUE(routed.has_value());
  // wait_event returns the latest match, so finding r1 here also shows that the failed call r2
  // sent no routing event.
  EXPECT_EQ((*routed)["id"], "r1");
  EXPECT_EQ((*routed)["active_groups"], json({"context_search"}));
  EXPECT_EQ((*routed)["reason"], "read the note");
}

// A run given the table's catalogue in place asks the model exactly what a
// run given a copy of it asks, routed or not.
TEST_F(AgentLoopTest, TableCatalogueInPlaceSendsTheSameRequests) {
  ToolEntry blocks{new_tool_definition("get_blocks", "Blocks.", {{"type", "object"}}, false),
                   text_body([](const ToolCallEnv&) -> Result<std::string> { return std::string("blocks"); })};
  ASSERT_TRUE(table_.add(std::move(blocks)).ok());
  // The plain case has to come first: the router stays in the table once added, and a catalogue
  // that holds it starts a routed run.
  for (bool routed : {false, true}) {
    SCOPED_TRACE(routed ? "routed" : "plain");
    if (routed) ASSERT_TRUE(table_.add(std::move(routing_tools(table_).front())).ok());
    std::vector<std::string> bodies[2];
    for (bool in_place : {false, true}) {
      size_t before = model_.request_count();
      if (routed) {
        model_.enqueue(tool_reply({{"r1", "route_tool_groups", R"({"groupIds":["context_search"],"reason":"x"})"}}));
      }
      model_.enqueue(tool_reply({{"g1", "get_blocks", "{}"}}));
      model_.enqueue(text_reply({"done"}));
      auto ctx = context();
      if (in_place) {
        // The list is emptied so that the offered tools can come only from the table.
        ctx.tools.clear();
        ctx.offer_table_catalog = true;
      }
      ASSERT_TRUE(run_agentic_loop(ctx, sender()).ok());
      // Whole request bodies are compared as raw text, so the order of tools and of object members
      // has to agree as well.
      for (size_t i = before; i < model_.request_count(); ++i) bodies[in_place].push_back(model_.requests()[i].body);
    }
    EXPECT_EQ(bodies[1], bodies[0]);
    // A routed run makes one request more: the routing turn, then the tool call and the answer.
    EXPECT_EQ(bodies[0].size(), routed ? 3u : 2u);
  }
}

// Routing-only rounds use no step; the seventh routing call fails with the
// limit and the next turn is the finalising one.
TEST_F(AgentLoopTest, RoutingCallsBeyondTheLimitFinalise) {
  ASSERT_TRUE(table_.add(std::move(routing_tools(table_).front())).ok());
  AgentRunConfig cfg;
  // Six routing rounds pass under a limit of two steps, which could not happen if each of them
  // used a step.
  cfg.max_steps = 2;
  for (int i = 0; i < 7; ++i) {
    model_.enqueue(tool_reply({{"r" + std::to_string(i), "route_tool_groups",
                                R"({"groupIds":["clarification_dialogue"],"reason":"ask"})"}}));
  }
  model_.enqueue(text_reply({"final"}));
  auto ctx = context(cfg);
  ASSERT_TRUE(run_agentic_loop(ctx, sender()).ok());
  // Seven requests are answered with a routing call and the eighth with the final text. The
  // seventh call, r6, is the first one over the limit of six.
  ASSERT_EQ(model_.request_count(), 8u);
  json last = model_.requests()[7].body_json();
  EXPECT_FALSE(last.contains("tools") && !last["tools"].empty());
  json seventh = last["messages"][last["messages"].size() - 3];  // the limit answer, the nudge, finalising
  EXPECT_EQ(json::parse(seventh["content"].get<std::string>())["error"],
            "Routing round limit (6) reached. Use the currently active tools or answer with the available evidence.");
  EXPECT_EQ(events().back()["status"], "completed");
  EXPECT_EQ(events().back()["step"], 0);
}

TEST(ToolExecutorTest, GateAndUnknownNames) {
  ToolTable table;
  ASSERT_TRUE(table.add({new_tool_definition("write_note", "w", json::object(), true),
                         text_body([](const ToolCallEnv&) -> Result<std::string> { return std::string("ran"); })})
                  .ok());
  // A second tool under a name already taken is refused, so the first entry stays the one that
  // runs.
  EXPECT_FALSE(table.add({new_tool_definition("write_note", "w", json::object(), true), nullptr}).ok());
  TaskConnection conn;
  struct Case {
    std::string name;
    bool writes;
    std::string want;
  };
  // Names match exactly: a capital letter or a trailing blank makes another name. The last case
  // has writes switched off and still reports an unknown tool, so the name is looked up before the
  // write permission.
  std::vector<Case> cases = {{"write_note", true, "ran"},
                             {"write_note", false, "write_note mutates data; rerun with explicit write approval"},
                             {"Write_note", true, "Unknown tool: Write_note"},
                             {"write_note ", false, "Unknown tool: write_note "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolContext ctx;
    ctx.writes_allowed = c.writes;
    ToolResult r = execute_tool(table, c.name, "{}", conn, ctx);
    EXPECT_EQ(r.text, c.want);
    EXPECT_EQ(r.failed, c.want != "ran");
  }
  ToolContext none;
  // The question tool has to reach a user. A plain context has no event sender, so the call fails
  // at once instead of waiting for an answer.
  auto ask = execute_tool(agent_tool_table(), "ask_user", "{}", conn, none);
  EXPECT_TRUE(ask.failed);
  EXPECT_EQ(ask.text, "ask_user requires an AgentEvent sender");
}

TEST(RunStateTest, CitationsAndExpansions) {
  AgentRunState s = new_agent_run_state("b0", std::nullopt);
  // Citation numbers start at 1 and follow the order of registration. b1 comes up again with other
  // text and keeps number 1, so a number already shown to the user goes on meaning the same block.
  EXPECT_EQ(register_citation_source(s, {"b1", {}, {}, "x", 0}), 1u);
  EXPECT_EQ(register_citation_source(s, {"b2", {}, {}, "y", 0}), 2u);
  EXPECT_EQ(register_citation_source(s, {"b1", {}, {}, "changed", 0}), 1u);
  EXPECT_EQ(s.citation_sources.size(), 2u);
  record_expanded_block(s, "b", 2, "c1");
  EXPECT_TRUE(was_block_expanded(s, "b", 2));
  // The block id alone is not enough for a match: the entry was recorded with 2, so asking with 3
  // finds nothing.
  EXPECT_FALSE(was_block_expanded(s, "b", 3));
  // "[1]" is valid JSON, so this exercises the check on the kind of value and not the parser.
  EXPECT_EQ(describe_tool_argument_problem({"c", "t", "[1]", {}}).value_or(""), "t: arguments must be a JSON object");
}

}  // namespace
}  // namespace tavrin::agent

// The journaled road from the agent's side: a scripted model on 127.0.0.1
// calls workspace tools, the user approves, and the loop runs them through
// the agent's tool table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agent/journal/journal_fixture.h"
#include "agent/journal/revert.h"
#include "agent/loop/agent_loop.h"
#include "providers/openai.h"
#include "providers/provider_fixture.h"
#include "support/fake_upstream.h"

namespace tavrin::agent_test {
namespace {

using tavrin::testing::FakeUpstream;

std::string sse_data(const json& j) { return "data: " + j.dump() + "\n\n"; }

FakeUpstream::Reply text_reply(const std::string& text) {
  return FakeUpstream::Reply::sse({sse_data({{"choices", {{{"delta", {{"content", text}}}}}}}),
                                   sse_data({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}),
                                   "data: [DONE]\n\n"});
}

FakeUpstream::Reply call_reply(const std::string& name, const std::string& args) {
  json tc = {{"index", 0}, {"id", "call_0"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
  return FakeUpstream::Reply::sse({sse_data({{"choices", {{{"delta", {{"tool_calls", {tc}}}}}}}}),
                                   sse_data({{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}),
                                   "data: [DONE]\n\n"});
}

class JournalLoopTest : public JournalTest {
 protected:
  // One run in which the model calls `tool` once and the user answers
  // with `decision`; the call's result text as the model saw it.
  std::string run_call(const std::string& tool, const std::string& args, agent::ApprovalDecision decision) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.clear();
    }
    model_.enqueue(call_reply(tool, args));
    model_.enqueue(text_reply("ok"));
    const size_t before = model_.request_count();
    agent::AgentRunContext ctx;
    ctx.messages = {{chat::Role::kSystem, "sys", {}, {}}, {chat::Role::kUser, "hi", {}, {}}};
    // Only the tools the script calls, so the request stays small.
    for (auto& t : agent::build_tool_catalog(agent::agent_tool_table())) {
      if (t.name == "create_page" || t.name == "undo_agent_mutation") ctx.tools.push_back(std::move(t));
    }
    ctx.model = "gpt-4o-mini";
    ctx.provider = providers::new_openai_provider(model_.url("/v1"), "k", providers::testing::test_settings());
    ctx.db = shared_;
    ctx.replies = agent::ReplyChannel{replies_, "t1", cancel_};
    Status st;
    std::thread run([&] {
      st = agent::run_agentic_loop(ctx, [this](const agent::AgentEvent& e) {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(agent::serialize_agent_event(e));
        return true;
      });
    });
    bool asked = FakeUpstream::wait_for([&] {
      std::lock_guard<std::mutex> lock(mu_);
      for (const json& e : seen_) {
        if (e["type"] == "requires_confirmation") return true;
      }
      return false;
    });
    EXPECT_TRUE(asked);
    EXPECT_TRUE(replies_->resolve_approval(std::string("t1"), "call_0", std::move(decision)).ok());
    run.join();
    EXPECT_TRUE(st.ok()) << st.message();
    json second = model_.requests().at(before + 1).body_json()["messages"];
    for (const json& m : second) {
      if (m["role"] == "tool") return m["content"];
    }
    return "";
  }

  void SetUp() override {
    JournalTest::SetUp();
    shared_->db = std::move(conn_.db);
  }

  FakeUpstream model_;
  std::shared_ptr<agent::TaskConnection> shared_ = std::make_shared<agent::TaskConnection>();
  std::shared_ptr<agent::PendingReplies> replies_ = std::make_shared<agent::PendingReplies>();
  agent::CancelToken cancel_;
  std::mutex mu_;
  std::vector<json> seen_;
};

TEST_F(JournalLoopTest, ApprovedCallIsJournalledListedAndUndone) {
  json created = json::parse(run_call("create_page", R"({"title":"From AI"})", {true}));
  ASSERT_TRUE(created.contains("receipt")) << created.dump();
  EXPECT_EQ(created["receipt"]["status"], "committed");
  const std::string id = created["receipt"]["mutationId"];
  const std::string page_id = created["result"]["id"];
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id = '" + page_id + "'"), 1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto mutated = std::find_if(seen_.begin(), seen_.end(), [](const json& e) { return e["type"] == "workspace_mutated"; });
    ASSERT_NE(mutated, seen_.end());
    EXPECT_EQ((*mutated)["entities"]["tool"], "create_page");
  }
  auto listed = agent::list_agent_mutations(*shared_->db, json::object());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], id);

  json undone = json::parse(run_call("undo_agent_mutation", json{{"mutationId", id}}.dump(), {true}));
  EXPECT_EQ(undone["result"]["undoneMutationId"], id) << undone.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id = '" + page_id + "'"), 0);
}

TEST_F(JournalLoopTest, StaleOrUncheckableFingerprintRunsNothing) {
  agent::ApprovalDecision stale{true};
  stale.preview_fingerprint = std::string(64, '0');
  const std::string result = run_call("create_page", R"({"title":"Never"})", stale);
  // Without a preview builder for the tool the fingerprint cannot be
  // computed; with one it differs from the stale value. Either way the
  // approval is cancelled.
  const bool refused = result.rfind("The target changed after the diff was shown.", 0) == 0 ||
                       result.rfind("Unable to revalidate the approved diff: ", 0) == 0;
  EXPECT_TRUE(refused) << result;
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_mutations"), 0);
}

}  // namespace
}  // namespace tavrin::agent_test

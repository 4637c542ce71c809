// The journaled road from the agent's side: a scripted model on 127.0.0.1
// calls workspace tools, the user approves, and the loop runs them through
// the agent's tool table.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "agent/journal/journal_fixture.h"
#include "agent/journal/mutation_preview.h"
#include "agent/journal/revert.h"
#include "agent/loop/agent_loop.h"
#include "providers/openai.h"
#include "providers/provider_fixture.h"
#include "services/conversations/conversations.h"
#include "services/conversations/history.h"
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

// One model turn calling each (name, arguments) in order, as call_0, call_1, ...
FakeUpstream::Reply calls_reply(const std::vector<std::pair<std::string, std::string>>& calls) {
  std::vector<std::string> sse;
  for (size_t i = 0; i < calls.size(); ++i) {
    json tc = {{"index", i},
               {"id", "call_" + std::to_string(i)},
               {"type", "function"},
               {"function", {{"name", calls[i].first}, {"arguments", calls[i].second}}}};
    sse.push_back(sse_data({{"choices", {{{"delta", {{"tool_calls", {tc}}}}}}}}));
  }
  sse.push_back(sse_data({{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}));
  sse.push_back("data: [DONE]\n\n");
  return FakeUpstream::Reply::sse(std::move(sse));
}

FakeUpstream::Reply call_reply(const std::string& name, const std::string& args) { return calls_reply({{name, args}}); }

class JournalLoopTest : public JournalTest {
 protected:
  // Runs the loop over the replies already queued, offering only `tools`
  // (so the requests stay small) and answering every approval it asks for
  // with `decide`; with a conversation the rounds are stored there.
  Status run_approving(const std::vector<std::string>& tools,
                       const std::function<agent::ApprovalDecision(const json& ask)>& decide,
                       const std::optional<std::string>& conversation = std::nullopt) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.clear();
    }
    agent::AgentRunContext ctx;
    ctx.messages = {{chat::Role::kSystem, "sys", {}, {}}, {chat::Role::kUser, "hi", {}, {}}};
    for (auto& t : agent::build_tool_catalog(agent::agent_tool_table())) {
      if (std::find(tools.begin(), tools.end(), t.name) != tools.end()) ctx.tools.push_back(std::move(t));
    }
    ctx.model = "gpt-4o-mini";
    ctx.conversation_id = conversation;
    ctx.provider = providers::new_openai_provider(model_.url("/v1"), "k", providers::testing::test_settings());
    ctx.db = shared_;
    ctx.replies = agent::ReplyChannel{replies_, "t1", cancel_};
    Status st;
    std::atomic<bool> finished{false};
    std::thread run([&] {
      st = agent::run_agentic_loop(ctx, [this](const agent::AgentEvent& e) {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(agent::serialize_agent_event(e));
        return true;
      });
      finished = true;
    });
    std::set<std::string> answered;
    for (;;) {
      std::optional<json> ask;
      bool woke = FakeUpstream::wait_for([&] {
        std::lock_guard<std::mutex> lock(mu_);
        for (const json& e : seen_) {
          if (e["type"] == "requires_confirmation" && !answered.count(e["id"].get<std::string>())) {
            ask = e;
            return true;
          }
        }
        return finished.load();
      });
      if (!woke || !ask) break;
      answered.insert((*ask)["id"].get<std::string>());
      EXPECT_TRUE(replies_->resolve_approval(std::string("t1"), (*ask)["id"].get<std::string>(), decide(*ask)).ok());
    }
    run.join();
    return st;
  }

  // One run in which the model calls `tool` once and the user answers
  // with `decision`; the call's result text as the model saw it.
  std::string run_call(const std::string& tool, const std::string& args, agent::ApprovalDecision decision,
                       std::vector<std::string> tools = {"create_page", "undo_agent_mutation"}) {
    model_.enqueue(call_reply(tool, args));
    model_.enqueue(text_reply("ok"));
    const size_t before = model_.request_count();
    Status st = run_approving(tools, [&](const json&) { return decision; });
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_TRUE(asked("call_0"));
    json second = model_.requests().at(before + 1).body_json()["messages"];
    for (const json& m : second) {
      if (m["role"] == "tool") return m["content"];
    }
    return "";
  }

  bool asked(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const json& e : seen_) {
      if (e["type"] == "requires_confirmation" && e["id"] == id) return true;
    }
    return false;
  }

  std::optional<json> first_event(const std::string& type) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const json& e : seen_) {
      if (e["type"] == type) return e;
    }
    return std::nullopt;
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

// The model's view of a round: the messages of request `n`, and among them
// the tool results by call id.
std::map<std::string, std::string> tool_results(const json& messages) {
  std::map<std::string, std::string> out;
  for (const json& m : messages) {
    if (m["role"] == "tool") out[m["tool_call_id"]] = m["content"];
  }
  return out;
}

// A proposal the model sends in another shape is shown for approval,
// applied, journalled and stored in its canonical form.
TEST_F(JournalLoopTest, ProposedEditsAreShownAndKeptCanonical) {
  const std::string page_id = page("Notes");
  const std::string block_id = block(page_id, std::nullopt, "old text", 1.0);
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    ASSERT_TRUE(conversations::create_conversation(*shared_->db, "c1", std::nullopt, std::nullopt).ok());
  }
  const std::string sent = R"({"actions":[{"tool":"edit_block","args":{"blockId":")" + block_id +
                           R"(","content":"new text"}}]})";
  const std::string canonical = R"({"actions":[{"blockId":")" + block_id +
                                R"(","newContent":"new text","originalContent":"old text","type":"replace"}]})";
  model_.enqueue(call_reply("propose_edits", sent));
  model_.enqueue(text_reply("ok"));
  const size_t before = model_.request_count();
  ASSERT_TRUE(run_approving({"propose_edits"}, [](const json&) { return agent::ApprovalDecision{true}; }, "c1").ok());

  auto ask = first_event("requires_confirmation");
  ASSERT_TRUE(ask.has_value());
  EXPECT_EQ((*ask)["arguments"], canonical);
  EXPECT_EQ((*first_event("tool_start"))["args"], canonical);
  EXPECT_EQ(text("SELECT content FROM blocks WHERE id = '" + block_id + "'"), "new text");
  EXPECT_EQ(text("SELECT arguments_json FROM agent_mutations WHERE tool_name = 'propose_edits'"), canonical);
  json second = model_.requests().at(before + 1).body_json()["messages"];
  EXPECT_EQ(second[2]["tool_calls"][0]["function"]["arguments"], canonical) << second.dump();
  std::lock_guard<std::mutex> lock(shared_->mu);
  auto stored = conversations::load_conversation_messages(*shared_->db, "c1");
  ASSERT_TRUE(stored.ok());
  ASSERT_GE(stored->size(), 2u);
  ASSERT_TRUE((*stored)[0].tool_calls.has_value());
  EXPECT_EQ((*stored)[0].tool_calls->at(0).arguments, canonical);
}

// The preview taken inside the applying transaction differs from the diff
// the user approved: the call answers the fixed refusal alone and writes
// nothing, for a workspace tool and for proposed edits alike.
Result<json> preview_changed_since_approval(db::Database& db, std::string_view tool, std::string_view args) {
  auto preview = agent::preview_tool_mutation(db, tool, args);
  if (preview.ok()) (*preview)["fingerprint"] = "changed since the approval";
  return preview;
}

TEST_F(JournalLoopTest, ADiffChangedBeforeItsTransactionIsRefusedUnchanged) {
  const std::string page_id = page("Notes");
  const std::string block_id = block(page_id, std::nullopt, "kept", 1.0);
  const struct {
    const char* tool;
    std::string args;
  } cases[] = {
      {"create_page", R"({"title":"Never"})"},
      {"propose_edits", R"({"actions":[{"blockId":")" + block_id +
                            R"(","newContent":"changed","originalContent":"kept","type":"replace"}]})"},
  };
  agent::set_journal_preview_for_testing(preview_changed_since_approval);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    agent::ApprovalDecision approved{true};
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      auto fingerprint = agent::compute_mutation_fingerprint(*shared_->db, c.tool, c.args);
      ASSERT_TRUE(fingerprint.ok()) << fingerprint.status().message();
      approved.preview_fingerprint = *fingerprint;
    }
    EXPECT_EQ(run_call(c.tool, c.args, approved, {"create_page", "propose_edits"}), agent::kApprovedDiffStale);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), 1);
  EXPECT_EQ(text("SELECT content FROM blocks WHERE id = '" + block_id + "'"), "kept");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_mutations"), 0);
}

// What a process killed right after a journaled change committed leaves
// behind: a copy of the database file taken at that moment.
std::string g_killed_copy;
int g_commits = 0;
void copy_at_first_commit(db::Database& db) {
  if (g_commits++ == 0) ASSERT_TRUE(db.exec("VACUUM INTO '" + g_killed_copy + "'").ok());
}

// The assistant message holding an applied call and the tool message
// holding its result commit with the change and its journal row, so a
// kill right after the commit keeps them and the next chat turn shows them
// to the model; a run that goes on stores every round as before.
TEST_F(JournalLoopTest, AnAppliedChangeKeepsItsPlaceInTheConversation) {
  const std::string page_id = page("Notes");
  const std::string block_id = block(page_id, std::nullopt, "draft", 1.0);
  std::string undone_id;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    ASSERT_TRUE(conversations::create_conversation(*shared_->db, "c1", std::nullopt, std::nullopt).ok());
    ASSERT_TRUE(conversations::append_conversation_message(*shared_->db, "c1", "hi").ok());
  }
  {
    auto made = agent::execute_journaled_workspace_tool("create_page", R"({"title":"Made earlier"})", *shared_,
                                                         limits_, nullptr);
    ASSERT_TRUE(made && !made->failed);
    undone_id = json::parse(made->text)["receipt"]["mutationId"];
  }
  using Calls = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    Calls calls;
  } cases[] = {
      {"two pages, killed after the first", {{"create_page", R"({"title":"A"})"}, {"create_page", R"({"title":"B"})"}}},
      {"proposed edits", {{"propose_edits", R"({"actions":[{"type":"replace","blockId":")" + block_id +
                                                R"(","newContent":"final"}]})"}}},
      {"a batch", {{"batch_mutate", R"({"operations":[{"tool":"create_page","args":{"title":"C"}}]})"}}},
      {"an undo", {{"undo_agent_mutation", R"({"mutationId":")" + undone_id + R"("})"}}},
  };
  const std::string killed = tdb_.handle().db_path().string() + ".killed";
  g_killed_copy = killed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(killed);
    g_commits = 0;
    size_t rows_before = 0;
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      rows_before = conversations::load_conversation_messages(*shared_->db, "c1")->size();
    }
    model_.enqueue(calls_reply(c.calls));
    model_.enqueue(text_reply("ok"));
    const size_t before = model_.request_count();
    agent::set_after_mutation_commit_for_testing(copy_at_first_commit);
    Status st = run_approving({"create_page", "propose_edits", "batch_mutate", "undo_agent_mutation"},
                              [](const json&) { return agent::ApprovalDecision{true}; }, "c1");
    agent::set_after_mutation_commit_for_testing(nullptr);
    ASSERT_TRUE(st.ok()) << st.message();
    json second = model_.requests().at(before + 1).body_json()["messages"];
    std::map<std::string, std::string> seen = tool_results(second);
    ASSERT_EQ(seen.size(), c.calls.size());

    // The copy: the round up to the applied call, its answer as the model read it.
    auto opened = db::Database::open(killed);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    db::Database& copy = **opened;
    auto kept = conversations::load_conversation_messages(copy, "c1");
    ASSERT_TRUE(kept.ok());
    ASSERT_EQ(kept->size(), rows_before + 2);
    const chat::ChatMessage& call_row = (*kept)[rows_before];
    const chat::ChatMessage& result_row = (*kept)[rows_before + 1];
    EXPECT_EQ(call_row.role, chat::Role::kAssistant);
    ASSERT_TRUE(call_row.tool_calls.has_value());
    ASSERT_EQ(call_row.tool_calls->size(), 1u);
    EXPECT_EQ(call_row.tool_calls->at(0).id, "call_0");
    EXPECT_EQ(result_row.role, chat::Role::kTool);
    EXPECT_EQ(result_row.tool_call_id, std::optional<std::string>("call_0"));
    EXPECT_EQ(result_row.content, seen["call_0"]);
    EXPECT_EQ(json::parse(result_row.content)["receipt"]["status"], "committed");
    // The next chat turn keeps the round and gives it to the model.
    auto discarded = conversations::discard_unfinished_tool_round(copy, "c1");
    ASSERT_TRUE(discarded.ok());
    EXPECT_FALSE(*discarded);
    auto history = conversations::load_agent_history(copy, "c1", 30);
    ASSERT_TRUE(history.ok());
    EXPECT_EQ(history->back().content, seen["call_0"]);

    // The run that went on: the whole round once, then the answer.
    std::lock_guard<std::mutex> lock(shared_->mu);
    auto stored = conversations::load_conversation_messages(*shared_->db, "c1");
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ(stored->size(), rows_before + 2 + c.calls.size());
    const chat::ChatMessage& assistant = (*stored)[rows_before];
    ASSERT_TRUE(assistant.tool_calls.has_value());
    ASSERT_EQ(assistant.tool_calls->size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const std::string id = "call_" + std::to_string(i);
      EXPECT_EQ(assistant.tool_calls->at(i).id, id);
      EXPECT_EQ((*stored)[rows_before + 1 + i].tool_call_id, std::optional<std::string>(id));
      EXPECT_EQ((*stored)[rows_before + 1 + i].content, seen[id]);
    }
    EXPECT_EQ(stored->back().content, "ok");
  }
  std::filesystem::remove(killed);
}

}  // namespace
}  // namespace tavrin::agent_test

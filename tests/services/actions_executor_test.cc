// The executor over a small table of stand-in arms: the invocation log
// (running, ok, error, request ids), dry runs, failures that keep nothing
// but their log row, the automation follow-up and its depth, batches with
// failing children, chain hook runs executed through the installed
// executor, and the helpers the arms share.
#include "services/actions/executor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/automation/events.h"
#include "db/blocks/blocks.h"
#include "db/chains/hooks.h"
#include "db/chains/lifecycle.h"
#include "db/chains/nodes.h"
#include "db/pages/pages.h"
#include "db/statement_records.h"
#include "db/transaction.h"
#include "services/actions/actions.h"
#include "services/actions/actions_json.h"
#include "services/actions/body_helpers.h"
#include "support/test_db.h"

namespace tavrin::actions {
namespace {

// Stand-in arms. pages.create really creates the page; blocks.delete
// writes a page and then fails; pages.update reports failure in its result.
Result<ActionResult> create_page_arm(DispatchContext& ctx) {
  // A missing title or a failed insert leaves the arm here with that status, so the result below
  // is built only for a page that exists.
  TAVRIN_ASSIGN_OR_RETURN(std::string title, get_required_action_string(ctx.input(), "title"));
  TAVRIN_ASSIGN_OR_RETURN(pages::Page page, pages::create_page(ctx.db, title));
  // The page ends up in both the created and the changed list, and
  // SuccessLogsOneFinishedRowAndFollowsUp counts one entry in each.
  ActionResult r = created_action_result(ctx, {{"id", page.id}}, "pages", page.id);
  // The title doubles as a switch: "warn" gives the arm a warning of its own, so
  // FollowUpByDepthAndSummary can tell it from the one added when the follow-up fails.
  if (title == "warn") r.warnings.push_back("careful");
  return r;
}
Result<ActionResult> failing_arm(DispatchContext& ctx) {
  // The write comes first so that there is something to undo. Tests then count pages titled "half
  // written" and expect 0. A failure of this insert would surface under its own text instead of
  // "Block not found".
  TAVRIN_RETURN_IF_ERROR(pages::create_page(ctx.db, "half written").status());
  return Status::invalid_argument("Block not found");
}
// The second way to fail: the status is OK but the result says ok = false. The executor is
// expected to turn that into an error whose text is the warning, "refused inside".
Result<ActionResult> not_ok_arm(DispatchContext& ctx) {
  ActionResult r = changed_action_result(ctx, nullptr, "pages", "p");
  r.ok = false;
  r.warnings.push_back("refused inside");
  return r;
}
// pages.delete is a known action id with no entry here, so it passes validation and then fails for
// want of an arm. FailuresKeepOnlyTheirErrorRow relies on that gap, so adding such an arm would
// break its last case.
constexpr ArmEntry kFakeArms[] = {
    {"pages.create", create_page_arm},
    {"blocks.delete", failing_arm},
    {"pages.update", not_ok_arm},
};

// A stand-in automation dispatcher that records what it was handed.
struct FakeAutomation {
  // Each event is kept with the depth it was dispatched at, in call order, since the depth is an
  // argument of the dispatcher and not part of the event.
  std::vector<std::pair<automation::AutomationEventInput, uint32_t>> events;
  uint64_t rules_evaluated = 0;
  std::optional<std::string> error;
};
// fake_dispatch is a plain function and can hold no state, so it reaches the current test's
// recorder through this pointer. It is set in SetUp and null again after TearDown.
FakeAutomation* g_automation = nullptr;

Result<automation::AutomationDispatchSummary> fake_dispatch(db::Database&, const automation::AutomationEventInput& e,
                                                            uint32_t depth, const std::optional<std::string>&) {
  // Recording comes before the error check, so a dispatch that is told to fail still counts as an
  // event. Tests that count afterwards have to clear the list first.
  g_automation->events.emplace_back(e, depth);
  if (g_automation->error) return Status::internal(*g_automation->error);
  automation::AutomationDispatchSummary s;
  s.event_id = "ev1";
  s.rules_evaluated = g_automation->rules_evaluated;
  return s;
}

// Only the last two columns may be NULL here. The others are read into plain strings, and a read
// that fails makes log() report a test failure.
struct LogRow {
  std::string id, action_id, actor, source, request_id, input_json, result_json, status;
  std::optional<std::string> error_message;
  std::optional<std::string> finished_at;
};

// Gives each test its own database, recorder and arm tables. The members are built before SetUp
// runs and destroyed after TearDown, so the global pointer and the installed dispatcher are valid
// for the whole test body.
class ActionExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer is set before the dispatcher is installed because fake_dispatch dereferences it
    // without a check. TearDown goes the other way round for the same reason.
    g_automation = &automation_;
    automation::install_automation_dispatcher(fake_dispatch);
    // Calls to execute_action don't show the need for this; the hook runs in HookRunTest do, as
    // they reach the executor through what is installed here.
    install_action_executor();
  }
  void TearDown() override {
    automation::install_automation_dispatcher(nullptr);
    g_automation = nullptr;
  }
  db::Database& db() { return tdb_.db(); }

  // Leaves the other fields at their defaults, which the tests rely on: actor "user", source
  // "desktop", no request id, no dry run, depth 0.
  static ActionInvocation call(std::string id, json input) {
    ActionInvocation inv;
    inv.action_id = std::move(id);
    inv.input = std::move(input);
    return inv;
  }
  int64_t count(std::string_view sql) {
    auto n = db::query_int(db(), sql);
    EXPECT_TRUE(n.ok()) << n.status().message();
    // A COUNT(*) can't be negative, so -1 stands for a failed query and can't be mistaken for a
    // real count.
    return n.ok() ? *n : -1;
  }
  int64_t pages_titled(std::string_view title) {
    auto n = db::query_int(db(), "SELECT COUNT(*) FROM pages WHERE title = ?1", title);
    return n.ok() ? *n : -1;
  }
  // Reads the log in insertion order, which lets tests address rows by index. A batch therefore
  // comes first and its children follow, because the batch's row is inserted before its body runs.
  std::vector<LogRow> log() {
    std::vector<LogRow> rows;
    db::Stmt s = db().statement(
        "SELECT id, action_id, actor, source, request_id, input_json, result_json, status, error_message, "
        "finished_at FROM action_invocations ORDER BY rowid");
    // A column that can't be read leaves the callback before push_back, so a half-filled row is
    // not added, and the expectation fails on the returned status.
    EXPECT_TRUE(s.for_each_row([&]() -> Status {
                   LogRow r;
                   TAVRIN_RETURN_IF_ERROR(s.read(0, r.id));
                   TAVRIN_RETURN_IF_ERROR(s.read(1, r.action_id));
                   TAVRIN_RETURN_IF_ERROR(s.read(2, r.actor));
                   TAVRIN_RETURN_IF_ERROR(s.read(3, r.source));
                   TAVRIN_RETURN_IF_ERROR(s.read(4, r.request_id));
                   TAVRIN_RETURN_IF_ERROR(s.read(5, r.input_json));
                   TAVRIN_RETURN_IF_ERROR(s.read(6, r.result_json));
                   TAVRIN_RETURN_IF_ERROR(s.read(7, r.status));
                   r.error_message = s.opt_text(8);
                   r.finished_at = s.opt_text(9);
                   rows.push_back(std::move(r));
                   return Status();
                 }).ok());
    return rows;
  }

  testing::TestDb tdb_;
  FakeAutomation automation_;
  ScopedArmTablesForTesting arms_{{kFakeArms, batch_arms()}};
};

TEST_F(ActionExecutorTest, SuccessLogsOneFinishedRowAndFollowsUp) {
  auto r = execute_action(db(), call("pages.create", {{"title", "A"}}));
  ASSERT_OK(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->action_id, "pages.create");
  // This one is an ASSERT because element 0 is read further down; going on with an empty list
  // would be undefined behaviour.
  ASSERT_EQ(r->created_entities.size(), 1u);
  EXPECT_EQ(r->changed_entities.size(), 1u);
  EXPECT_EQ(pages_titled("A"), 1);

  auto rows = log();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, r->invocation_id);
  // With no request id from the caller, the row takes its own invocation id, so the column is
  // filled either way.
  EXPECT_EQ(rows[0].request_id, r->invocation_id);
  EXPECT_EQ(rows[0].actor, "user");
  EXPECT_EQ(rows[0].source, "desktop");
  EXPECT_EQ(rows[0].input_json, R"({"title":"A"})");
  EXPECT_EQ(rows[0].status, "ok");
  EXPECT_EQ(rows[0].error_message, std::nullopt);
  EXPECT_TRUE(rows[0].finished_at.has_value());
  // Logged and returned result can be equal here because rules_evaluated is 0. With a summary to
  // report, the returned data is wrapped after logging and the two differ, as
  // FollowUpByDepthAndSummary shows.
  EXPECT_EQ(json::parse(rows[0].result_json), action_result_to_value(*r));

  ASSERT_EQ(automation_.events.size(), 1u);
  const auto& [event, depth] = automation_.events[0];
  // The invocation ran at depth 0 and its follow-up is dispatched one deeper, 0 + 1 = 1.
  EXPECT_EQ(depth, 1u);
  EXPECT_EQ(event.event_type, "pages.created");
  EXPECT_EQ(event.entity_type, "pages");
  EXPECT_EQ(event.entity_id, r->created_entities[0].entity_id);
  EXPECT_EQ(event.payload["actionId"], "pages.create");
  EXPECT_EQ(event.payload["input"], json({{"title", "A"}}));
  EXPECT_EQ(event.payload["result"]["invocationId"], r->invocation_id);
  // No rule was evaluated: data is what the arm returned.
  EXPECT_EQ(r->data, json({{"id", r->created_entities[0].entity_id}}));
}

TEST_F(ActionExecutorTest, RequestIdActorAndSourceAreLogged) {
  ActionInvocation inv = call("pages.create", {{"title", "A"}});
  inv.request_id = "outer";
  inv.actor = "ai";
  inv.source = "agent";
  ASSERT_OK(execute_action(db(), inv));
  auto rows = log();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].request_id, "outer");
  EXPECT_EQ(rows[0].actor, "ai");
  EXPECT_EQ(rows[0].source, "agent");
  // The actor travels into the event as well, so rules see who started the action. Using at(0)
  // throws when no event was raised instead of reading past the end.
  EXPECT_EQ(automation_.events.at(0).first.actor, "ai");
}

TEST_F(ActionExecutorTest, DryRunWritesOnlyItsOkRow) {
  ActionInvocation inv = call("pages.create", {{"title", "A"}});
  inv.dry_run = true;
  auto r = execute_action(db(), inv);
  ASSERT_OK(r);
  // The arm would have returned the new page's id. This fixed data, together with the page count
  // of 0 below, shows that nothing of the arm's work remains.
  EXPECT_EQ(r->data, json({{"dryRun", true}}));
  EXPECT_EQ(r->message, "Action dry run validated.");
  EXPECT_TRUE(r->changed_entities.empty());
  EXPECT_EQ(pages_titled("A"), 0);
  EXPECT_TRUE(automation_.events.empty());
  auto rows = log();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "ok");
  EXPECT_EQ(json::parse(rows[0].result_json)["data"], json({{"dryRun", true}}));

  // An invalid dry run is refused before anything is written.
  inv.input = json::object();
  // Validation precedes the log row, so the count stays at the 1 left by the first run. The
  // dry_run flag is still set on this invocation.
  EXPECT_EQ(execute_action(db(), inv).status().message(), "pages.create missing required input: title");
  EXPECT_EQ(log().size(), 1u);
}

// Each case fails at a different stage: validation, an arm returning an error after writing, an
// arm returning ok = false, and an action without an arm. Only the first stops before the log row
// is opened; the other three finish that row as "error" while page writes are undone.
TEST_F(ActionExecutorTest, FailuresKeepOnlyTheirErrorRow) {
  struct Case {
    std::string name;
    ActionInvocation inv;
    std::string want;
    bool logged;
  };
  const Case cases[] = {
      {"validation", call("pages.create", {{"title", 5}}), "pages.create input 'title' has the wrong type", false},
      {"arm fails after a write", call("blocks.delete", {{"id", "b"}}), "Block not found", true},
      {"result reports failure", call("pages.update", {{"id", "p"}, {"title", "t"}}), "refused inside", true},
      {"no arm yet", call("pages.delete", {{"id", "p"}}), "Unknown action: pages.delete", true},
  };
  // Counting first makes the check relative, so it holds whatever the new database already
  // contains.
  const int64_t pages_before = count("SELECT COUNT(*) FROM pages");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t rows_before = log().size();
    auto r = execute_action(db(), c.inv);
    EXPECT_EQ(r.status().message(), c.want);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), pages_before);
    auto rows = log();
    // A case that isn't logged must leave the count as it was; a logged one adds exactly one row,
    // even when the arm itself wrote something.
    ASSERT_EQ(rows.size(), rows_before + (c.logged ? 1 : 0));
    if (!c.logged) continue;
    const LogRow& row = rows.back();
    EXPECT_EQ(row.status, "error");
    EXPECT_EQ(row.error_message, c.want);
    const json result = json::parse(row.result_json);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["data"], nullptr);
    // The same text has to appear in the error column, as the single warning and as the message,
    // so a reader of either the row or its JSON gets the cause.
    EXPECT_EQ(result["warnings"], json({c.want}));
    EXPECT_EQ(result["message"], c.want);
    EXPECT_EQ(result["invocationId"], row.id);
  }
  EXPECT_TRUE(automation_.events.empty());
  // Autocommit being on again shows that no failure path left a transaction open, which would have
  // drawn later writes on this connection into it.
  EXPECT_TRUE(db().autocommit());
}

TEST_F(ActionExecutorTest, FollowUpByDepthAndSummary) {
  // A count above 0 changes the shape of the returned data: the arm's own data moves under
  // "result" and the summary sits beside it under "automation". With 0 the data stays as the arm
  // made it.
  automation_.rules_evaluated = 2;
  auto wrapped = execute_action(db(), call("pages.create", {{"title", "A"}}));
  ASSERT_OK(wrapped);
  EXPECT_EQ(wrapped->data["automation"]["eventId"], "ev1");
  EXPECT_EQ(wrapped->data["automation"]["rulesEvaluated"], 2);
  EXPECT_EQ(wrapped->data["result"]["id"], wrapped->created_entities[0].entity_id);
  // The logged row keeps the arm's own result.
  EXPECT_FALSE(json::parse(log().back().result_json)["data"].contains("automation"));

  automation_.rules_evaluated = 0;
  automation_.error = "no dispatch";
  auto warned = execute_action(db(), call("pages.create", {{"title", "warn"}}));
  ASSERT_OK(warned);
  // A failed follow-up doesn't fail the action, whose work stands; it is appended after the arm's
  // own warnings. The logged row below has only "careful", since it was finished before the
  // follow-up.
  EXPECT_EQ(warned->warnings, (std::vector<std::string>{"careful", "Automation follow-up failed: no dispatch"}));
  EXPECT_EQ(json::parse(log().back().result_json)["warnings"], json({"careful"}));
  automation_.error.reset();

  // Both calls above recorded an event, the failed dispatch included, so the list is emptied to
  // make the counts below start from 0.
  automation_.events.clear();
  ActionInvocation at4 = call("pages.create", {{"title", "B"}});
  // These two calls fix the limit: depth 4 still dispatches, at 4 + 1 = 5, while depth 5 runs its
  // action but dispatches nothing, so the event count stays at 1.
  at4.depth = 4;
  ASSERT_OK(execute_action(db(), at4));
  ASSERT_EQ(automation_.events.size(), 1u);
  EXPECT_EQ(automation_.events[0].second, 5u);
  ActionInvocation at5 = call("pages.create", {{"title", "C"}});
  at5.depth = 5;
  ASSERT_OK(execute_action(db(), at5));
  EXPECT_EQ(automation_.events.size(), 1u);
  EXPECT_EQ(pages_titled("C"), 1);  // nothing is refused for depth
}

TEST_F(ActionExecutorTest, RunsInsideACallersTransaction) {
  // With a transaction already open, each action has to nest inside it. The failing second call
  // may undo only its own page: "A" and both log rows must survive the outer commit.
  auto txn = db::Transaction::begin(db(), db::TxnMode::kImmediate, "outer");
  ASSERT_OK(txn);
  ASSERT_OK(execute_action(db(), call("pages.create", {{"title", "A"}})));
  EXPECT_FALSE(execute_action(db(), call("blocks.delete", {{"id", "b"}})).ok());
  // Still inside the outer transaction: the failed action rolled back its part without ending the
  // caller's.
  EXPECT_FALSE(db().autocommit());
  ASSERT_OK(txn->commit());
  EXPECT_EQ(pages_titled("A"), 1);
  EXPECT_EQ(pages_titled("half written"), 0);
  EXPECT_EQ(log().size(), 2u);
}

// The object form with just an id and an input, so actor and source are left for the batch to
// supply.
json child(std::string_view title) { return {{"actionId", "pages.create"}, {"input", {{"title", title}}}}; }
const json kFailingChild = {{"actionId", "blocks.delete"}, {"input", {{"id", "b"}}}};

TEST_F(ActionExecutorTest, BatchStopsAtAFailedChildThatKeepsNothing) {
  // In nlohmann::json a braced list becomes an object only when each element is a pair starting
  // with a string. The children are objects, so this inner list becomes the array that the batch
  // needs.
  ActionInvocation batch = call("actions.batch", {{"actions", {child("one"), kFailingChild, child("three")}}});
  batch.request_id = "r1";
  auto r = execute_action(db(), batch);
  // The status is OK although the result's ok is false. A batch with a failed child is reported
  // this way so its earlier children stay, unlike pages.update above, whose ok = false turns into
  // an error and keeps nothing.
  ASSERT_OK(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->message, "Batch stopped after an action failed.");
  EXPECT_EQ(r->data["failedAt"], 1);
  // The failing child counts as executed: indexes 0 and 1 ran, which makes 2 of the 3 requested.
  // Index 2 was not reached and has no entry in results.
  EXPECT_EQ(r->data["executed"], 2);
  EXPECT_EQ(r->data["requested"], 3);
  ASSERT_EQ(r->data["results"].size(), 2u);
  EXPECT_EQ(r->data["results"][0]["ok"], true);
  EXPECT_EQ(r->data["results"][0]["result"]["actionId"], "pages.create");
  EXPECT_EQ(r->data["results"][1], json({{"index", 1}, {"ok", false}, {"error", "Block not found"}}));
  EXPECT_EQ(r->warnings, std::vector<std::string>{"Block not found"});
  EXPECT_EQ(r->created_entities.size(), 1u);
  EXPECT_EQ(pages_titled("one"), 1);
  EXPECT_EQ(pages_titled("half written"), 0);
  EXPECT_EQ(pages_titled("three"), 0);

  auto rows = log();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].action_id, "actions.batch");
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_EQ(rows[0].error_message, "Block not found");
  EXPECT_EQ(json::parse(rows[0].result_json)["data"]["failedAt"], 1);
  // A child's request id is the batch's request id, a colon and the child's index, so the rows of
  // one batch can be found and ordered from the ids.
  EXPECT_EQ(rows[1].request_id, "r1:0");
  EXPECT_EQ(rows[1].status, "ok");
  EXPECT_EQ(rows[2].request_id, "r1:1");
  EXPECT_EQ(rows[2].status, "error");
  // Only the successful child raised an event, one level deeper; the batch
  // with a failure raised none.
  ASSERT_EQ(automation_.events.size(), 1u);
  // The batch runs at depth 0, its child at 1, and the child's event goes out at 2.
  EXPECT_EQ(automation_.events[0].second, 2u);
}

TEST_F(ActionExecutorTest, BatchGoesOnWithoutStopOnError) {
  ActionInvocation batch = call("actions.batch", {{"actions",
                                                   {kFailingChild, child("two"),
                                                    {{"actionId", "actions.batch"}, {"input", {{"actions", {child("x")}}}}},
                                                    json::array({"pages.create", {{"title", "four"}}, "ai", "agent"})}},
                                                  {"stopOnError", false}});
  batch.actor = "automation";
  batch.source = "rules";
  auto r = execute_action(db(), batch);
  ASSERT_OK(r);
  EXPECT_FALSE(r->ok);
  // Indexes 0 and 2 both fail and failedAt holds 2, so without stopOnError it names the last
  // failure and not the first. The warnings list both.
  EXPECT_EQ(r->data["failedAt"], 2);
  // The refused nested batch counts as executed too and has its entry in results, though it has no
  // row in the log.
  EXPECT_EQ(r->data["executed"], 4);
  EXPECT_EQ(r->data["results"][2]["error"], "Nested actions.batch is not supported at index 2");
  EXPECT_EQ(r->warnings,
            (std::vector<std::string>{"Block not found", "Nested actions.batch is not supported at index 2"}));
  EXPECT_EQ(pages_titled("two"), 1);
  EXPECT_EQ(pages_titled("four"), 1);
  EXPECT_EQ(pages_titled("x"), 0);
  auto rows = log();
  ASSERT_EQ(rows.size(), 4u);  // the batch and three children: the nested one never ran
  // This batch got no request id, so its children build theirs on its own invocation id, which is
  // also the id of its row.
  const std::string base = rows[0].id;
  EXPECT_EQ(rows[1].request_id, base + ":0");
  EXPECT_EQ(rows[2].request_id, base + ":1");
  EXPECT_EQ(rows[2].actor, "automation");
  EXPECT_EQ(rows[2].source, "rules");
  // The array form names no keys, so it takes the batch's actor and source.
  EXPECT_EQ(rows[3].request_id, base + ":3");
  EXPECT_EQ(rows[3].actor, "automation");
}

TEST_F(ActionExecutorTest, BatchOfSuccessesAndItsChildren) {
  // This child names three fields and keeps one. The actor "ai" stays, while the request id is
  // replaced by the batch's form and the depth by the batch's depth plus one, 1 + 1 = 2. Had 9
  // been kept, it would be past the limit of 5 and the child would raise no event.
  json named = child("two");
  named["actor"] = "ai";
  named["depth"] = 9;
  named["requestId"] = "mine";
  ActionInvocation batch = call("actions.batch", {{"actions", {child("one"), named}}});
  batch.depth = 1;
  auto r = execute_action(db(), batch);
  ASSERT_OK(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->message, "Batch completed.");
  EXPECT_EQ(r->data["failedAt"], nullptr);
  EXPECT_EQ(r->created_entities.size(), 2u);
  auto rows = log();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status, "ok");
  EXPECT_EQ(rows[2].actor, "ai");
  EXPECT_EQ(rows[2].request_id, rows[0].id + ":1");
  // Children at depth 2 raise their events at 3; the batch at 1 at 2.
  ASSERT_EQ(automation_.events.size(), 3u);
  EXPECT_EQ(automation_.events[0].second, 3u);
  // The batch's event comes last because its follow-up waits until its body, and so each child's
  // own follow-up, is done.
  EXPECT_EQ(automation_.events[2].second, 2u);
  EXPECT_EQ(automation_.events[2].first.event_type, "actions.updated");

  // A dry-run batch runs no child.
  batch.dry_run = true;
  ASSERT_OK(execute_action(db(), batch));
  // The three rows from above plus one for the dry batch itself; a child that ran would have added
  // another.
  EXPECT_EQ(log().size(), 4u);
}

TEST_F(ActionExecutorTest, BatchBodyRefusesUnreadableChildren) {
  ActionInvocation batch = call("actions.batch", {{"actions", {child("one"), 5}}});
  // Calls the body directly and so skips validation, which would refuse the 5 earlier and with a
  // different text. The body's text names the index of the child.
  auto r = run_action_batch(db(), batch, "inv");
  EXPECT_EQ(r.status().message(),
            "Invalid batch action at index 1: invalid type: integer `5`, expected struct ActionInvocation");
  // An "actions" value that isn't an array gets the same answer as one that is absent.
  EXPECT_EQ(run_action_batch(db(), call("actions.batch", {{"actions", "x"}}), "inv").status().message(),
            "Missing action input: actions");
}

class HookRunTest : public ActionExecutorTest {
 protected:
  void SetUp() override {
    // The base setup has to run first, as it installs the executor these runs depend on. A failed
    // ASSERT further down makes gtest skip the test body, so chain_ and node_ are set whenever a
    // body runs.
    ActionExecutorTest::SetUp();
    auto c = chains::create_chain(db(), "Chain", std::nullopt);
    ASSERT_OK(c);
    auto n = chains::create_empty_chain_node(db(), c->id, std::nullopt);
    ASSERT_OK(n);
    chain_ = c->id;
    node_ = n->id;
  }
  // Inserts the run row directly, so a test can pick any stored JSON and status, unreadable ones
  // included. The index makes the id ("run0", "run1") and must differ between calls within a test.
  std::string queue(std::string_view action_json, int index, std::string_view status = "pending_confirmation") {
    std::string id = "run" + std::to_string(index);
    EXPECT_OK(db::run(db(),
                      "INSERT INTO chain_node_action_runs (id, chain_id, node_id, hook, action_index, action_json, "
                      "status, created_at) VALUES (?1, ?2, ?3, 'enter', ?4, ?5, ?6, '2024-01-01 00:00:00')",
                      id, chain_, node_, int64_t(index), action_json, status));
    return id;
  }
  std::string status_of(const std::string& run) {
    auto r = chains::get_chain_node_action_run(db(), run);
    // On a failed lookup the error text stands in for the status, so the failing comparison prints
    // the cause.
    return r.ok() ? r->status : r.status().message();
  }
  std::string chain_, node_;
};

TEST_F(HookRunTest, ConfirmedRunExecutesItsAction) {
  // The extra "note" key is no part of an invocation and does not stop the run.
  const std::string run = queue(R"({"actionId":"pages.create","input":{"title":"Hooked"},"note":"kept"})", 0);
  auto done = chains::execute_chain_node_action_run(db(), run);
  ASSERT_OK(done);
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->chain_id, chain_);
  EXPECT_EQ(done->result["actionId"], "pages.create");
  EXPECT_TRUE(done->finished_at.has_value());
  EXPECT_EQ(pages_titled("Hooked"), 1);
  auto rows = log();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].actor, "user");
  EXPECT_EQ(rows[0].source, "chain_node_hook");
  EXPECT_EQ(rows[0].request_id, "chain-hook:" + run);
  // Finishing a run closes it: a second attempt is refused before the action could create another
  // page.
  EXPECT_EQ(chains::execute_chain_node_action_run(db(), run).status().message(), "Action run is not pending");
  EXPECT_TRUE(db().autocommit());
}

TEST_F(HookRunTest, FailedActionKeepsNothingButTheFailure) {
  // Uses the spelling "action_id" where the other runs use "actionId"; both are accepted. The
  // action's error is returned to the caller and also stored on the run, which is the one trace
  // that stays.
  const std::string run = queue(R"({"action_id":"blocks.delete","input":{"id":"b"}})", 0);
  EXPECT_EQ(chains::execute_chain_node_action_run(db(), run).status().message(), "Block not found");
  auto failed = chains::get_chain_node_action_run(db(), run);
  ASSERT_OK(failed);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->error_message, "Block not found");
  EXPECT_EQ(pages_titled("half written"), 0);
  EXPECT_EQ(log().size(), 0u);  // the action's own "error" row goes with its writes

  // A batch whose child failed fails the run too, and none of it stays.
  const std::string batch_run =
      queue(R"({"actionId":"actions.batch","input":{"actions":[{"actionId":"pages.create","input":{"title":"kept?"}},)"
            R"({"actionId":"blocks.delete","input":{"id":"b"}}]}})",
            1);
  // Run directly, such a batch returns an OK status and keeps its first child's page. A hook run
  // treats ok = false as failure, so "kept?" and the log rows are rolled back too.
  EXPECT_EQ(chains::execute_chain_node_action_run(db(), batch_run).status().message(), "Block not found");
  EXPECT_EQ(status_of(batch_run), "failed");
  EXPECT_EQ(pages_titled("kept?"), 0);
  EXPECT_EQ(log().size(), 0u);

  // A failed run runs again, and its claim clears the earlier error.
  EXPECT_OK(db::run(db(), "UPDATE chain_node_action_runs SET action_json = ?2 WHERE id = ?1", run,
                    R"({"actionId":"pages.create","input":{"title":"Second try"}})"));
  auto again = chains::execute_chain_node_action_run(db(), run);
  ASSERT_OK(again);
  EXPECT_EQ(again->status, "completed");
  EXPECT_EQ(again->error_message, std::nullopt);
}

TEST_F(HookRunTest, RefusalsChangeNothing) {
  struct Case {
    std::string name, action_json, status, want;
  };
  // The first two rows are refused for their status, the other four are pending and fail on their
  // content: the JSON, the id or the input. In "{oops" the parser stops at the "o", which is
  // column 2. An id of the wrong type is treated like a missing one.
  const Case cases[] = {
      {"completed", R"({"actionId":"pages.create","input":{"title":"x"}})", "completed", "Action run is not pending"},
      {"cancelled", R"({"actionId":"pages.create","input":{"title":"x"}})", "cancelled", "Action run is not pending"},
      {"not json", "{oops", "pending_confirmation", "Invalid hook Action: key must be a string at line 1 column 2"},
      {"id a number", R"({"actionId":5})", "pending_confirmation", "Hook Action is missing actionId"},
      {"no id", R"({"input":{}})", "pending_confirmation", "Hook Action is missing actionId"},
      {"no input", R"({"actionId":"pages.create"})", "pending_confirmation",
       "pages.create missing required input: title"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = queue(c.action_json, index++, c.status);
    EXPECT_EQ(chains::execute_chain_node_action_run(db(), run).status().message(), c.want);
  }
  // An unknown run id gets the same text as a finished run, so a caller can't tell the two apart
  // from the message.
  EXPECT_EQ(chains::execute_chain_node_action_run(db(), "nope").status().message(), "Action run is not pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE title = 'x'"), 0);
}

TEST(ActionBodyHelpersTest, ReadersPathsAndPlaceholders) {
  struct U32Case {
    json value;
    bool ok;
  };
  // The bounds are those of 32 unsigned bits: 4294967295 passes and one more fails. 25.0 fails
  // although it is whole, because JSON stores it as a floating-point number, and "5" isn't
  // converted. Each failure reads as a missing input, not as a wrong type.
  for (const U32Case& c : {U32Case{0, true}, U32Case{4294967295u, true}, U32Case{4294967296, false},
                           U32Case{-1, false}, U32Case{25.0, false}, U32Case{"5", false}}) {
    SCOPED_TRACE(c.value.dump());
    auto v = get_required_action_u32({{"focusSec", c.value}}, "focusSec");
    EXPECT_EQ(v.ok(), c.ok);
    if (!c.ok) EXPECT_EQ(v.status().message(), "Missing action input: focusSec");
  }

  const json root = {{"a", {"x"}}, {"items", {{{"id", "i0"}}}}};
  // Empty segments are skipped, so "a..0" equals "a.0", and "", "$." and "..." have none left and
  // give the root. An array index may carry a plus sign but no minus sign or trailing letters.
  const std::pair<std::string_view, json> paths[] = {
      {"$.a.0", "x"}, {"a.+0", "x"}, {"a..0", "x"}, {"items.0.id", "i0"}, {"a.-0", nullptr}, {"a.1", nullptr},
      {"a.0x", nullptr}, {"a.0.b", nullptr}, {"missing", nullptr}, {"", root}, {"$.", root}, {"...", root},
  };
  for (const auto& [path, want] : paths) {
    SCOPED_TRACE(path);
    const json* got = lookup_json_path(root, path);
    // Null in the table means "not found", for which the lookup returns a null pointer. A path
    // leading to a real JSON null couldn't be listed this way.
    if (want.is_null()) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, want);
    }
  }

  // Returning nullopt means the name is unknown, and the renderer then leaves that placeholder
  // exactly as written instead of blanking it.
  auto value_of = [](std::string_view path) -> std::optional<std::string> {
    if (path == "block.id") return std::string("b1");
    return std::nullopt;
  };
  EXPECT_EQ(render_placeholders("see {{ block.id }} and {{block.id}}", value_of), "see b1 and b1");
  // Of three braces the inner two form the placeholder and the outer one is plain text, hence
  // "{b1}". The last placeholder lacks a closing brace and is copied through, although its name is
  // known.
  EXPECT_EQ(render_placeholders("{{missing}} {{ bad-path }} {{{block.id}}} {{block.id}", value_of),
            "{{missing}} {{ bad-path }} {b1} {{block.id}");
}

TEST_F(ActionExecutorTest, MoveTargetsAndSubtrees) {
  auto page = pages::create_page(db(), "Home");
  auto other = pages::create_page(db(), "Other");
  ASSERT_OK(page);
  ASSERT_OK(other);
  auto parent = blocks::create_block(db(), page->id, std::nullopt, "parent", 1, std::nullopt);
  ASSERT_OK(parent);
  auto kid = blocks::create_block(db(), page->id, parent->id, "kid", 1, std::nullopt);
  ASSERT_OK(kid);

  // An id in the parent slot is looked up as a block first; a hit gives that block as parent and
  // the block's page as page.
  auto to_block = resolve_move_target(db(), *kid, parent->id, std::nullopt);
  ASSERT_OK(to_block);
  EXPECT_EQ(to_block->parent_id, parent->id);
  EXPECT_EQ(to_block->page_id, page->id);
  // The same slot also takes a page id: when no block has the id it is tried as a page, and the
  // target is then the top level of that page, with no parent.
  auto page_in_parent_slot = resolve_move_target(db(), *kid, other->id, std::nullopt);
  ASSERT_OK(page_in_parent_slot);
  EXPECT_EQ(page_in_parent_slot->parent_id, std::nullopt);
  EXPECT_EQ(page_in_parent_slot->page_id, other->id);
  EXPECT_EQ(resolve_move_target(db(), *kid, std::string("zz"), std::nullopt).status().message(),
            "Target parent/page zz not found");
  auto to_page = resolve_move_target(db(), *kid, std::nullopt, other->id);
  ASSERT_OK(to_page);
  EXPECT_EQ(to_page->page_id, other->id);
  // With neither slot given the target is the top level of the block's own page. The kid sits
  // under a parent, so this would move it out and is not a no-op.
  auto home = resolve_move_target(db(), *kid, std::nullopt, std::nullopt);
  ASSERT_OK(home);
  EXPECT_EQ(home->page_id, page->id);
  EXPECT_EQ(home->parent_id, std::nullopt);

  // A block counts as part of its own subtree, so a check against moving a block below itself also
  // catches the block as its own target. The last line shows that the relation runs downwards
  // only.
  EXPECT_EQ(subtree_contains_block(db(), parent->id, parent->id).value(), true);
  EXPECT_EQ(subtree_contains_block(db(), parent->id, kid->id).value(), true);
  EXPECT_EQ(subtree_contains_block(db(), kid->id, parent->id).value(), false);

  // A lookup that fails on a row it cannot read is that failure, never a
  // missing target.
  ASSERT_OK(db::run(db(), "UPDATE blocks SET collapsed = 'x' WHERE id = ?1", parent->id));
  // SQLite keeps the text 'x' in a numeric column because it can't be converted, so reading the
  // row as a record fails. This has to stay at the end, since neither row can be loaded
  // afterwards.
  ASSERT_OK(db::run(db(), "UPDATE pages SET is_journal = 'x' WHERE id = ?1", other->id));
  const struct {
    const char* name;
    std::optional<std::string> parent, page;
    const char* want;
  } failures[] = {
      {"the block lookup", parent->id, std::nullopt, "Invalid column type Text at index: 5, name: collapsed"},
      {"the page lookup of the parent slot", other->id, std::nullopt,
       "Invalid column type Text at index: 3, name: is_journal"},
      {"the page lookup of the page slot", std::nullopt, other->id,
       "Invalid column type Text at index: 3, name: is_journal"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    // The column named in the text shows which lookup failed: collapsed for the block, is_journal
    // for a page. For the second row no block has the id, so the search goes on to the page and
    // fails there. The kid was loaded earlier and is unaffected.
    EXPECT_EQ(resolve_move_target(db(), *kid, c.parent, c.page).status().message(), c.want);
  }
}

}  // namespace
}  // namespace tavrin::actions

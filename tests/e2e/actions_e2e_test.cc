// End-to-end: actions over HTTP against the real binary: the catalogue,
// both forms of execute_action with dry runs and batches, every refusal
// text of bad invocations (none of which changes the workspace), and chain
// node hook runs confirmed and executed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/actions/catalog.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// The helpers are static and use `server_` directly, so the server belongs to the class and not to
// a single test. A new test should not rely on a server of its own.
class ActionsE2eTest : public SharedServerTest {
 protected:
  static json data(std::string_view cmd, const json& args) { return server_->data(cmd, args); }
  static std::string error(std::string_view cmd, const json& args) { return server_->error(cmd, args); }
  // Builds a complete invocation that is only to be validated. The same object serves in three
  // places: as the arguments themselves, under `invocation`, and as a child of a batch.
  static json dry(std::string_view id, json input) {
    return {{"actionId", id}, {"input", std::move(input)}, {"dryRun", true}};
  }
};

TEST_F(ActionsE2eTest, CatalogueListed) {
  json list = data("list_actions", json::object());
  // The size must match before fixed positions are read below. Those positions pin the catalogue's
  // order, so an action inserted before position 109 moves the entry that is checked there.
  ASSERT_EQ(list.size(), actions::action_catalog().size());
  EXPECT_EQ(list[0]["id"], "sources.updateMetadata");
  EXPECT_EQ(list.back()["id"], "aiBehaviors.run");
  for (const json& entry : list) EXPECT_EQ(entry.size(), 12u) << entry["id"];
  EXPECT_EQ(list[109]["risk"], "sensitive");
  EXPECT_EQ(list[15]["inputSchema"]["required"], json({"pageId"}));
}

TEST_F(ActionsE2eTest, DryRunsInBothForms) {
  // In this form the arguments are the invocation itself; the next call puts the same kind of
  // object under `invocation`.
  json whole = data("execute_action", dry("pages.create", {{"title", "A"}}));
  EXPECT_EQ(whole["ok"], true);
  EXPECT_EQ(whole["data"], json({{"dryRun", true}}));
  EXPECT_EQ(whole["message"], "Action dry run validated.");
  EXPECT_EQ(whole.size(), 9u);
  json wrapped = data("execute_action", {{"invocation", dry("pages.create", {{"title", "{{page.title}}"}})}});
  EXPECT_EQ(wrapped["actionId"], "pages.create");
  // Two runs of the same action get different ids, whichever form they came in.
  EXPECT_NE(wrapped["invocationId"], whole["invocationId"]);
  // The invocation may also be an array, its values in fixed order. Six are given here and
  // accepted, although an empty array is refused with a text that speaks of 7 elements.
  json positional = data("execute_action", {{"invocation", {"pages.create", {{"title", "A"}}, "ai", "agent", nullptr, true}}});
  EXPECT_EQ(positional["ok"], true);
  // The search shows that the dry runs validated the input without creating a page.
  EXPECT_TRUE(data("search_pages", {{"query", "A"}}).empty());
}

TEST_F(ActionsE2eTest, BatchReportsEveryChild) {
  // This batch would be acceptable on its own; only its place inside another batch makes it fail.
  const json nested = {{"actionId", "actions.batch"}, {"input", {{"actions", {dry("pages.create", {{"title", "x"}})}}}}};
  // With `stopOnError` false the batch goes on after a failure. The child at index 1 is refused
  // and the one at index 2 still runs, hence failedAt 1 with executed and requested both 3.
  json r = data("execute_action", {{"actionId", "actions.batch"},
                                   {"input",
                                    {{"actions", {dry("pages.create", {{"title", "one"}}), nested,
                                                  dry("blocks.delete", {{"id", "b"}})}},
                                     {"stopOnError", false}}}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"], "Batch stopped after an action failed.");
  EXPECT_EQ(r["data"]["failedAt"], 1);
  EXPECT_EQ(r["data"]["executed"], 3);
  EXPECT_EQ(r["data"]["requested"], 3);
  EXPECT_EQ(r["data"]["results"][1]["error"], "Nested actions.batch is not supported at index 1");
  // No block `b` is created in this test; the dry run of its deletion is answered all the same.
  EXPECT_EQ(r["data"]["results"][2]["result"]["data"], json({{"dryRun", true}}));
  // The text of the failed child appears twice, in its own result and among the warnings of the
  // whole batch.
  EXPECT_EQ(r["warnings"], json({"Nested actions.batch is not supported at index 1"}));

  json all_good = data("execute_action",
                       {{"actionId", "actions.batch"}, {"input", {{"actions", {dry("pages.create", {{"title", "a"}})}}}}});
  EXPECT_EQ(all_good["ok"], true);
  EXPECT_EQ(all_good["message"], "Batch completed.");
}

TEST_F(ActionsE2eTest, BadInvocationsAnswerTheirTexts) {
  // The pages are recorded first, so the comparison after the loop can show that none of the
  // refusals created or changed one.
  const json before = data("list_pages", json::object());
  // The cases also fix which check comes first. `pages.create` with depth -1 has no input either,
  // yet the answer is about the depth, so the shape of the invocation is read before the input is
  // checked. A null `invocation` is refused even with an `actionId` beside it: the key's presence
  // selects the form. Action names must match exactly, in case and in trailing spaces, and a
  // message of one space counts as none.
  const std::pair<json, std::string> cases[] = {
      {json::object(), "missing field `actionId`"},
      {{{"invocation", nullptr}, {"actionId", "pages.create"}}, "invalid type: null, expected struct ActionInvocation"},
      {{{"actionId", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"actionId", "pages.create"}, {"depth", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"invocation", json::array()}}, "invalid length 0, expected struct ActionInvocation with 7 elements"},
      {{{"actionId", "Pages.create"}, {"input", {{"title", "A"}}}}, "Unknown action: Pages.create"},
      {{{"actionId", "pages.create "}, {"input", {{"title", "A"}}}}, "Unknown action: pages.create "},
      {{{"actionId", "pages.create"}}, "pages.create input must be an object"},
      {{{"actionId", "pages.create"}, {"input", json::object()}}, "pages.create missing required input: title"},
      {{{"actionId", "pages.create"}, {"input", {{"title", nullptr}}}},
       "pages.create required input cannot be null: title"},
      {{{"actionId", "pages.create"}, {"input", {{"title", 1}}}}, "pages.create input 'title' has the wrong type"},
      {{{"actionId", "pages.create"}, {"input", {{"title", "A"}, {"icon", "x"}}}},
       "pages.create contains unknown input: icon"},
      {{{"actionId", "chains.createNode"}, {"input", {{"chainId", "c"}, {"role", "boss"}}}},
       "chains.createNode input 'role' is not an allowed value"},
      {{{"actionId", "actions.batch"}, {"input", {{"actions", json::array()}}}},
       "actions.batch requires at least one child action"},
      {{{"actionId", "actions.batch"}, {"input", {{"actions", {{{"actionId", "nope"}}}}}}}, "Unknown action: nope"},
      {{{"actionId", "actions.batch"}, {"input", {{"actions", {"nope"}}}}},
       "Invalid actions.batch child: invalid type: string \"nope\", expected struct ActionInvocation"},
      {{{"actionId", "aiBehaviors.run"}, {"input", {{"message", " "}}}},
       "aiBehaviors.run requires behaviorId, promptTemplate, or message"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(error("execute_action", args), want);
  }
  EXPECT_EQ(data("list_pages", json::object()), before);
}

// A template whose root enters with two hook actions: a batch that runs,
// and one whose child is itself a batch, which fails.
const json kHookTemplate = json::parse(R"({"version":1,"parameters":[],
  "nodes":[{"key":"a","name":"Start","role":"root","onEnterActions":[
      {"actionId":"actions.batch","input":{"actions":[{"actionId":"pages.create","input":{"title":"x"},"dryRun":true}]}},
      {"action_id":"actions.batch","input":{"actions":[{"actionId":"actions.batch","input":{"actions":[
          {"actionId":"pages.create","input":{"title":"y"},"dryRun":true}]}}]}}]}],
  "edges":[]})");

TEST_F(ActionsE2eTest, HookRunsExecuted) {
  json t = data("create_template", {{"config", kHookTemplate}, {"name", "Hooks"}});
  // Creating the chain enters its root node, which is what makes the runs: one for each of the two
  // entries in `onEnterActions`.
  json chain = data("create_executable_chain_from_template", {{"templateId", t["id"]}});
  const std::string chain_id = chain["chain"]["id"];
  json runs = data("list_chain_node_action_runs", {{"chainId", chain_id}});
  ASSERT_EQ(runs.size(), 2u);
  // Entering the node only records the run; nothing is executed until it is confirmed by its id.
  EXPECT_EQ(runs[0]["status"], "pending_confirmation");

  json done = data("execute_chain_node_action_run", {{"runId", runs[0]["id"]}});
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["chainId"], chain_id);
  EXPECT_EQ(done["result"]["actionId"], "actions.batch");
  EXPECT_EQ(done["result"]["ok"], true);
  // A run can be executed once. After the first call it is completed, so the second is refused and
  // the batch does not run again.
  EXPECT_EQ(error("execute_chain_node_action_run", {{"runId", runs[0]["id"]}}), "Action run is not pending");

  // The second hook names its action with `action_id`, which is read like `actionId`. Its nested
  // batch makes the whole request fail, whereas `execute_action` reports the same fault inside an
  // answer with `ok` false.
  EXPECT_EQ(error("execute_chain_node_action_run", {{"runId", runs[1]["id"]}}),
            "Nested actions.batch is not supported at index 0");
  // The list is fetched again because `runs` still holds the earlier state. The failure is stored
  // with the run even though the request itself was answered with an error.
  json after = data("list_chain_node_action_runs", {{"chainId", chain_id}});
  EXPECT_EQ(after[1]["status"], "failed");
  EXPECT_EQ(after[1]["errorMessage"], "Nested actions.batch is not supported at index 0");
  // A failed run can still be cancelled, so cancelling is not limited to runs that wait for
  // confirmation.
  EXPECT_EQ(data("cancel_chain_node_action_run", {{"runId", runs[1]["id"]}})["status"], "cancelled");
  // An unknown id gets the same text as a run that is no longer pending; only a missing `runId`
  // has a text of its own.
  EXPECT_EQ(error("execute_chain_node_action_run", {{"runId", "nope"}}), "Action run is not pending");
  EXPECT_EQ(error("execute_chain_node_action_run", json::object()), "Missing string argument: runId");
}

// The main arm of each namespace through the executor.
TEST_F(ActionsE2eTest, MainArmsRunThroughTheExecutor) {
  // There is no `dryRun` here, so the entities are really created. The order matters: the block
  // needs the page's id and the annotation the block's, each taken from `createdEntities` of the
  // earlier answer.
  json page = data("execute_action", {{"actionId", "pages.create"}, {"input", {{"title", "Via action"}}}});
  EXPECT_EQ(page["ok"], true);
  EXPECT_EQ(page["createdEntities"][0]["entityType"], "pages");
  const std::string page_id = page["createdEntities"][0]["entityId"];
  json block = data("execute_action",
                    {{"actionId", "blocks.create"}, {"input", {{"pageId", page_id}, {"content", "hello"}}}});
  EXPECT_EQ(block["createdEntities"][0]["entityType"], "blocks");
  json chain = data("execute_action", {{"actionId", "chains.create"}, {"input", {{"name", "C"}}}});
  EXPECT_EQ(chain["createdEntities"][0]["entityType"], "chains");
  json annotation = data("execute_action", {{"actionId", "annotations.create"},
                                            {"input", {{"blockId", block["createdEntities"][0]["entityId"]},
                                                       {"content", "note"}}}});
  EXPECT_EQ(annotation["ok"], true);
  // Resetting a prompt is checked by `ok` alone, with no created entity expected.
  json prompt = data("execute_action", {{"actionId", "prompts.reset"}, {"input", {{"key", "agent.system"}}}});
  EXPECT_EQ(prompt["ok"], true);
}

}  // namespace
}  // namespace tavrin::testing

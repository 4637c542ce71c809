// End-to-end: automation over HTTP against the real binary: a rule created
// by command fires when an action runs, a confirmation run waits until it
// is confirmed, argument and rule refusals change nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// Drives automation rules through their whole life over HTTP: a stored rule reacts to an event,
// its actions run at once or wait as a pending run, and the results are read back through other
// commands. The static helpers forward to the server_ shared by the tests, so stored rules outlive
// a single test. That is why the first test deletes its rule at the end: both tests expect an
// empty rule list when they finish.
class AutomationE2eTest : public SharedServerTest {
 protected:
  static json data(std::string_view cmd, const json& args) { return server_->data(cmd, args); }
  static std::string error(std::string_view cmd, const json& args) { return server_->error(cmd, args); }
};

TEST_F(AutomationE2eTest, RuleFiresOnAnActionAndConfirmationWaits) {
  // The double braces inside the strings are placeholders filled in from the event when the rule
  // fires. For a page titled E2E, the content "hello {{page.title}}" becomes "hello E2E", and
  // {{entityId}} becomes the id of the new page.
  json seed_action = {{"actionId", "blocks.create"},
                      {"input", {{"pageId", "{{entityId}}"}, {"content", "hello {{page.title}}"}}}};
  json seed = {{"name", "seed"}, {"triggerEvent", "page.created"}, {"actions", json::array({seed_action})}};
  json rule = data("create_automation_rule", {{"input", seed}});
  // The singular page.created is stored in its plural form, so callers must compare against
  // pages.created.
  EXPECT_EQ(rule["triggerEvent"], "pages.created");
  EXPECT_EQ(rule["scopeId"], nullptr);
  json page = data("execute_action", {{"actionId", "pages.create"}, {"input", {{"title", "E2E"}}}});
  // The rule has already run when execute_action answers, so the block can be read right away
  // without polling.
  EXPECT_EQ(page["data"]["automation"]["actionsExecuted"], 1);
  std::string page_id = page["createdEntities"][0]["entityId"];
  json blocks = data("get_page_blocks", {{"pageId", page_id}});
  ASSERT_TRUE(blocks.is_array());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]["content"], "hello E2E");
  json stats = data("list_automation_rule_stats", json::object());
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["successCount"], 1);

  json update_action = {{"actionId", "pages.update"}, {"input", {{"id", page_id}, {"title", "done"}}}};
  json update_input = {{"name", "confirm"},
                       {"triggerEvent", "views.created"},
                       {"requireConfirmation", true},
                       {"actions", json::array({update_action})}};
  // The update reuses the same rule id with a new trigger, action and confirmation flag, while
  // createdAt must survive it.
  json confirm = data("update_automation_rule", {{"id", rule["id"]}, {"input", update_input}});
  EXPECT_EQ(confirm["createdAt"], rule["createdAt"]);
  // The singular view.created still matches the trigger views.created. The rule counts as matched
  // but executes 0 actions, because it now requires confirmation.
  json summary = data("emit_automation_event", {{"eventType", "view.created"}, {"entityType", "views"}, {"entityId", "v"}});
  EXPECT_EQ(summary["rulesMatched"], 1);
  EXPECT_EQ(summary["actionsExecuted"], 0);
  json pending = data("list_automation_pending_runs", json::object());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["status"], "pending_confirmation");
  json ran = data("run_automation_pending_run", {{"id", pending[0]["id"]}});
  EXPECT_EQ(ran["actionsExecuted"], 1);
  EXPECT_EQ(data("list_automation_pending_runs", json::object()), json::array());
  // A run can be confirmed once. The second attempt finds no pending run under that id and reports
  // its state as missing.
  EXPECT_EQ(error("run_automation_pending_run", {{"id", pending[0]["id"]}}),
            "Automation run " + pending[0]["id"].get<std::string>() + " cannot be executed while missing");
  EXPECT_EQ(data("delete_automation_rule", {{"id", rule["id"]}}), nullptr);
  EXPECT_EQ(data("list_automation_rules", json::object()), json::array());
}

TEST_F(AutomationE2eTest, RefusalsChangeNothing) {
  // An absent input and a null input are refused with different texts, so null counts as given.
  // The last case shows the same for draftRule.
  struct Case {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"create_automation_rule", json::object(), "Missing argument: input"},
      {"create_automation_rule", {{"input", nullptr}}, "invalid type: null, expected struct AutomationRuleInput"},
      {"create_automation_rule", {{"input", {{"name", "x"}, {"triggerEvent", "pages.created"}}}},
       "Automation rule must contain at least one action"},
      {"create_automation_rule",
       {{"input", {{"name", "x"}, {"triggerEvent", "pages.created"},
                   {"conditions", {{{"type", "content_regex"}, {"value", "(a"}}}},
                   {"actions", {{{"actionId", "pages.create"}, {"input", {{"title", "t"}}}}}}}}},
       "Invalid automation regex: "},
      {"update_automation_rule",
       {{"id", "nope"}, {"input", {{"name", "x"}, {"triggerEvent", "*"},
                                   {"actions", {{{"actionId", "pages.create"}, {"input", {{"title", "t"}}}}}}}}},
       "Query returned no rows"},
      {"set_automation_rule_enabled", {{"id", "nope"}}, "Missing bool argument: enabled"},
      {"emit_automation_event", {{"eventType", "x"}, {"entityId", "e"}}, "Missing string argument: entityType"},
      {"run_automation_pending_run", {{"id", "nope"}}, "Automation run nope cannot be executed while missing"},
      {"debug_automation_event", {{"eventType", "x"}, {"entityType", "e"}, {"entityId", "e"}, {"draftRule", nullptr}},
       "invalid type: null, expected struct AutomationRuleInput"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Only the start of the text is compared, since the regex refusal goes on after its colon. The
    // streamed call sends the command again, but just when the check fails.
    EXPECT_TRUE(error(c.command, c.args).starts_with(c.error)) << error(c.command, c.args);
  }
  EXPECT_EQ(data("list_automation_rules", json::object()), json::array());
  // Without the key there is no draft: the (no) stored rules are evaluated.
  EXPECT_EQ(data("debug_automation_event", {{"eventType", "x"}, {"entityType", "e"}, {"entityId", "e"}})["rules"],
            json::array());
  // These are exact totals, so adding or removing an event spec or a variable means changing the
  // number here.
  EXPECT_EQ(data("list_automation_event_specs", json::object()).size(), 68u);
  EXPECT_EQ(data("list_automation_variables", json::object()).size(), 49u);
}

}  // namespace
}  // namespace tavrin::testing

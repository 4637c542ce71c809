// Automation: rule input, conditions, dispatch through real actions, runs,
// the queue, failures and statistics, and the commands' argument reading.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "commands/registry.h"
#include "db/automation/events.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/transaction.h"
#include "services/actions/executor.h"
#include "services/automation/automation.h"
#include "services/automation/conditions.h"
#include "services/automation/engine.h"
#include "services/automation/reports.h"
#include "services/automation/rules.h"
#include "support/run_command.h"
#include "support/test_db.h"

namespace tavrin::automation {
namespace {

using actions::ActionInvocation;

// A rule may arrive as an object or as an array of its fields in order, beginning with name,
// description, enabled and triggerEvent. Fields left off the end take their defaults, while more
// than ten are refused. In an object an optional member may be absent, but an explicit null for a
// text, list or flag is an error at any depth: the null `negate` inside a condition fails the
// rule.
TEST(AutomationRuleInputTest, ReadersGiveTheirMessages) {
  struct Case {
    const char* name;
    const char* input;  // JSON text of the value
    const char* error;  // empty: reads
  } cases[] = {
      {"object minimum", R"({"name":"n","triggerEvent":"pages.created"})", ""},
      {"array of four", R"(["n","",true,"pages.created"])", ""},
      {"null", "null", "invalid type: null, expected struct AutomationRuleInput"},
      {"empty object", "{}", "missing field `name`"},
      {"only name", R"({"name":"n"})", "missing field `triggerEvent`"},
      {"only trigger", R"({"triggerEvent":"x"})", "missing field `name`"},
      {"empty array", "[]", "invalid length 0, expected struct AutomationRuleInput with 10 elements"},
      {"eleven", R"(["n","",true,"t",[],[],"global",null,"immediate",false,1])",
       "invalid length 11, expected fewer elements in array"},
      {"null description", R"({"name":"n","triggerEvent":"t","description":null})",
       "invalid type: null, expected a string"},
      {"null conditions", R"({"name":"n","triggerEvent":"t","conditions":null})",
       "invalid type: null, expected a sequence"},
      {"null negate deep", R"({"name":"n","triggerEvent":"t","conditions":[{"type":"always","negate":null}]})",
       "invalid type: null, expected a boolean"},
      {"condition without type", R"({"name":"n","triggerEvent":"t","conditions":[{}]})", "missing field `type`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_automation_rule_input_value(json::parse(c.input));
    if (*c.error == 0) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->scope, "global");
      EXPECT_EQ(r->run_mode, "immediate");
      EXPECT_TRUE(r->enabled);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
  // Only the reader of JSON text can notice a repeated member, because a parsed object keeps one
  // value for each name. The column number is left out of the comparison.
  auto dup = parse_automation_rule_input_json(R"({"name":"a","name":"b","triggerEvent":"t"})");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.status().message().starts_with("duplicate field `name` at line 1 column"));
}

// Normalising trims each comma-separated piece and turns a singular domain into its plural, so
// `page.created` becomes `pages.created`. It is case-sensitive and needs the dot: `Page.created`
// and `page` stay as they are. Empty pieces survive, as in `a,,b`, which lets the later check
// refuse them.
TEST(AutomationRuleInputTest, NormalisesTriggersAndEventTypeConditions) {
  auto r = parse_automation_rule_input_value(json::parse(R"({"name":"n","triggerEvent":" page.created , block.updated ",
     "conditions":[{"type":"any","any":[{"type":"event_type_is","value":"page.created"}]},
                   {"type":"payload_equals","path":"p","value":"page.created"}]})"));
  ASSERT_OK(r);
  normalize_automation_rule_input(*r);
  EXPECT_EQ(r->trigger_event, "pages.created,blocks.updated");
  // The rewrite reaches conditions nested inside `any`, but the equal text in a `payload_equals`
  // condition is plain data and must stay.
  EXPECT_EQ(r->conditions[0].any[0].value, "pages.created");
  EXPECT_EQ(r->conditions[1].value, "page.created");
  EXPECT_EQ(normalize_trigger("a,,b"), "a,,b");
  EXPECT_EQ(normalize_automation_event_type(" workbench.review_due "), "workbenches.review_due");
  EXPECT_EQ(normalize_automation_event_type("Page.created"), "Page.created");
  EXPECT_EQ(normalize_automation_event_type("page"), "page");
}

TEST(AutomationRuleInputTest, WritesAllSeventeenKeys) {
  auto c = parse_automation_condition_value(json::parse(R"(["always"])"));
  ASSERT_OK(c);
  // The condition was given by type alone, yet each member is written: absent texts as null,
  // absent lists as empty lists. The order is fixed and not alphabetical, so the text is compared
  // whole.
  EXPECT_EQ(write_condition_list_json({*c}),
            R"([{"type":"always","entityType":null,"fieldDefId":null,"supertagId":null,"value":null,)"
            R"("contains":null,"eventType":null,"entityId":null,"actor":null,"source":null,"path":null,)"
            R"("operator":null,"dsl":null,"any":[],"all":[],"not":[],"negate":false}])");
}

// A pattern is a comma-separated list of trimmed pieces, and one match is enough. `pages.*` stands
// for what follows `pages.`, so it takes `pages.x.y` but neither `pages` nor `pagesx.created`. The
// star works alone or after the dot; in `*.created` or `pages*` it is no wildcard.
TEST(AutomationTriggerTest, Patterns) {
  struct Case {
    const char* pattern;
    const char* type;
    bool want;
  } cases[] = {
      {"pages.*", "pages.created", true},   {"pages.*", "pages.x.y", true},
      {"pages.*", "pages", false},          {"pages.*", "pagesx.created", false},
      {"*", "chains.node.completed", true}, {" pages.created , blocks.* ", "blocks.moved", true},
      {"*.created", "pages.created", false}, {"pages*", "pages.created", false},
      {"", "", true},                       {"a,,b", "b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trigger_event_matches(c.pattern, c.type), c.want) << c.pattern << " / " << c.type;
  }
}

// Several cases show which member counts when more than one is given. `actor_is` takes a blank
// `value` before a filled `actor` and fails, whereas `chain_is` passes over the blank one to
// `entityId`. For `content_contains` an empty `contains` wins over `value`. Children are checked
// too: an empty `any` inside `all` gives the same message as one at the top.
TEST(AutomationValidationTest, ConditionAndFieldMessages) {
  struct Case {
    const char* name;
    const char* rule;  // merged over a valid rule
    // Empty means the rule passes, `?` means it fails with some message, and other texts are the
    // start of the message expected.
    const char* error;
  } cases[] = {
      {"valid", "{}", ""},
      {"blank name", R"({"name":" \u3000"})", "Automation rule name is required"},
      {"no actions", R"({"actions":[]})", "Automation rule must contain at least one action"},
      {"empty piece", R"({"triggerEvent":"pages.created,,pages.updated"})",
       "Automation triggerEvent contains an empty pattern"},
      {"no dot", R"({"triggerEvent":"pages"})",
       "Automation triggerEvent must look like domain.event, domain.*, or *: pages"},
      {"unknown domain", R"({"triggerEvent":"nope.*"})", "Unknown automation event domain: nope"},
      {"unknown event", R"({"triggerEvent":"pages.exploded"})", "Unknown automation event: pages.exploded"},
      {"star and event", R"({"triggerEvent":"*,chains.node.completed"})", ""},
      {"scope", R"({"scope":"workbench"})", "Unsupported automation scope: workbench"},
      {"scope id", R"({"scope":"page"})", "Automation scope 'page' requires scopeId"},
      {"run mode", R"({"runMode":"later"})", "Unsupported automation runMode: later"},
      {"unknown type", R"({"conditions":[{"type":" always"}]})", "Unsupported automation condition:  always"},
      {"any without children", R"({"conditions":[{"type":"any","all":[{"type":"always"}]}]})",
       "Automation 'any' condition requires children"},
      {"nested child", R"({"conditions":[{"type":"all","all":[{"type":"any"}]}]})",
       "Automation 'any' condition requires children"},
      {"blank value first", R"({"conditions":[{"type":"actor_is","value":"  ","actor":"me"}]})",
       "Automation condition 'actor_is' requires a value"},
      {"event type only", R"({"conditions":[{"type":"actor_is","eventType":"x"}]})", ""},
      {"entity fallback", R"({"conditions":[{"type":"chain_is","value":" ","entityId":"c1"}]})", ""},
      {"field first", R"({"conditions":[{"type":"field_changed_to","value":"x"}]})",
       "Automation condition 'field_changed_to' requires fieldDefId"},
      {"changed to value", R"({"conditions":[{"type":"field_changed_to","fieldDefId":"f"}]})",
       "Automation field_changed_to requires value"},
      {"from to", R"({"conditions":[{"type":"field_changed_from_to","fieldDefId":"f","value":"b"}]})",
       "Automation field_changed_from_to requires contains(old value) and value(new value)"},
      {"empty contains wins", R"({"conditions":[{"type":"content_contains","contains":"","value":"x"}]})",
       "Automation condition 'content_contains' requires text"},
      {"regex", R"({"conditions":[{"type":"content_regex","value":"(a"}]})", "Invalid automation regex: "},
      {"query value", R"({"conditions":[{"type":"query_matches","value":"x"}]})", ""},
      {"payload path", R"({"conditions":[{"type":"payload_exists"}]})", "Automation payload_exists requires path"},
      {"odd operator", R"({"conditions":[{"type":"payload_compare","path":"a","operator":"GT"}]})", ""},
      {"action input", R"({"actions":[{"actionId":"pages.create","input":{"title":"t","bogus":1}}]})", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json rule = {{"name", "r"},
                 {"triggerEvent", "pages.created"},
                 {"actions", json::array({{{"actionId", "pages.create"}, {"input", {{"title", "{{page.title}}"}}}}})}};
    // A merge patch replaces whole arrays, so `actions: []` empties the list rather than adding to
    // it, while members the patch does not name keep their valid values.
    rule.merge_patch(json::parse(c.rule));
    auto input = parse_automation_rule_input_value(rule);
    ASSERT_OK(input);
    // Normalising leaves condition types alone: ` always` arrives at the check with its leading
    // space and is refused.
    normalize_automation_rule_input(*input);
    Status st = check_automation_rule_fields(*input);
    std::string want = c.error;
    if (want.empty()) {
      EXPECT_OK(st);
    } else if (want == "?") {
      EXPECT_FALSE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.message().starts_with(want)) << st.message();
    }
  }
}

// Gives each test a database of its own and the real automation engine behind the actions. The
// dispatcher is installed for the whole process, not for one database, so TearDown has to remove
// it, or later tests that run actions would dispatch too.
class AutomationDbTest : public ::testing::Test {
 protected:
  void SetUp() override { install_automation(); }
  void TearDown() override { install_automation_dispatcher(nullptr); }
  db::Database& db() { return tdb_.db(); }

  // Returns the first column of the first row. No row and an SQL NULL both give an empty string,
  // so a test cannot tell these two apart through it.
  std::string text(const std::string& sql) {
    db::Stmt s = db().prepare_uncached(sql);
    auto row = s.step();
    EXPECT_TRUE(row.ok()) << sql;
    return row.ok() && *row && !s.is_null(0) ? s.text(0) : "";
  }
  // `where` defaults to `1`, which holds for each row. If the SQL fails, text() returns an empty
  // string and std::stoll throws, which ends the test.
  int64_t count(const std::string& table, const std::string& where = "1") {
    return std::stoll(text("SELECT count(*) FROM " + table + " WHERE " + where));
  }
  // Takes a rule through the parser and then the store, and returns the stored rule. That one can
  // differ from the input: its trigger is already normalised. If the store refuses it, the test is
  // marked failed and goes on with an empty rule.
  AutomationRule rule(json input) {
    auto parsed = parse_automation_rule_input_value(input);
    EXPECT_OK(parsed);
    auto r = create_automation_rule(db(), *parsed);
    EXPECT_OK(r);
    return r.ok() ? *r : AutomationRule{};
  }
  static json act(const char* id, json input) { return {{"actionId", id}, {"input", std::move(input)}}; }
  Result<actions::ActionResult> exec(const char* id, json input) {
    ActionInvocation inv;
    inv.action_id = id;
    inv.input = std::move(input);
    return actions::execute_action(db(), inv);
  }
  // Finds the new page's id by its title. The title therefore has to be unique within the test and
  // free of single quotes, because it is placed into the SQL text as it is.
  std::string new_page(const std::string& title) {
    auto r = exec("pages.create", {{"title", title}});
    EXPECT_OK(r);
    return r.ok() ? text("SELECT id FROM pages WHERE title='" + title + "'") : "";
  }

  testing::TestDb tdb_;
};

// Each condition in the table is judged alone against one of two events. An unknown type is simply
// false, and `negate` turns that into true. An empty `any` is false and an empty `all` true. `not`
// is the opposite of `all`, not of `any`: with one true and one false child it holds, with two
// true ones or none it does not.
TEST_F(AutomationDbTest, ConditionsAgainstEvents) {
  std::string page = new_page("P");
  ASSERT_OK(db().exec("INSERT INTO blocks(id,page_id,left_pos,content,created_at,updated_at) VALUES('b1','" + page +
                      "',1,'Hello World 42','t','t');"
                      "INSERT INTO supertags(id,name,created_at) VALUES('s1','tag','t');"
                      "INSERT INTO block_supertags(block_id,supertag_id) VALUES('b1','s1');"));
  // The payload tells kinds of comparison apart. `n` is 9: `payload_equals` compares text, so
  // `9.0` differs from it, while `payload_compare` with `gt` and `10` is false because 9 is the
  // smaller number; as text `9` would sort after `10`. `nul` equals a condition that has no value.
  AutomationEvent block_event{.id = "e", .event_type = "blocks.updated", .entity_type = "blocks",
                              .entity_id = "b1", .actor = "user", .source = "web",
                              .payload = json::parse(R"({"n":9,"nul":null,"items":[{"id":"x"}],"s":" 9"})")};
  // Field conditions take the field from `input.fieldDefId` and the two values from `result.data`.
  // An event without these, such as the block event, makes `field_old_equals` false instead of
  // failing.
  AutomationEvent field_event{.id = "f", .event_type = "fields.changed", .entity_type = "blocks",
                              .entity_id = "b1", .actor = "sync", .source = "web",
                              .payload = json::parse(R"({"input":{"fieldDefId":"fd"},
                                 "result":{"data":{"oldValue":"a","newValue":"b"}}})")};
  struct Case {
    const char* condition;
    const AutomationEvent* event;
    bool want;
  } cases[] = {
      {R"({"type":"always"})", &block_event, true},
      {R"({"type":"Always"})", &block_event, false},
      {R"({"type":"Always","negate":true})", &block_event, true},
      {R"({"type":"any"})", &block_event, false},
      {R"({"type":"all"})", &block_event, true},
      {R"({"type":"not"})", &block_event, false},
      {R"({"type":"not","not":[{"type":"always"},{"type":"always"}]})", &block_event, false},
      {R"({"type":"not","not":[{"type":"always"},{"type":"Always"}]})", &block_event, true},
      {R"({"type":"actor_is_not_sync"})", &field_event, false},
      {R"({"type":"actor_is_not_sync"})", &block_event, true},
      {R"({"type":"actor_is","actor":"user"})", &block_event, true},
      {R"({"type":"event_type_is","value":"blocks.*"})", &block_event, true},
      {R"({"type":"chain_is","entityId":"  ","value":"c1"})", &block_event, false},
      {R"({"type":"payload_equals","path":"nul"})", &block_event, true},
      {R"({"type":"payload_equals","path":"n","value":"9"})", &block_event, true},
      {R"({"type":"payload_equals","path":"n","value":"9.0"})", &block_event, false},
      {R"({"type":"payload_compare","path":"n","operator":"gt","value":"10"})", &block_event, false},
      {R"({"type":"payload_compare","path":"n","operator":"gt","value":"x"})", &block_event, true},
      {R"({"type":"payload_compare","path":"s","operator":"lt","value":"10"})", &block_event, true},
      {R"({"type":"payload_compare","path":"n","operator":"GT","value":"1"})", &block_event, false},
      {R"({"type":"payload_exists","path":"$.items.0.id"})", &block_event, true},
      {R"({"type":"payload_exists","path":"items.+0.id"})", &block_event, true},
      {R"({"type":"payload_exists","path":"items.-1.id"})", &block_event, false},
      {R"({"type":"payload_exists","path":"items..0"})", &block_event, true},
      {R"({"type":"has_supertag","supertagId":"s1"})", &block_event, true},
      {R"({"type":"has_supertag","supertagId":"s2"})", &block_event, false},
      {R"({"type":"content_contains","value":"World"})", &block_event, true},
      {R"({"type":"content_regex","value":"\\d+$"})", &block_event, true},
      {R"({"type":"content_regex","value":"^World"})", &block_event, false},
      {R"({"type":"field_empty","fieldDefId":"fd"})", &block_event, true},
      {R"({"type":"field_equals","fieldDefId":"fd"})", &block_event, true},
      {R"({"type":"field_contains","fieldDefId":"fd"})", &block_event, false},
      {R"({"type":"field_changed","fieldDefId":"fd"})", &field_event, true},
      {R"({"type":"field_changed","fieldDefId":"other"})", &field_event, false},
      {R"({"type":"field_changed_from_to","fieldDefId":"fd","contains":"a","value":"b"})", &field_event, true},
      {R"({"type":"field_changed_to","fieldDefId":"fd","value":"a"})", &field_event, false},
      {R"({"type":"field_new_equals","value":"b"})", &field_event, true},
      {R"({"type":"field_old_equals","value":"a"})", &field_event, true},
      {R"({"type":"field_old_equals","value":"a"})", &block_event, false},
      {R"({"type":"review_due"})", &block_event, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    auto cond = parse_automation_condition_value(json::parse(c.condition));
    ASSERT_OK(cond);
    auto held = evaluate_automation_condition(db(), {*cond}, *c.event);
    ASSERT_OK(held);
    EXPECT_EQ(*held, c.want);
  }
  // An error ends an any list; a list stops at its first false node.
  auto bad = parse_automation_condition_value(json::parse(R"({"type":"content_regex","value":"(a"})"));
  auto any = parse_automation_condition_value(json::parse(R"({"type":"any","any":[{"type":"content_regex","value":"(a"},{"type":"always"}]})"));
  // The capital letter makes this an unknown type, so it serves as a condition that is false.
  auto never = parse_automation_condition_value(json::parse(R"({"type":"Always"})"));
  EXPECT_FALSE(evaluate_automation_condition(db(), {*any}, block_event).ok());
  // The false node comes first, so the broken pattern behind it is not reached and the call
  // succeeds. In the `any` list above the broken pattern comes first and its error is returned,
  // although `always` follows.
  auto stopped = evaluate_automation_condition(db(), {*never, *bad}, block_event);
  ASSERT_OK(stopped);
  EXPECT_FALSE(*stopped);
}

// An immediate rule that succeeds leaves its effect and a success count in the statistics; no rows
// stay behind for it in the run, event or invocation tables. The caller learns what ran from the
// `automation` member of the action's own result.
TEST_F(AutomationDbTest, RuleOnPageCreationRunsItsActionAndLeavesNoTrace) {
  AutomationRule r = rule({{"name", "seed block"},
                           {"triggerEvent", "page.created"},
                           {"actions", {act("blocks.create", {{"pageId", "{{entityId}}"}, {"content", "on {{page.title}}"}})}}});
  EXPECT_EQ(r.trigger_event, "pages.created");
  auto created = exec("pages.create", {{"title", "Inbox"}});
  ASSERT_OK(created);
  EXPECT_EQ(created->data["automation"]["rulesMatched"], 1);
  EXPECT_EQ(created->data["automation"]["actionsExecuted"], 1);
  EXPECT_EQ(text("SELECT content FROM blocks"), "on Inbox");
  EXPECT_EQ(count("automation_rule_runs"), 0);
  EXPECT_EQ(count("automation_events"), 0);
  EXPECT_EQ(count("action_invocations", "actor='automation'"), 0);
  auto stats = list_automation_rule_stats(db());
  ASSERT_OK(stats);
  ASSERT_EQ(stats->size(), 1u);
  EXPECT_EQ((*stats)[0].success_count, 1);
}

// A kill at any step of an action and its follow-up leaves what another
// connection sees committed at that moment: the page and the blocks its
// rule makes must be there together or not at all. The dispatcher below
// looks from a second connection as each follow-up starts and ends.
struct CommittedView {
  int64_t pages = 0, blocks = 0;
  bool operator==(const CommittedView&) const = default;
};
// The dispatcher's parameters have no place for a test's own data, so it is kept in globals. The
// path is borrowed from the test database and is valid only while that database lives; the views
// must be cleared before each use.
const std::filesystem::path* g_kill_path = nullptr;
std::vector<CommittedView> g_kill_views;

// Opens a new connection for each look, which sees committed data only. The ASSERT macros require
// a function returning void; a failed one leaves this function early, so no view is recorded and
// the test itself goes on.
void look_as_a_restart_would() {
  auto other = db::Database::open(*g_kill_path);
  ASSERT_OK(other);
  auto pages = db::query_int(**other, "SELECT count(*) FROM pages WHERE title = 'Killed'");
  auto blocks = db::query_int(**other, "SELECT count(*) FROM blocks WHERE content = 'made by rule'");
  ASSERT_OK(pages);
  ASSERT_OK(blocks);
  g_kill_views.push_back({*pages, *blocks});
}

// Passes its arguments unchanged to the real dispatch and looks once before and once after it. The
// look before must not see the page yet, as the rule's blocks are still to come.
Result<AutomationDispatchSummary> dispatch_between_looks(db::Database& db, const AutomationEventInput& event,
                                                         uint32_t depth, const std::optional<std::string>& rule_id) {
  look_as_a_restart_would();
  auto summary = dispatch_automation_event(db, event, depth, rule_id);
  look_as_a_restart_would();
  return summary;
}

TEST_F(AutomationDbTest, AnActionAndItsFollowUpCommitTogether) {
  // Three equal actions make a half-done follow-up visible: a commit between them would show one
  // page with one or two blocks, which is neither of the allowed states.
  json make = act("blocks.create", {{"pageId", "{{entityId}}"}, {"content", "made by rule"}});
  rule({{"name", "three blocks"}, {"triggerEvent", "pages.created"}, {"actions", {make, make, make}}});
  g_kill_path = &tdb_.handle().db_path();
  g_kill_views.clear();
  install_automation_dispatcher(dispatch_between_looks);
  auto created = exec("pages.create", {{"title", "Killed"}});
  install_automation();
  ASSERT_OK(created);
  EXPECT_EQ(created->data["automation"]["actionsExecuted"], 3);
  // Without a single look the loop below would pass having checked nothing.
  ASSERT_FALSE(g_kill_views.empty());
  const CommittedView none{0, 0}, whole{1, 3};
  for (size_t i = 0; i < g_kill_views.size(); ++i) {
    SCOPED_TRACE("look " + std::to_string(i));
    const CommittedView& v = g_kill_views[i];
    EXPECT_TRUE(v == none || v == whole) << v.pages << " page(s), " << v.blocks << " block(s)";
  }
  // Once, and only once.
  EXPECT_EQ(count("blocks", "content = 'made by rule'"), 3);
  auto stats = list_automation_rule_stats(db());
  ASSERT_OK(stats);
  ASSERT_EQ(stats->size(), 1u);
  EXPECT_EQ((*stats)[0].success_count, 1);
}

// Dispatch runs inside the transactions of actions, so the triggers that
// keep the parsed rules fresh can be made inside one and rolled back with
// it; a rule made after that is still seen.
TEST_F(AutomationDbTest, RulesMadeAfterARolledBackDispatchAreSeen) {
  AutomationEventInput ev{.event_type = "views.created", .entity_type = "views", .entity_id = "v",
                          .actor = "user", .source = "web"};
  {
    auto txn = db::Transaction::begin(db(), db::TxnMode::kImmediate);
    ASSERT_OK(txn);
    // The first dispatch on this database happens inside the transaction, so what it sets up there
    // is undone by the rollback.
    auto none = emit_automation_event(db(), ev, 0);
    ASSERT_OK(none);
    EXPECT_EQ(none->rules_evaluated, 0u);
    txn->rollback();
  }
  rule({{"name", "late"}, {"triggerEvent", "views.created"}, {"runMode", "manual"},
        {"actions", {act("pages.create", {{"title", "x"}})}}});
  auto seen = emit_automation_event(db(), ev, 0);
  ASSERT_OK(seen);
  // Were the dispatcher to rely on triggers that the rollback removed, it would go on with the
  // empty rule list it read before and report 0.
  EXPECT_EQ(seen->rules_evaluated, 1u);
}

// Evaluated and matched are different counts: a rule whose trigger fits is evaluated even when its
// scope excludes the event, so the first stays 1 in each case and the second follows `want`. A
// block scope is met by an event on that block or by `blockId` in the payload; a page event that
// merely has the same id does not count.
TEST_F(AutomationDbTest, ScopesAndDisabledRules) {
  std::string p1 = new_page("One"), p2 = new_page("Two");
  ASSERT_OK(db().exec("INSERT INTO blocks(id,page_id,left_pos,content,created_at,updated_at) VALUES('b1','" + p1 +
                      "',1,'x','t','t')"));
  json action = act("pages.update", {{"id", p2}, {"title", "hit {{block.content}}"}});
  struct Case {
    const char* name;
    json scope;
    json event;  // emit arguments
    bool want;
  } cases[] = {
      {"global", {{"scope", "global"}}, {{"entityType", "blocks"}, {"entityId", "b1"}}, true},
      {"block by entity", {{"scope", "block"}, {"scopeId", "b1"}}, {{"entityType", "blocks"}, {"entityId", "b1"}}, true},
      {"block by payload", {{"scope", "block"}, {"scopeId", "b1"}},
       {{"entityType", "pages"}, {"entityId", p1}, {"payload", {{"blockId", "b1"}}}}, true},
      {"block other", {{"scope", "block"}, {"scopeId", "b1"}}, {{"entityType", "pages"}, {"entityId", "b1"}}, false},
      {"entity", {{"scope", "entity"}, {"scopeId", "b1"}}, {{"entityType", "x"}, {"entityId", "b1"}}, true},
      {"page by block row", {{"scope", "page"}, {"scopeId", p1}}, {{"entityType", "blocks"}, {"entityId", "b1"}}, true},
      {"page other", {{"scope", "page"}, {"scopeId", p2}}, {{"entityType", "blocks"}, {"entityId", "b1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db().exec("DELETE FROM automation_rules"));
    json in = {{"name", "s"}, {"triggerEvent", "blocks.updated"}, {"actions", {action}}};
    in.merge_patch(c.scope);
    AutomationRule r = rule(in);
    AutomationEventInput ev{.event_type = "blocks.updated", .entity_type = c.event["entityType"],
                            .entity_id = c.event["entityId"], .actor = "user", .source = "web",
                            .payload = c.event.value("payload", json())};
    auto s = emit_automation_event(db(), ev, 0);
    ASSERT_OK(s);
    EXPECT_EQ(s->rules_evaluated, 1u);
    EXPECT_EQ(s->rules_matched, c.want ? 1u : 0u);
    EXPECT_TRUE(s->errors.empty()) << s->errors.front();
    ASSERT_OK(set_automation_rule_enabled(db(), r.id, false));
    // A disabled rule is not evaluated even when the caller asks for it by id.
    auto off = emit_automation_event(db(), ev, 0, r.id);
    ASSERT_OK(off);
    EXPECT_EQ(off->rules_evaluated, 0u);
  }
  EXPECT_EQ(text("SELECT title FROM pages WHERE id='" + p2 + "'"), "hit x");
}

TEST_F(AutomationDbTest, RulesTriggeringEachOtherStopAtTheDepthLimit) {
  rule({{"name", "A"}, {"triggerEvent", "pages.created"},
        {"actions", {act("blocks.create", {{"pageId", "{{entityId}}"}})}}});
  rule({{"name", "B"}, {"triggerEvent", "blocks.created"}, {"actions", {act("pages.create", {{"title", "loop"}})}}});
  ASSERT_OK(exec("pages.create", {{"title", "start"}}));
  // Dispatch depths 1..5 alternate A (odd) and B (even); the action at depth 5 raises nothing.
  EXPECT_EQ(count("pages"), 3);
  // Pages: the first one and those made at depths 2 and 4. Blocks: those made at depths 1, 3 and
  // 5. A different limit changes these counts.
  EXPECT_EQ(count("blocks"), 3);
  AutomationEventInput ev{.event_type = "pages.created", .entity_type = "pages", .entity_id = "x"};
  // Dispatching directly at depth 6 is past the limit. The call still succeeds: the rule is
  // evaluated but not matched, the reason lands in the summary's errors and no event row is
  // written.
  auto deep = emit_automation_event(db(), ev, 6);
  ASSERT_OK(deep);
  EXPECT_EQ(deep->rules_evaluated, 1u);
  EXPECT_EQ(deep->rules_matched, 0u);
  EXPECT_EQ(deep->errors, std::vector<std::string>{std::string(kDepthLimitReached)});
  EXPECT_EQ(count("automation_events"), 0);
}

// One event meets four rules that all match but may not run at once. Each leaves a waiting run,
// and three of these are then followed further: one through the queue, one by a manual start and
// one by a cancel.
TEST_F(AutomationDbTest, ConfirmationManualAndQueueRoads) {
  std::string page = new_page("Target");
  // This rule asks for no confirmation; its run waits for one because deleting a page counts as
  // destructive. That is the second `pending_confirmation` in the list below.
  rule({{"name", "destructive"}, {"triggerEvent", "views.created"}, {"actions", {act("pages.delete", {{"id", page}})}}});
  rule({{"name", "confirm"}, {"triggerEvent", "views.created"}, {"requireConfirmation", true},
        {"actions", {act("pages.update", {{"id", page}, {"title", "confirmed"}})}}});
  rule({{"name", "manual"}, {"triggerEvent", "views.created"}, {"runMode", "manual"},
        {"actions", {act("pages.update", {{"id", page}, {"title", "manual"}})}}});
  rule({{"name", "queued"}, {"triggerEvent", "views.created"}, {"runMode", "queued"},
        {"actions", {act("pages.update", {{"id", page}, {"title", "queued"}})}}});
  AutomationEventInput ev{.event_type = "views.created", .entity_type = "views", .entity_id = "v"};
  auto s = emit_automation_event(db(), ev, 0);
  ASSERT_OK(s);
  EXPECT_EQ(s->rules_matched, 4u);
  EXPECT_EQ(s->actions_executed, 0u);
  EXPECT_EQ(text("SELECT group_concat(status, ',') FROM (SELECT status FROM automation_rule_runs ORDER BY status)"),
            "manual,pending_confirmation,pending_confirmation,queued");
  auto pending = list_automation_pending_runs(db());
  ASSERT_OK(pending);
  // Pending covers each of the waiting states, queued and manual included. The actions in it are
  // already rendered and bear the actor `automation`.
  ASSERT_EQ(pending->size(), 4u);
  EXPECT_EQ((*pending)[0].rendered_actions[0].actor, "automation");

  auto none = process_automation_queue(db(), 0);
  ASSERT_OK(none);
  EXPECT_EQ(none->rules_evaluated, 0u);
  // Takes queued runs only: one action runs although four runs are waiting.
  auto q = process_automation_queue(db(), 20);
  ASSERT_OK(q);
  EXPECT_EQ(q->actions_executed, 1u);
  EXPECT_EQ(text("SELECT title FROM pages WHERE id='" + page + "'"), "queued");

  std::string manual = text("SELECT id FROM automation_rule_runs WHERE status='manual'");
  ASSERT_OK(execute_automation_run(db(), manual, 0));
  EXPECT_EQ(text("SELECT title FROM pages WHERE id='" + page + "'"), "manual");
  // A run that succeeded has been removed, so a second start finds no row and names the state as
  // `missing`.
  auto again = execute_automation_run(db(), manual, 0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().message(), "Automation run " + manual + " cannot be executed while missing");

  std::string confirm = text(
      "SELECT r.id FROM automation_rule_runs r JOIN automation_rules a ON a.id=r.rule_id WHERE a.name='confirm'");
  ASSERT_OK(cancel_automation_pending_run(db(), confirm));
  // Cancelling an unknown run is no error, so cancelling twice succeeds as well.
  ASSERT_OK(cancel_automation_pending_run(db(), "no-such-run"));
  EXPECT_EQ(count("automation_rule_runs"), 1);
  EXPECT_EQ(count("automation_events"), 1);  // the destructive run still needs it
}

// The first action succeeds and the second names a page that does not exist. The whole run is
// undone, so the title stays `Kept`, no actions are counted as executed and no invocation rows
// remain. The dispatch itself still returns a summary, with the failure in its errors.
TEST_F(AutomationDbTest, FailingRunRollsBackAndFoldsRepeatedFailures) {
  std::string page = new_page("Kept");
  AutomationRule r = rule({{"name", "two steps"}, {"triggerEvent", "views.created"},
                           {"actions", {act("pages.update", {{"id", page}, {"title", "changed"}}),
                                        act("pages.update", {{"id", "{{entityId}}"}, {"title", "x"}})}}});
  auto emit = [&](const char* entity) {
    AutomationEventInput ev{.event_type = "views.created", .entity_type = "views", .entity_id = entity};
    return emit_automation_event(db(), ev, 0);
  };
  for (int i = 0; i < 3; ++i) {
    auto s = emit("missing-page");
    ASSERT_OK(s);
    EXPECT_EQ(s->actions_executed, 0u);
    ASSERT_EQ(s->errors.size(), 1u);
  }
  // The same failure for the same entity raises a counter on one row; another entity gets a row of
  // its own. Three and one give `1,3`, while the statistics below add them up to 4.
  ASSERT_OK(emit("other-missing"));
  EXPECT_EQ(text("SELECT title FROM pages WHERE id='" + page + "'"), "Kept");
  EXPECT_EQ(text("SELECT group_concat(occurrence_count, ',') FROM (SELECT occurrence_count FROM "
                 "automation_rule_runs ORDER BY occurrence_count)"),
            "1,3");
  EXPECT_EQ(count("automation_rule_runs", "status='error' AND actions_executed=0 AND changed_json='[]'"), 2);
  EXPECT_EQ(count("action_invocations", "actor='automation'"), 0);
  auto stats = list_automation_rule_stats(db());
  ASSERT_OK(stats);
  ASSERT_EQ(stats->size(), 1u);
  EXPECT_EQ((*stats)[0].failure_count, 4);
  EXPECT_TRUE((*stats)[0].last_error.has_value());

  // Deleting the rule takes its runs, their events and its statistics.
  ASSERT_OK(delete_automation_rule(db(), r.id));
  EXPECT_EQ(count("automation_rule_runs"), 0);
  EXPECT_EQ(count("automation_events"), 0);
  EXPECT_EQ(count("automation_rule_stats"), 0);
}

// The enabled rules are kept between dispatches: a change on this
// connection (even by plain SQL, or rolled back) and a commit by another
// connection must both be seen by the next dispatch.
TEST_F(AutomationDbTest, KeptRulesFollowEveryChange) {
  AutomationEventInput ev{.event_type = "views.created", .entity_type = "views", .entity_id = "v"};
  // On a failed dispatch this returns 99, a count that none of the checks expects.
  auto evaluated = [&] {
    auto s = emit_automation_event(db(), ev, 0);
    EXPECT_OK(s);
    return s.ok() ? s->rules_evaluated : 99;
  };
  std::string page = new_page("Cache");
  json update = act("pages.update", {{"id", page}, {"title", "t"}});
  AutomationRule r = rule({{"name", "c"}, {"triggerEvent", "views.created"}, {"actions", {update}}});
  EXPECT_EQ(evaluated(), 1u);
  ASSERT_OK(db().exec("UPDATE automation_rules SET enabled=0"));
  EXPECT_EQ(evaluated(), 0u);
  ASSERT_OK(db().exec("BEGIN; UPDATE automation_rules SET enabled=1; ROLLBACK;"));
  EXPECT_EQ(evaluated(), 0u);
  auto other = db::Database::open(db().path());
  ASSERT_OK(other);
  // This write does not pass through the first connection, so what that one keeps has to be
  // checked against the database and not only against its own changes.
  ASSERT_OK((*other)->exec("UPDATE automation_rules SET enabled=1"));
  EXPECT_EQ(evaluated(), 1u);
  ASSERT_OK((*other)->exec("UPDATE automation_rules SET trigger_event='pages.created'"));
  EXPECT_EQ(evaluated(), 0u);
  (void)r;
}

// Covers both ends of the store: a rule that fails the checks writes no row, and a stored row
// whose conditions were overwritten with broken text can still be listed.
TEST_F(AutomationDbTest, StoreRefusesBadRulesAndKeepsOrder) {
  auto bad = parse_automation_rule_input_value(json::parse(R"({"name":"x","triggerEvent":"pages.nope",
      "actions":[{"actionId":"pages.create","input":{"title":"t"}}]})"));
  ASSERT_OK(bad);
  auto refused = create_automation_rule(db(), *bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "Unknown automation event: pages.nope");
  EXPECT_EQ(count("automation_rules"), 0);
  auto missing = set_automation_rule_enabled(db(), "nope", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "Query returned no rows");

  AutomationRule a = rule({{"name", "a"}, {"triggerEvent", "pages.created"}, {"enabled", false},
                           {"description", "d"}, {"actions", {act("pages.create", {{"title", "t"}})}}});
  auto in = parse_automation_rule_input_value(
      json{{"name", "a2"}, {"triggerEvent", "pages.*"}, {"actions", {act("pages.create", {{"title", "t"}})}}});
  // An update replaces the whole rule, not just the members given: the new input names neither
  // `enabled` nor `description`, so they go back to `true` and empty. The creation time is kept.
  auto updated = update_automation_rule(db(), a.id, *in);
  ASSERT_OK(updated);
  EXPECT_TRUE(updated->enabled);
  EXPECT_EQ(updated->description, "");
  EXPECT_EQ(updated->created_at, a.created_at);
  // Text that is not JSON reads as no conditions, and an `enabled` of 2 reads as true.
  ASSERT_OK(db().exec("UPDATE automation_rules SET conditions_json='not json', enabled=2"));
  auto listed = list_automation_rules(db());
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].conditions.empty());
  EXPECT_TRUE((*listed)[0].enabled);
}

}  // namespace
}  // namespace tavrin::automation

namespace tavrin::automation {
namespace {

// Describing is lenient: a type without a phrase is named as unknown, a missing operator is told
// as `eq` and a missing value as nothing. `field_changed_to` is such a type although the evaluator
// knows it. For `actor_is` the member `eventType` comes before `actor`, so `x` is shown and not
// `me`.
TEST(AutomationExplainTest, PhrasesAndVariables) {
  struct Case {
    const char* condition;
    const char* phrase;
  } cases[] = {
      {R"({"type":"always","negate":true})", "不是（总是通过）"},
      {R"({"type":"any","any":[{"type":"always"},{"type":"review_due"}]})", "任一条件满足（总是通过；思考复盘提醒到期）"},
      {R"({"type":"any"})", "任一条件满足（）"},
      {R"({"type":"field_changed_to","fieldDefId":"f","value":"v"})", "未知条件 `field_changed_to`"},
      {R"({"type":"Always"})", "未知条件 `Always`"},
      {R"({"type":"payload_compare","path":"a"})", "事件数据 a eq "},
      {R"({"type":"field_equals","fieldDefId":"f"})", "字段 f 等于 "},
      {R"({"type":"actor_is","actor":"me","eventType":"x"})", "操作者是 x"},
  };
  for (const Case& c : cases) {
    auto cond = parse_automation_condition_value(json::parse(c.condition));
    ASSERT_OK(cond);
    EXPECT_EQ(describe_automation_condition(*cond), c.phrase) << c.condition;
  }
  // The same variable stands twice, with and without inner blanks. The list holds it once, without
  // blanks, and variables of the conditions are collected as well as those of the actions. The
  // summary keeps the text as written.
  auto input = parse_automation_rule_input_value(json::parse(R"({"name":"n","triggerEvent":"pages.created",
      "conditions":[{"type":"always","value":"{{block.id}}"}],
      "actions":[{"actionId":"pages.create","input":{"title":"{{event.entityId}} {{ event.entityId }}"}}]})"));
  ASSERT_OK(input);
  auto x = explain_automation_rule(*input);
  ASSERT_OK(x);
  EXPECT_EQ(x->summary, "当事件 `pages.created` 发生时，并且总是通过，则执行 `pages.create`，输入 "
                        "{\"title\":\"{{event.entityId}} {{ event.entityId }}\"}。");
  EXPECT_EQ(x->variables, (std::vector<std::string>{"{{block.id}}", "{{event.entityId}}"}));
  // A trigger with a star is told as any event of its domain, and empty condition and action lists
  // each have a phrase of their own.
  EXPECT_EQ(summarize_automation_rule("blocks.*", {}, {}).summary, "当任意 blocks 事件发生时，并且触发事件命中后总是运行。，则未配置动作。。");
  input->name = " ";
  EXPECT_EQ(explain_automation_rule(*input).status().message(), "Automation rule name is required");
}

// Validation reports its findings in a result instead of returning an error. The trigger is
// normalised on the way: `page.created` is accepted and shown as `pages.created`.
TEST(AutomationValidateTest, RiskRunModeAndUnresolvedVariables) {
  auto input = parse_automation_rule_input_value(json::parse(R"({"name":"n","triggerEvent":"page.created",
      "actions":[{"actionId":"pages.delete","input":{"id":"{{x.y}}"}},
                 {"actionId":"pages.create","input":{"title":"{{entity.title}} {{now}} {{entityRow.title}}"}}]})"));
  ASSERT_OK(input);
  AutomationRuleValidation v = validate_automation_rule(*input);
  EXPECT_FALSE(v.valid);
  EXPECT_EQ(v.normalized_trigger_event, "pages.created");
  // Names are listed without braces and sorted, not as met: `x.y` occurs first in the actions but
  // comes last here, and its error is the last one too. `entity.title` and `now` are known and
  // left out.
  EXPECT_EQ(v.unresolved_variables, (std::vector<std::string>{"entityRow.title", "x.y"}));
  EXPECT_EQ(v.errors.back(), "Unresolved automation variable: {{x.y}}");
  // One destructive action decides the risk of the whole rule, and with it the need for
  // confirmation. The effective run mode follows, although the rule's own mode is the default
  // `immediate`.
  EXPECT_EQ(v.risk, "destructive");
  EXPECT_TRUE(v.requires_confirmation);
  EXPECT_EQ(v.effective_run_mode, "pending_confirmation");
  EXPECT_TRUE(v.warnings.empty());
}

// A stored rule is read by storage class: a text column holding a BLOB
// fails the list, every dispatch and so an action's follow-up (a warning);
// texts that do not parse read as empty lists.
TEST_F(AutomationDbTest, StoredRulesReadByStorageClass) {
  struct Case {
    const char* name;
    const char* set;    // SQL assignment applied to the stored row
    const char* error;  // empty: the row reads
    // The stored row holds one `always` condition, hence the default of 1; only the case that
    // breaks the JSON expects 0.
    size_t conditions = 1;
  } cases[] = {
      {"a BLOB name", "name = CAST('n' AS BLOB)", "Invalid column type Blob at index: 1, name: name"},
      {"a BLOB actions text", "actions_json = CAST('[]' AS BLOB)",
       "Invalid column type Blob at index: 6, name: actions_json"},
      {"a BLOB scope id", "scope_id = x'00'", "Invalid column type Blob at index: 8, name: scope_id"},
      {"a text flag", "require_confirmation = 'yes'",
       "Invalid column type Text at index: 10, name: require_confirmation"},
      {"the first bad column is named", "updated_at = x'01', description = x'02'",
       "Invalid column type Blob at index: 2, name: description"},
      {"conditions that are not JSON", "conditions_json = 'not json'", "", 0},
      {"actions that are not a list", "actions_json = '{\"actionId\":\"pages.create\"}'", ""},
      {"enabled 2 reads as true", "enabled = 2", ""},
  };
  // Such rows come from other writers: another connection writes them,
  // past the capture triggers, which refuse a BLOB.
  auto other = db::Database::open(tdb_.handle().db_path());
  ASSERT_OK(other);
  ASSERT_EQ(sqlite3_db_config((*other)->raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr), SQLITE_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh row. Columns not named in the INSERT take the table's
    // defaults, so the rule has no actions unless the case sets them.
    ASSERT_OK((*other)->exec("DELETE FROM automation_rules;"
                        "INSERT INTO automation_rules(id,name,trigger_event,conditions_json,created_at,updated_at) "
                        "VALUES('r','stored','pages.created','[{\"type\":\"always\"}]','t','t');"
                        "UPDATE automation_rules SET " + std::string(c.set) + ";"));
    auto listed = list_automation_rules(db());
    AutomationEventInput ev{.event_type = "pages.created", .entity_type = "pages", .entity_id = "p",
                            .actor = "user", .source = "web"};
    auto dispatched = emit_automation_event(db(), ev, 0);
    // The page is made in each case, even where reading the rules fails: a follow-up that cannot
    // run becomes a warning on the action's result, not its failure.
    auto page = exec("pages.create", {{"title", std::string("T ") + c.name}});
    ASSERT_OK(page);
    if (*c.error != '\0') {
      // Columns are read in order, so with two bad ones the message names `description` at index 2
      // and not `updated_at`, although that one was assigned first.
      EXPECT_EQ(listed.status().message(), c.error);
      EXPECT_EQ(dispatched.status().message(), c.error);
      EXPECT_EQ(page->warnings, std::vector<std::string>{std::string("Automation follow-up failed: ") + c.error});
      continue;
    }
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE((*listed)[0].enabled);
    EXPECT_EQ((*listed)[0].conditions.size(), c.conditions);
    EXPECT_TRUE((*listed)[0].actions.empty());
    EXPECT_OK(dispatched);
    EXPECT_TRUE(page->warnings.empty());
  }
}

// Debugging goes through the whole decision without acting on it: each stored rule is reported,
// whether it would run or not, with one reason that stops it, and no event or run row is written.
TEST_F(AutomationDbTest, DebugReportsWhyRulesWouldOrWouldNotRun) {
  std::string page = new_page("Dbg");
  json update = act("pages.update", {{"id", page}, {"title", "{{entity.id}} {{nothing.here}}"}});
  AutomationRule off = rule({{"name", "off"}, {"triggerEvent", "views.created"}, {"enabled", false}, {"actions", {update}}});
  rule({{"name", "queued"}, {"triggerEvent", "views.created"}, {"runMode", "queued"}, {"actions", {update}},
        {"conditions", {{{"type", "always"}}, {{"type", "payload_exists"}, {"path", "missing"}}}}});
  rule({{"name", "scoped"}, {"triggerEvent", "views.created"}, {"scope", "entity"}, {"scopeId", "other"},
        {"actions", {update}}});
  rule({{"name", "now"}, {"triggerEvent", "views.*"}, {"actions", {update}}});
  AutomationEventInput ev{.event_type = "view.created", .entity_type = "views", .entity_id = "v1",
                          .actor = "user", .source = "web"};
  auto report = debug_automation_event(db(), ev, std::nullopt);
  ASSERT_OK(report);
  EXPECT_EQ(report->event.event_type, "views.created");
  std::map<std::string, const AutomationRuleDebug*> by_name;
  for (const auto& r : report->rules) by_name[r.name] = &r;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["off"]->skipped_reason, "规则未启用。");
  // A disabled rule is settled without regard to its trigger, so this is false although the
  // trigger fits.
  EXPECT_FALSE(by_name["off"]->trigger_matched);
  // This rule is also queued, yet the failed condition is the reason given: conditions come before
  // the run mode.
  EXPECT_EQ(by_name["queued"]->skipped_reason, "条件不满足。");
  ASSERT_EQ(by_name["queued"]->condition_results.size(), 2u);
  EXPECT_TRUE(by_name["queued"]->condition_results[0].matched);
  EXPECT_FALSE(by_name["queued"]->condition_results[1].matched);
  EXPECT_TRUE(by_name["scoped"]->trigger_matched);
  // A scope that excludes the event gets the same reason as a failed condition, but the trigger
  // still counts as matched.
  EXPECT_EQ(by_name["scoped"]->skipped_reason, "条件不满足。");
  EXPECT_TRUE(by_name["now"]->would_run);
  EXPECT_FALSE(by_name["now"]->skipped_reason.has_value());
  // In a rule's actions an unresolved variable becomes empty text: `{{entity.id}}
  // {{nothing.here}}` gives `v1` and the blank after it. The name is reported apart.
  EXPECT_EQ(by_name["now"]->rendered_actions[0].input["title"], "v1 ");
  EXPECT_EQ(by_name["now"]->unresolved_variables, std::vector<std::string>{"{{nothing.here}}"});
  EXPECT_EQ(count("automation_events") + count("automation_rule_runs"), 0);

  auto draft = parse_automation_rule_input_value(json{{"name", "d"}, {"triggerEvent", "views.created"},
                                                      {"runMode", "queued"}, {"actions", {update}}});
  // With a draft only the draft is judged, not the four stored rules, and it goes by the id
  // `draft`. Its one obstacle is the queued mode, so now that reason appears.
  auto one = debug_automation_event(db(), ev, *draft);
  ASSERT_OK(one);
  ASSERT_EQ(one->rules.size(), 1u);
  EXPECT_EQ(one->rules[0].rule_id, "draft");
  EXPECT_EQ(one->rules[0].skipped_reason, "规则运行模式是 queued，不是立即执行。");
  draft->trigger_event = "nope";
  EXPECT_FALSE(debug_automation_event(db(), ev, *draft).ok());
  // Pins the size of the variable list; a variable added or removed changes this number.
  EXPECT_EQ(list_automation_variables().size(), 49u);
  (void)off;
}

// The commands read their arguments as clients send them: a value of the
// wrong type counts as absent, the first missing member in order decides,
// the event's actor and source are the client's (absent or mistyped: "user"
// and "web"), a draft given as null is a broken rule while an absent one is
// no draft, and a command without arguments takes any.
TEST_F(AutomationDbTest, CommandsReadTheirArgumentsAsClientsSendThem) {
  commands::CommandRegistry registry;
  register_commands(registry);
  const json event = {{"eventType", "pages.created"}, {"entityType", "pages"}, {"entityId", "p1"}};
  auto with = [&](json extra) {
    json args = event;
    args.update(extra);
    return args;
  };
  // Its condition holds only for the actor `ai`. The pair of draft cases therefore shows that the
  // actor given, or else the default `user`, reaches the rule's evaluation.
  const json draft = {{"name", "d"},
                      {"triggerEvent", "pages.created"},
                      {"conditions", {{{"type", "actor_is"}, {"value", "ai"}}}},
                      {"actions", {act("pages.create", {{"title", "t"}})}}};
  struct Case {
    const char* name;
    const char* command;
    json args;
    const char* error;    // empty: succeeds
    // An empty pointer stands for the whole reply, which is how a null result is checked.
    const char* pointer;  // into the reply
    json value;           // found there
  } cases[] = {
      {"default actor", "debug_automation_event", event, "", "/event/actor", "user"},
      {"default source", "debug_automation_event", event, "", "/event/source", "web"},
      {"actor given", "debug_automation_event", with({{"actor", "ai"}}), "", "/event/actor", "ai"},
      {"mistyped actor", "debug_automation_event", with({{"actor", 1}}), "", "/event/actor", "user"},
      {"source given", "debug_automation_event", with({{"source", "cli"}}), "", "/event/source", "cli"},
      {"null source", "debug_automation_event", with({{"source", nullptr}}), "", "/event/source", "web"},
      {"payload given", "debug_automation_event", with({{"payload", {{"a", 1}}}}), "", "/event/payload/a", 1},
      {"null payload", "debug_automation_event", with({{"payload", nullptr}}), "", "/event/payload", nullptr},
      {"no draft", "debug_automation_event", event, "", "/rules", json::array()},
      {"draft for the given actor", "debug_automation_event", with({{"actor", "ai"}, {"draftRule", draft}}), "",
       "/rules/0/conditionsMatched", true},
      {"draft for the default actor", "debug_automation_event", with({{"draftRule", draft}}), "",
       "/rules/0/conditionsMatched", false},
      {"null draft", "debug_automation_event", with({{"draftRule", nullptr}}),
       "invalid type: null, expected struct AutomationRuleInput", "", nullptr},
      {"entity type before entity id", "debug_automation_event", {{"eventType", "x"}, {"entityType", 1}},
       "Missing string argument: entityType", "", nullptr},
      {"id before flag", "set_automation_rule_enabled", {{"enabled", "yes"}}, "Missing string argument: id", "",
       nullptr},
      {"mistyped flag", "set_automation_rule_enabled", {{"id", "r"}, {"enabled", "true"}},
       "Missing bool argument: enabled", "", nullptr},
      {"mistyped run id", "cancel_automation_pending_run", {{"id", 1}}, "Missing string argument: id", "", nullptr},
      {"empty rule id", "delete_automation_rule", {{"id", ""}}, "", "", nullptr},
      {"explain without a rule", "explain_automation_rule", json::object(), "Missing argument: input", "", nullptr},
      {"validate a null rule", "validate_automation_rule", {{"input", nullptr}},
       "invalid type: null, expected struct AutomationRuleInput", "", nullptr},
      {"validate a rule", "validate_automation_rule", {{"input", draft}}, "", "/valid", true},
      {"create from a rule", "create_automation_rule", {{"input", draft}}, "", "/name", "d"},
      {"a list takes any arguments", "list_automation_event_specs", "x", "", "/0/eventType", "actions.updated"},
  };
  // The cases share one database and run in order. `create from a rule` stores a rule, so the case
  // expecting an empty `/rules` has to come before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json> r = testing::run_command(tdb_.handle(), registry, c.command, c.args);
    if (*c.error != 0) {
      EXPECT_EQ(r.status().message(), c.error);
      continue;
    }
    ASSERT_OK(r);
    const json::json_pointer at(c.pointer);
    // at() throws on a pointer that leads nowhere, so contains() is asked first and `absent` takes
    // the value's place to give a readable mismatch.
    EXPECT_EQ(r->contains(at) ? r->at(at) : json("absent"), c.value) << r->dump();
  }
}

}  // namespace
}  // namespace tavrin::automation

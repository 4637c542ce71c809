// Input validation and the invocation records: every refusal text as one
// table, placeholders passing the checks, the two forms of the invocation
// reader with their errors, and the writers of invocations and results.
#include "services/actions/validation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/actions/actions_json.h"

namespace tavrin::actions {
namespace {

// Sets just the id and the input, the parts that differ between the validation cases; no database
// or arm is involved.
ActionInvocation call(std::string id, json input) {
  ActionInvocation inv;
  inv.action_id = std::move(id);
  inv.input = std::move(input);
  return inv;
}

TEST(ActionValidationTest, RefusalsAndPasses) {
  struct Case {
    std::string name;
    std::string id;
    json input;
    std::string want;  // "" when the input is valid
  };
  // A child that passes on its own, so a refusal in a case using it comes from the batch around
  // it.
  const json batch_child = {{"actionId", "pages.create"}, {"input", {{"title", "A"}}}};
  // One refusal is reported per input, so the cases also fix the order of checks: the id before
  // the input's type, and a batch's children before its own unknown keys. The unknown key reported
  // is "a" although "b" is written first, since nlohmann::json keeps object keys sorted. A nested
  // batch passes here; it is the batch body that refuses it when run. An empty promptTemplate
  // still hides a usable message.
  const Case cases[] = {
      {"unknown id", "nope", json::object(), "Unknown action: nope"},
      {"letter case counts", "Pages.create", json::object(), "Unknown action: Pages.create"},
      {"trailing blank counts", "pages.create ", json::object(), "Unknown action: pages.create "},
      {"unknown before input", "nope", nullptr, "Unknown action: nope"},
      {"no input", "pages.create", nullptr, "pages.create input must be an object"},
      {"array input", "pages.create", json::array(), "pages.create input must be an object"},
      {"missing required", "pages.create", json::object(), "pages.create missing required input: title"},
      {"required null", "pages.create", {{"title", nullptr}}, "pages.create required input cannot be null: title"},
      {"required nullable", "workbenches.removeItem", {{"itemId", nullptr}}, ""},
      {"wrong type", "pages.create", {{"title", 5}}, "pages.create input 'title' has the wrong type"},
      {"placeholder passes", "pages.create", {{"title", "{{entity.id}}"}}, ""},
      {"placeholder in a number field", "mindmaps.saveViewport",
       {{"pageId", "p"}, {"zoom", "{{x}}"}, {"panX", 0}, {"panY", 0}}, ""},
      {"unknown key", "pages.create", {{"title", "A"}, {"icon", "x"}}, "pages.create contains unknown input: icon"},
      {"first unknown key in byte order", "pages.create", {{"title", "A"}, {"b", 1}, {"a", 1}},
       "pages.create contains unknown input: a"},
      {"integer refuses a fraction", "pomodoro.setBlockPref", {{"blockId", "b"}, {"focusSec", 2.5}},
       "pomodoro.setBlockPref input 'focusSec' has the wrong type"},
      {"integer refuses 2.0", "pomodoro.setBlockPref", {{"blockId", "b"}, {"focusSec", 2.0}},
       "pomodoro.setBlockPref input 'focusSec' has the wrong type"},
      {"integer accepts -2", "pomodoro.setBlockPref", {{"blockId", "b"}, {"focusSec", -2}}, ""},
      {"optional null", "pages.move", {{"id", "p"}, {"parentId", nullptr}}, ""},
      {"outside the enum", "chains.setNodeStatus", {{"nodeId", "n"}, {"status", "closed"}},
       "chains.setNodeStatus input 'status' is not an allowed value"},
      {"null skips the enum", "chains.createNode", {{"chainId", "c"}, {"role", nullptr}}, ""},
      {"editor mode enum", "pageViews.setEditorMode", {{"pageId", "p"}, {"mode", "kanban"}},
       "pageViews.setEditorMode input 'mode' is not an allowed value"},
      {"batch without actions", "actions.batch", json::object(), "actions.batch requires an actions array"},
      {"batch actions not an array", "actions.batch", {{"actions", "x"}}, "actions.batch requires an actions array"},
      {"empty batch", "actions.batch", {{"actions", json::array()}}, "actions.batch requires at least one child action"},
      {"unknown child", "actions.batch", {{"actions", {{{"actionId", "nope"}}}}}, "Unknown action: nope"},
      {"unreadable child", "actions.batch", {{"actions", {5}}},
       "Invalid actions.batch child: invalid type: integer `5`, expected struct ActionInvocation"},
      {"child refused before own keys", "actions.batch",
       {{"actions", {{{"actionId", "pages.create"}, {"input", json::object()}}}}, {"zzz", 1}},
       "pages.create missing required input: title"},
      {"batch own unknown key", "actions.batch", {{"actions", {batch_child}}, {"zzz", 1}},
       "actions.batch contains unknown input: zzz"},
      {"nested batch validates", "actions.batch",
       {{"actions", {{{"actionId", "actions.batch"}, {"input", {{"actions", {batch_child}}}}}}}}, ""},
      {"run with blank message", "aiBehaviors.run", {{"message", "   "}},
       "aiBehaviors.run requires behaviorId, promptTemplate, or message"},
      {"run with behaviour", "aiBehaviors.run", {{"behaviorId", "b1"}}, ""},
      {"prompt template hides message", "aiBehaviors.run", {{"promptTemplate", ""}, {"message", "hi"}},
       "aiBehaviors.run requires behaviorId, promptTemplate, or message"},
      {"run unknown key", "aiBehaviors.run", {{"message", "hi"}, {"x", 1}}, "aiBehaviors.run contains unknown input: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = validate_action_input(call(c.id, c.input));
    // Message and status are checked separately: a valid input must give both an empty text and
    // ok, so a refusal without a text would not pass as valid.
    EXPECT_EQ(st.message(), c.want);
    EXPECT_EQ(st.ok(), c.want.empty());
  }
}

TEST(ActionInvocationJsonTest, ReadsBothForms) {
  struct Case {
    std::string name;
    json value;
    std::string want_error;  // "" when it reads
  };
  // The array form is positional and takes 1 to 7 elements: a lone id is enough, while 0 and 8 are
  // refused with different texts. Null is accepted for the request id, which is optional, but not
  // for the actor, whose default applies only when the key is absent. A depth must fit 32 unsigned
  // bits, so 4294967296 is one too many.
  const Case cases[] = {
      {"object", {{"actionId", "pages.create"}}, ""},
      {"array", {"pages.create"}, ""},
      {"unknown key ignored", {{"actionId", "pages.create"}, {"extra", 1}}, ""},
      {"request id null", {{"actionId", "pages.create"}, {"requestId", nullptr}}, ""},
      {"missing id", {{"input", json::object()}}, "missing field `actionId`"},
      {"actor null", {{"actionId", "pages.create"}, {"actor", nullptr}}, "invalid type: null, expected a string"},
      {"depth negative", {{"actionId", "a"}, {"depth", -1}}, "invalid value: integer `-1`, expected u32"},
      {"depth too large", {{"actionId", "a"}, {"depth", 4294967296}},
       "invalid value: integer `4294967296`, expected u32"},
      {"empty array", json::array(), "invalid length 0, expected struct ActionInvocation with 7 elements"},
      {"eight elements", {"a", nullptr, "u", "d", nullptr, false, 0, 1},
       "invalid length 8, expected fewer elements in array"},
      {"a string", "pages.create", "invalid type: string \"pages.create\", expected struct ActionInvocation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inv = parse_action_invocation_value(c.value);
    EXPECT_EQ(inv.ok() ? "" : inv.status().message(), c.want_error);
  }
  auto defaults = parse_action_invocation_value({{"actionId", "pages.create"}});
  ASSERT_TRUE(defaults.ok());
  // Compares parsed values, so key order doesn't matter here; the order is checked on the written
  // text further down.
  EXPECT_EQ(action_invocation_to_value(*defaults),
            json::parse(R"({"actionId":"pages.create","input":null,"actor":"user","source":"desktop",
                "requestId":null,"dryRun":false,"depth":0})"));
  // Positions follow the order actionId, input, actor, source, requestId, dryRun, depth. An
  // element can't be left out in the middle, so the null holds the place of the request id.
  auto positional = parse_action_invocation_value(json::parse(R"(["pages.create",{"title":"A"},"ai","agent",null,true,2])"));
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->actor, "ai");
  EXPECT_EQ(positional->source, "agent");
  EXPECT_TRUE(positional->dry_run);
  EXPECT_EQ(positional->depth, 2u);
  EXPECT_EQ(positional->input, json({{"title", "A"}}));

  // Duplicates can be caught only while reading text, since a parsed object holds each key once.
  // The column is where the second key ends: the brace, the first pair and the comma fill columns
  // 1 to 16, and the ten characters of "actionId" with its quotes run from 17 to 26.
  auto text = read_action_invocation_json(R"({"actionId":"a","actionId":"b"})");
  EXPECT_EQ(text.status().message(), "duplicate field `actionId` at line 1 column 26");
  std::string written;
  write_action_invocation_json(*positional, written);
  // An exact text comparison, so the order of the keys and the lack of spaces are fixed as well as
  // the values.
  EXPECT_EQ(written,
            R"({"actionId":"pages.create","input":{"title":"A"},"actor":"ai","source":"agent","requestId":null,"dryRun":true,"depth":2})");
}

// Fills one list and leaves the others empty, as well as the message, to show that unset members
// are still written: empty lists as [] and the message as null.
TEST(ActionResultJsonTest, WritesEveryMember) {
  ActionResult r;
  r.action_id = "pages.create";
  r.invocation_id = "inv";
  r.data = {{"id", "p1"}};
  r.created_entities.push_back({"pages", "p1"});
  std::string text;
  write_action_result_json(r, text);
  EXPECT_EQ(text,
            R"({"ok":true,"actionId":"pages.create","invocationId":"inv","data":{"id":"p1"},"changedEntities":[],)"
            R"("createdEntities":[{"entityType":"pages","entityId":"p1"}],"deletedEntities":[],"warnings":[],"message":null})");
  // The value form and the text form are made by separate functions, so a member added to one of
  // them has to be added to the other for this to hold.
  EXPECT_EQ(action_result_to_value(r), json::parse(text));
  std::string ref;
  write_entity_ref_json({"blocks", "b1"}, ref);
  EXPECT_EQ(ref, R"({"entityType":"blocks","entityId":"b1"})");
}

}  // namespace
}  // namespace tavrin::actions

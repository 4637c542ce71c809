// The commands of the page, tag, supertag, workflow, link, relation and
// automation rule operations declared once, run through the dispatcher:
// the missing argument each names first, and what it makes of an empty
// text, of a value of another type and of the actor its caller names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "db/notes_fixture.h"
#include "dispatch/all_commands.h"
#include "support/run_command.h"

namespace tavrin::declared_commands_test {
namespace {

// A page p1 with the blocks b1 (tagged task, whose workflow f_wf runs
// todo -> doing -> done), b2 and b3 = "see ((b2))", its reference indexed.
constexpr std::string_view kDeclaredSeed = R"sql(
INSERT INTO pages (id, title, created_at, updated_at) VALUES
  ('p1', 'Home', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at) VALUES
  ('b1', 'p1', NULL, 1, 'task', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('b2', 'p1', NULL, 2, 'target', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('b3', 'p1', NULL, 3, 'see ((b2))', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
INSERT INTO links (id, source_block_id, target_block_id, link_type) VALUES ('l1', 'b3', 'b2', 'block_ref');
INSERT INTO supertags (id, name, color, config, parent_id, pinned, created_at) VALUES
  ('task', 'Task', '#111111', '{}', NULL, 0, '2024-01-01T00:00:00+00:00');
INSERT INTO field_definitions (id, supertag_id, name, field_type, config, position) VALUES
  ('f_wf', 'task', 'Stage', 'workflow',
   '{"states":[{"id":"todo"},{"id":"doing"},{"id":"done"}],"transitions":[{"from":"todo","to":"doing"},{"from":"doing","to":"done"}]}', 0);
INSERT INTO block_supertags (block_id, supertag_id) VALUES ('b1', 'task');
)sql";

// One call, in table order on one database: the error text, or the value
// at `pointer` of the reply.
struct CommandCase {
  // Passed to SCOPED_TRACE in check, so it is what tells a reader which row of a table failed.
  const char* name;
  const char* command;
  // Parsed by check before the call, so it has to be well-formed JSON but need not be an object:
  // two rows pass "[1]" to show what a command makes of arguments without keys.
  const char* args;  // JSON text
  // Compared with the whole message, not a part of it, so a row must spell out punctuation and
  // trailing spaces. It is dereferenced to choose the branch and must never be null.
  const char* error;  // "" when the call must succeed
  // JSON pointer into the reply: "/1/actor" reads the member actor of the second element of an
  // array. Left empty, it selects the whole reply. Rows that expect an error stop before it is
  // read, which is why it can default.
  const char* pointer = "";
  // A wanted text carries its own quotes, as in R"("user")". A row that must succeed has to set
  // this, because the default empty text is not valid JSON and json::parse throws on it.
  const char* want = "";  // JSON text
};

// The registry is built once and shared by the tests of the suite, while the seed is inserted
// again before each test. Within one test the rows share a database, so what one row writes is
// there for the rows after it.
class DeclaredCommandsTest : public notes_test::NotesTest {
 protected:
  // GoogleTest calls this once, before the first test of the suite. The ASSERT has to precede the
  // use of the result, since a failed build holds no registry to take; it then returns with
  // registry_ still null.
  static void SetUpTestSuite() {
    auto registry = dispatch::build_registry();
    ASSERT_TRUE(registry.ok()) << registry.status().message();
    // The local result ends with this function, so release() hands the registry over to the static
    // pointer, which keeps it alive for the tests that follow.
    registry_ = registry->release();
  }
  // Runs before each test and inserts the same fixed ids every time, so it counts on a database
  // that does not hold them yet. It replaces the base class's SetUp without calling it, so sql()
  // must already be usable once the fixture is constructed.
  void SetUp() override { sql(std::string(kDeclaredSeed)); }
  // Returns a refusal as a Result instead of failing the test, which lets check compare the
  // message of a call that is meant to be refused.
  Result<json> run(std::string_view name, const json& args) {
    return testing::run_command(tdb_.handle(), *registry_, name, args);
  }
  // The case run on the fixture's database: an object wanted at the root is
  // compared member by member.
  void check(const CommandCase& c) {
    // Stays in force until check returns, so the row's name is attached to the failures of either
    // branch below.
    SCOPED_TRACE(c.name);
    Result<json> r = run(c.command, json::parse(c.args));
    if (*c.error != '\0') {
      // A call that succeeds although an error is wanted is shown as "(no error)", which gives a
      // readable mismatch and avoids asking a successful result for its message. The return that
      // follows keeps the row's empty want text from being parsed.
      EXPECT_EQ(r.ok() ? std::string("(no error)") : r.status().message(), c.error);
      return;
    }
    // A failed ASSERT leaves check only, not the loop that calls it, so the remaining rows still
    // run. It also guards the uses of the reply below, which need a value.
    ASSERT_TRUE(r.ok()) << r.status().message();
    const json want = json::parse(c.want);
    // The pointer is tested before the kind of want, so an object wanted at a pointer is compared
    // whole; the member by member comparison applies to the root alone.
    if (*c.pointer != '\0') {
      // at() throws when the pointer leads nowhere, so a row wanting null at "/parentId" passes
      // only if the reply really has that member and it is null.
      EXPECT_EQ(r->at(json::json_pointer(c.pointer)), want);
    } else if (want.is_object()) {
      // Members of the reply that want does not list are ignored. A listed member that is absent
      // reads as null, so "confidence":null is met by a null member and by a missing one alike.
      // Nested values, such as an empty fields list, are compared whole.
      for (const auto& [key, value] : want.items()) EXPECT_EQ(r->value(key, json()), value) << key;
    } else {
      // Arrays and plain values must match exactly: a want of "[]" fails as soon as the reply
      // holds one element.
      EXPECT_EQ(*r, want);
    }
  }
  static commands::CommandRegistry* registry_;
};
// A static data member declared in the class needs this one definition outside it. It is null
// until SetUpTestSuite has run.
commands::CommandRegistry* DeclaredCommandsTest::registry_ = nullptr;

// Wrongly typed arguments fall into two groups here. A required one, such as title or blockId, is
// reported as missing; an optional one falls back, so icon 3 becomes an empty text, parentId 7
// becomes null and actor 7 becomes "user". An empty text is not a fallback case: parentId "" is
// looked up as an id and refused, and the message ends in a space because that id is empty.
TEST_F(DeclaredCommandsTest, ArgumentsAsEachCommandReadsThem) {
  // The workflow rows build on each other. The incomplete moves are refused, then b1 goes to doing
  // as "user" and from there to done as "rule". The history row then wants "user" at index 1, so
  // the later move has to come first. For promotion, b1 has no link to b2 and finds no row, while
  // b3 has l1. The last row wants no plain tags although supertags exist by then, so the two are
  // kept apart.
  const CommandCase cases[] = {
      {"a title of another type", "create_page", R"({"title":null})", "Missing string argument: title"},
      {"an empty title is a title", "create_page", R"({"title":""})", "", "/title", R"("")"},
      {"the id is named before the title", "update_page", R"({"title":5})", "Missing string argument: id"},
      {"a title of another type is none", "update_page", R"({"id":"p1","title":5})",
       "Missing string argument: title"},
      {"deletion by a numeric id", "delete_page", R"({"id":1})", "Missing string argument: id"},
      {"an empty colour is kept", "create_supertag", R"({"name":"Area","color":""})", "", "/color", R"("")"},
      {"an icon of another type is empty", "create_supertag", R"({"name":"Zone","icon":3})", "", "/icon",
       R"("")"},
      {"an empty parent id names a parent", "create_supertag", R"({"name":"Sub","parentId":""})",
       "Invalid parameter name: Parent supertag does not exist: "},
      {"a parent of another type is none", "create_supertag", R"({"name":"Root","parentId":7})", "", "/parentId",
       "null"},
      {"history names the block first", "get_workflow_history", R"({"fieldDefId":5})",
       "Missing string argument: blockId"},
      {"history without a field", "get_workflow_history", R"({"blockId":"b1"})",
       "Missing string argument: fieldDefId"},
      {"a move names the field before the state", "transition_workflow", R"({"blockId":"b1","toStateId":"doing"})",
       "Missing string argument: fieldDefId"},
      {"a move without a state", "transition_workflow", R"({"blockId":"b1","fieldDefId":"f_wf","toStateId":1})",
       "Missing string argument: toStateId"},
      {"an actor of another type is the user", "transition_workflow",
       R"({"blockId":"b1","fieldDefId":"f_wf","toStateId":"doing","actor":7,"note":false})", "", "",
       R"({"actor":"user","note":""})"},
      {"the actor the caller names", "transition_workflow",
       R"({"blockId":"b1","fieldDefId":"f_wf","toStateId":"done","actor":"rule","note":""})", "", "/actor",
       R"("rule")"},
      {"both moves in the history", "get_workflow_history", R"({"blockId":"b1","fieldDefId":"f_wf"})", "",
       "/1/actor", R"("user")"},
      {"promotion names the source first", "promote_block_reference",
       R"({"targetBlockId":"b2","relationTypeId":"supports"})", "Missing string argument: sourceBlockId"},
      {"promotion without a type", "promote_block_reference", R"({"sourceBlockId":"b3","targetBlockId":"b2"})",
       "Missing string argument: relationTypeId"},
      {"promotion without the reference", "promote_block_reference",
       R"({"sourceBlockId":"b1","targetBlockId":"b2","relationTypeId":"supports"})", "Query returned no rows"},
      {"a description and a confidence of other types are none", "promote_block_reference",
       R"({"sourceBlockId":"b3","targetBlockId":"b2","relationTypeId":"supports","description":5,"confidence":"1"})",
       "", "", R"({"description":"","confidence":null,"origin":"promoted_ref"})"},
      {"backlinks of the referenced block", "get_block_backlinks", R"({"blockId":"b2"})", "", "/0/sourceBlockId",
       R"("b3")"},
      {"backlinks by a numeric id", "get_block_backlinks", R"({"blockId":2})", "Missing string argument: blockId"},
      {"blocks of a tag by a numeric id", "get_blocks_by_tag", R"({"tagId":2})", "Missing string argument: tagId"},
      {"plain tags whatever the arguments", "list_tags", "[1]", "", "", "[]"},
  };
  // Keep the order of the table: moving b1 to done before doing would ask for a step that f_wf
  // does not list, and the history row needs both moves behind it.
  for (const CommandCase& c : cases) check(c);
}

// Commands that hand their string arguments straight to the area: each key
// is read under its own name, the first missing one in order is named, and
// an empty text is a value.
TEST_F(DeclaredCommandsTest, ForwardedArgumentsInOrder) {
  // For blockIds, an absent key, a single text and null all count as a missing array, whereas a
  // real array with a number in it is an invalid item. In the rollup that succeeds, b2 has no
  // supertag and still gets an entry with an empty list. An empty parentBlockId is accepted and
  // matches nothing, not even task, whose parent is NULL. The get_block row uses the delimiter x
  // because its text contains )" and would end a plain raw string early.
  const CommandCase cases[] = {
      {"a value names the block first", "set_field_value", R"({"fieldDefId":"f_wf","value":"x"})",
       "Missing string argument: blockId"},
      {"a value names the field second", "set_field_value", R"({"blockId":"b1","value":"x"})",
       "Missing string argument: fieldDefId"},
      {"a value of another type", "set_field_value", R"({"blockId":"b1","fieldDefId":"f_wf","value":1})",
       "Missing string argument: value"},
      {"a removal preview names the block first", "preview_supertag_removal_from_block",
       R"({"supertagId":"task"})", "Missing string argument: blockId"},
      {"a removal preview without a supertag", "preview_supertag_removal_from_block", R"({"blockId":"b1"})",
       "Missing string argument: supertagId"},
      {"a block read by its id", "get_block", R"({"id":"b3"})", "", "/content", R"x("see ((b2))")x"},
      {"children of an empty id", "get_child_supertags", R"({"parentBlockId":""})", "", "", "[]"},
      {"children by a numeric id", "get_child_supertags", R"({"parentBlockId":1})",
       "Missing string argument: parentBlockId"},
      {"traits of a supertag", "get_supertag_trait_ids", R"({"supertagId":"task"})", "", "", "[]"},
      {"traits under another key", "get_supertag_trait_ids", R"({"id":"task"})",
       "Missing string argument: supertagId"},
      {"relation targets of a block", "list_blocks_referencing_target", R"({"targetBlockId":"b2"})", "", "", "[]"},
      {"a journal of a numeric date", "ensure_journal", R"({"date":20240101})", "Missing string argument: date"},
      {"a title search of another type", "search_pages", R"({"query":null})", "Missing string argument: query"},
      {"instances of each supertag", "count_supertag_instances", "{}", "", "/task", "1"},
      {"views of a numeric supertag", "list_supertag_views", R"({"supertagId":1})",
       "Missing string argument: supertagId"},
      {"rollups name the blocks first", "batch_compute_rollups", "{}", "Missing array argument: blockIds"},
      {"rollups of one block id", "batch_compute_rollups", R"({"blockIds":"b1","supertagId":"task"})",
       "Missing array argument: blockIds"},
      {"rollups of a null list", "batch_compute_rollups", R"({"blockIds":null,"supertagId":"task"})",
       "Missing array argument: blockIds"},
      {"rollups of a numeric block id", "batch_compute_rollups", R"({"blockIds":["b1",2],"supertagId":"task"})",
       "Invalid string array item: blockIds"},
      {"rollups of a numeric supertag", "batch_compute_rollups", R"({"blockIds":["b1"],"supertagId":1})",
       "Missing string argument: supertagId"},
      {"rollups of each block", "batch_compute_rollups", R"({"blockIds":["b1","b2"],"supertagId":"task"})", "",
       "", R"({"b1":[],"b2":[]})"},
      {"blocks of a numeric supertag", "get_blocks_by_supertag", R"({"supertagId":1,"includeDescendants":true})",
       "Missing string argument: supertagId"},
      {"descendants named by a number are left out", "get_blocks_by_supertag",
       R"({"supertagId":"task","includeDescendants":1})", "", "/0/id", R"("b1")"},
      {"a person search of another type", "search_person_blocks", R"({"query":["a"]})",
       "Missing string argument: query"},
      {"options of a numeric field", "list_template_field_options", R"({"fieldDefId":2})",
       "Missing string argument: fieldDefId"},
      {"a chain with parameters names the template first", "create_executable_chain_from_template",
       R"({"chainName":"C","parameters":{}})", "Missing string argument: templateId"},
  };
  // What the successful rows expect follows from the seed alone, for instance one instance of task
  // because only b1 is tagged, so no row depends on an earlier one.
  for (const CommandCase& c : cases) check(c);
}

// Creating a trait reads its list of fields before anything else: a list
// that does not read is refused even when the name is missing too, and an
// absent list is none. Changing one and attaching one read theirs first too.
TEST_F(DeclaredCommandsTest, TraitCreationReadsItsFieldsFirst) {
  // Null is treated differently by command: create_trait refuses a null list, while update_trait
  // and attach_trait go on to the next argument. For config, absent gives {} but null stays null.
  // A field may also be an array in member order: in ["r","Rating","number",null] the second item
  // is the name. With "[1]" no key is found, so the fields count as absent and the name is the
  // first thing missing.
  const CommandCase cases[] = {
      {"a numeric field list decides before the name", "create_trait", R"({"fields":5})",
       "invalid type: integer `5`, expected a sequence"},
      {"a null field list decides before the name", "create_trait", R"({"fields":null,"name":7})",
       "invalid type: null, expected a sequence"},
      {"a field without its namespace decides before the name", "create_trait",
       R"({"fields":[{"name":"n","fieldType":"text"}]})", "missing field `namespace`"},
      {"a field of another type decides before the name", "create_trait", R"({"fields":["x"]})",
       "invalid type: string \"x\", expected struct TraitFieldInput"},
      {"a name of another type", "create_trait", R"({"name":5,"fields":[]})", "Missing string argument: name"},
      {"arguments that are no object", "create_trait", "[1]", "Missing string argument: name"},
      {"absent fields are none and the config an object", "create_trait", R"({"name":"Plain"})", "", "",
       R"({"fields":[],"config":{},"description":""})"},
      {"a description of another type is empty, a null config kept", "create_trait",
       R"({"name":"Odd","description":5,"config":null})", "", "", R"({"description":"","config":null})"},
      {"a field given positionally", "create_trait", R"({"name":"Rated","fields":[["r","Rating","number",null]]})",
       "", "/fields/0/name", R"("Rating")"},
      // Changing and attaching read their lists first as well, a null one as none.
      {"a change's numeric field list decides before the id", "update_trait", R"({"fields":5})",
       "invalid type: integer `5`, expected a sequence"},
      {"a change's null field list is none", "update_trait", R"({"fields":null,"id":7})",
       "Missing string argument: id"},
      {"a changed field without its namespace", "update_trait", R"({"fields":[{"name":"n","fieldType":"text"}]})",
       "missing field `namespace`"},
      {"overrides of another type decide before the supertag", "attach_trait", R"({"fieldOverrides":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {"null overrides are none", "attach_trait", R"({"fieldOverrides":null,"traitId":"t"})",
       "Missing string argument: supertagId"},
      {"then the trait", "attach_trait", R"({"supertagId":"s"})", "Missing string argument: traitId"},
  };
  // Rows that prove an order carry two faults at once: {"fields":5} also lacks a name, so the
  // message shows which was read first. A new row about order needs the same, since a single fault
  // would be reported whatever the order.
  for (const CommandCase& c : cases) check(c);
}

// A rule given whole is read before the id that follows it, so a broken
// rule is the error even when the id is missing too; the rule's own checks
// come after both are read.
TEST_F(DeclaredCommandsTest, RuleReadBeforeTheIdAfterIt) {
  // The seed holds no automation rules, so the rule that the last row replaces is added here,
  // under a name and trigger that differ from the new ones.
  sql(R"sql(INSERT INTO automation_rules (id, name, trigger_event, actions_json, created_at, updated_at) VALUES
    ('r1', 'Old', 'pages.created', '[]', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');)sql");
  // The rows walk through the stages in turn: input present, input of the right shape, id, the
  // rule's own checks, then the stored row. A rule without actions still reads as a rule, so with
  // no id the id is named, and with r1 the same rule reaches the check for at least one action.
  // The id "nope" with a complete rule gets past that and finds no row. Rules split over two raw
  // strings are joined as they stand, so the first part must end with its comma.
  const CommandCase cases[] = {
      {"nothing names the rule", "update_automation_rule", "{}", "Missing argument: input"},
      {"the id alone names the rule", "update_automation_rule", R"({"id":"r1"})", "Missing argument: input"},
      {"a null rule before a missing id", "update_automation_rule", R"({"input":null})",
       "invalid type: null, expected struct AutomationRuleInput"},
      {"a text rule before a numeric id", "update_automation_rule", R"({"input":"x","id":5})",
       "invalid type: string \"x\", expected struct AutomationRuleInput"},
      {"a nameless rule before a missing id", "update_automation_rule", R"({"input":{"triggerEvent":"*"}})",
       "missing field `name`"},
      {"a mistyped member before a missing id", "update_automation_rule", R"({"input":{"name":5,"triggerEvent":"*"}})",
       "invalid type: integer `5`, expected a string"},
      {"a rule without actions names the id first", "update_automation_rule",
       R"({"input":{"name":"New","triggerEvent":"pages.*"}})", "Missing string argument: id"},
      {"a numeric id after a whole rule", "update_automation_rule",
       R"({"id":5,"input":{"name":"New","triggerEvent":"pages.*",)"
       R"("actions":[{"actionId":"pages.create","input":{"title":"t"}}]}})",
       "Missing string argument: id"},
      {"the rule's checks after the id", "update_automation_rule",
       R"({"id":"r1","input":{"name":"New","triggerEvent":"pages.*"}})",
       "Automation rule must contain at least one action"},
      {"an unknown rule", "update_automation_rule",
       R"({"id":"nope","input":{"name":"New","triggerEvent":"pages.*",)"
       R"("actions":[{"actionId":"pages.create","input":{"title":"t"}}]}})",
       "Query returned no rows"},
      {"replaced", "update_automation_rule",
       R"({"id":"r1","input":{"name":"New","triggerEvent":"pages.*",)"
       R"("actions":[{"actionId":"pages.create","input":{"title":"t"}}]}})",
       "", "", R"({"id":"r1","name":"New","triggerEvent":"pages.*","enabled":true})"},
  };
  // Only the last row succeeds. It wants enabled to be true although neither the inserted row nor
  // the input mentions it, so that value has to come from a default.
  for (const CommandCase& c : cases) check(c);
}

}  // namespace
}  // namespace tavrin::declared_commands_test

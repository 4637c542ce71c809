// The page, tag, supertag, field and workflow tools run on a real
// database: argument refusals, unknown and hostile ids, and what each call
// answers and changes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/workspace/workspace_tools_fixture.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags.h"

namespace tavrin::agent_test {
namespace {

// Puts one page, one block on it, one supertag and one text field into the database, and keeps
// their ids in ids_ under short keys that the case tables write in braces, as in {page}. A case
// gives a tool's JSON arguments, then either the error text or the part of the answer that is
// expected, and last whether the call is expected to write. The cases of a table run on the same
// database, so many later ones need what an earlier one created, renamed or removed. Direct
// queries after some tables confirm what is really stored.
class PageTagFieldToolsTest : public WorkspaceToolsTest {
 protected:
  void SetUp() override {
    // The page comes first because the block is filed under its id. The title Work is also what
    // PageTools searches for at its end, so changing it here changes that count.
    ids_["page"] = page("Work");
    // The block has no parent and sort order 1. The page tests rely on both facts: it is the one
    // block that blockCount reports in PageTools, and it precedes the blocks that the cap test
    // adds with orders 2 to 5.
    ids_["block"] = block(ids_["page"], std::nullopt, "Task", 1);
    auto tag = supertags::create_supertag(db(), "Project", "#000000", "", std::nullopt);
    // A fatal failure in SetUp leaves it at once, before tag-> is read, and GoogleTest then skips
    // the test body. No test therefore starts with an empty {tag} or {status}.
    ASSERT_TRUE(tag.ok()) << tag.status().message();
    ids_["tag"] = tag->id;
    // The name and the type both matter later. The name is lower case, so a lookup of Status must
    // fail, and the type is text, so asking for its template options must be refused.
    auto status = supertags::define_field(db(), tag->id, "status", "text", json::object());
    ASSERT_TRUE(status.ok()) << status.status().message();
    ids_["status"] = status->id;
  }
  // GoogleTest builds a new fixture object for every test, so each test gets its own tool list,
  // and it is ready before SetUp runs.
  std::vector<WorkspaceTool> family_ = agent::page_tag_field_tools();
};

// Argument types are read strictly, with no conversion. A journal flag given as the text "true"
// does not make a journal, so the call is treated as a normal page and fails for want of a title.
// In the same way includeBlocks given as "yes" leaves blocks null, while blockCount still reports
// the one block from SetUp.
TEST_F(PageTagFieldToolsTest, PageTools) {
  // Order matters in this table. The journal page for 2024-03-05 gets its id from its date, as
  // journal:2024-03-05, so the second call with that date finds the page and writes nothing. For
  // update_page, an empty title counts as not given and keeps Work, whereas an explicit null
  // parent is a real value that moves the page to the root. A sort order that is no number becomes
  // 0 there. Unknown ids differ by tool: update and details fail with no rows, but delete answers
  // as usual and changes nothing.
  run_cases(
      family_,
      {
          {"normal page needs a title", "create_page", R"({})", "Missing required parameter: title", "", false},
          {"journal flag as text is no journal", "create_page", R"({"isJournal":"true","date":"2024-01-02"})",
           "Missing required parameter: title", "", false},
          {"journal without date or title", "create_page", R"({"isJournal":true,"date":""})",
           "create_page journal requires date or title", "", false},
          {"normal page", "create_page", R"({"title":"Plan","sortOrder":"2"})", "",
           R"({"title":"Plan","parentId":null,"isJournal":false})", true},
          {"placed under a parent at a position", "create_page",
           R"({"title":"Child","parentId":"{page}","sortOrder":2.5})", "",
           R"({"title":"Child","parentId":"{page}","sortOrder":2.5})", true},
          {"journal page by date, title ignored", "create_page",
           R"({"isJournal":true,"date":"2024-03-05","title":"x"})", "",
           R"({"id":"journal:2024-03-05","isJournal":true})", true},
          {"existing journal page is only read", "create_page", R"({"isJournal":true,"date":"2024-03-05"})", "",
           R"({"id":"journal:2024-03-05"})", false},
          {"arguments as an array", "update_page", R"(["pageId"])", "Missing required parameter: pageId", "", false},
          {"page id as a number", "update_page", R"({"pageId":42,"title":"x"})", "Missing required parameter: pageId",
           "", false},
          {"empty title alone changes nothing", "update_page", R"({"pageId":"{page}","title":""})", "",
           R"({"id":"{page}","title":"Work"})", false},
          {"parent null and a text sort order: root, order 0", "update_page",
           R"({"pageId":"{page}","parentId":null,"sortOrder":"x"})", "", R"({"parentId":null,"sortOrder":0})", true},
          {"unknown page with a position", "update_page", R"({"pageId":"x' OR '1'='1","sortOrder":1})",
           "Query returned no rows", "", false},
          {"page under itself", "update_page", R"({"pageId":"{page}","parentId":"{page}"})",
           "Cannot move a page under itself or one of its descendants", "", false},
          {"unknown page deletes nothing", "delete_page", R"({"pageId":"'; DROP TABLE pages; --"})", "",
           R"({"deleted":true,"pageId":"'; DROP TABLE pages; --"})", false},
          {"details of an unknown page", "get_page_details", R"({"pageId":"nope"})", "Query returned no rows", "",
           false},
          {"details without blocks still count", "get_page_details", R"({"pageId":"{page}","includeBlocks":"yes"})", "",
           R"({"page":{"id":"{page}"},"blockCount":1,"blocks":null})", false},
      });
  // Exactly one page must still be called Work after the empty title, the refused move under
  // itself and the delete whose id holds SQL text. A count of 1 shows that the pages table is
  // still there and that the id was handled as a plain value.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE title = 'Work'"), 1);
}

TEST_F(PageTagFieldToolsTest, PageDetailsCapBlocksAtTheReadLimit) {
  // Together with the block from SetUp this makes five blocks on the page, with orders 1 to 5. The
  // count has to stay above limits_.max_items, or the list would not be cut and the test would no
  // longer show the cap.
  for (int i = 2; i <= 5; ++i) block(ids_["page"], std::nullopt, "b" + std::to_string(i), i);
  auto r = call(family_, "get_page_details", json{{"pageId", ids_["page"]}, {"includeBlocks", true}});
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The count covers the whole page and not the returned list, so a caller can tell from 5 against
  // the shorter list that blocks were left out.
  EXPECT_EQ((*r)["blockCount"], 5);
  // This is an ASSERT because the next check reads the first entry, which has to exist.
  ASSERT_EQ((*r)["blocks"].size(), limits_.max_items);
  // The cut keeps the start of the page: Task has sort order 1 and must come first.
  EXPECT_EQ((*r)["blocks"][0]["content"], "Task");
}

// Follows the seeded supertag through tagging and untagging, then creates further supertags, and
// at the end edits the seeded one's fields. The block is looked up before the supertag reference,
// so a call with an unknown block and no reference reports the block. An empty supertagId counts
// as absent and lets supertagName decide, which is how Project leads back to {tag}.
TEST_F(PageTagFieldToolsTest, SupertagAndTaggingTools) {
  // An empty text is not read alike everywhere: an empty color takes the default, but an empty
  // parentId is looked up as a parent and refused. The case named Half expects an error and a
  // write together, because the supertag is stored before its field entry is refused. In
  // update_supertag_fields an entry with an id updates, one without an id creates, and only a
  // boolean true in delete removes, so "true" as text creates prio. The last case deletes
  // {status}, so cases that use this field must come before it.
  run_cases(
      family_,
      {
          {"block checked before the supertag", "apply_tag_to_block", R"({"blockId":"nope"})", "Query returned no rows",
           "", false},
          {"no supertag reference", "apply_tag_to_block", R"({"blockId":"{block}","supertagId":""})",
           "Missing supertagId or supertagName", "", false},
          {"unknown supertag name", "apply_tag_to_block", R"({"blockId":"{block}","supertagName":"No' OR 1=1"})",
           "No supertag found for 'No' OR 1=1'. Use an exact ID, name, or path like Parent/Child.", "", false},
          {"empty id falls back to the name", "apply_tag_to_block",
           R"({"blockId":"{block}","supertagId":"","supertagName":"Project"})", "",
           R"({"kind":"supertag","supertagId":"{tag}","templateBlocks":[]})", true},
          {"remove without a reference", "remove_tag_from_block", R"({"blockId":"{block}"})",
           "Missing supertagId or supertagName", "", false},
          {"remove by id", "remove_tag_from_block", R"({"blockId":"{block}","supertagId":"{tag}"})", "",
           R"({"kind":"supertag","supertagId":"{tag}","removed":true})", true},
          {"supertag without a name", "create_supertag", R"({"color":"#fff"})", "Missing required parameter: name", "",
           false},
          {"empty parent id is a parent that does not exist", "create_supertag", R"({"name":"Area","parentId":""})",
           "Invalid parameter name: Parent supertag does not exist: ", "", false},
          {"defaults; fields as an object are none", "create_supertag", R"({"name":"Area","color":"","fields":{}})", "",
           R"({"supertag":{"name":"Area","color":"#6366f1","icon":""},"fields":[]})", true},
          {"supertag with a field", "create_supertag",
           R"({"name":"Goal","fields":[{"name":"due","fieldType":"date"}]})", "",
           R"({"supertag":{"name":"Goal"},"fields":[{"name":"due","fieldType":"date","config":{}}]})", true},
          {"a field entry without its type", "create_supertag", R"({"name":"Half","fields":[{"name":"a"}]})",
           "Missing required parameter: fieldType", "", true},
          {"field batch without a supertag", "update_supertag_fields", R"({"fields":[]})",
           "update_supertag_fields requires supertagId or supertagName", "", false},
          {"field batch without fields", "update_supertag_fields", R"({"supertagName":"Project"})",
           "fields must be an array", "", false},
          {"delete as text creates", "update_supertag_fields",
           R"({"supertagId":"{tag}","fields":[{"delete":"true","name":"prio","fieldType":"number"}]})", "",
           R"({"supertagId":"{tag}","fields":[{"name":"prio","fieldType":"number"}]})", true},
          {"delete needs an id", "update_supertag_fields", R"({"supertagId":"{tag}","fields":[{"delete":true}]})",
           "Missing required parameter: id", "", false},
          {"update without config clears it", "update_supertag_fields",
           R"({"supertagId":"{tag}","fields":[{"id":"{status}","name":"state","fieldType":"text"}]})", "",
           R"({"fields":[{"id":"{status}","name":"state","config":{}}]})", true},
          {"a type outside the set", "update_supertag_fields",
           R"({"supertagId":"{tag}","fields":[{"name":"x","fieldType":"colour"}]})",
           "Invalid parameter name: Unsupported field type: colour", "", false},
          {"delete by id", "update_supertag_fields",
           R"({"supertagId":"{tag}","fields":[{"delete":true,"id":"{status}"}]})", "",
           R"({"fields":[{"id":"{status}","deleted":true}]})", true},
      });
}

TEST_F(PageTagFieldToolsTest, FieldValueTemplateAndWorkflowTools) {
  // Field names are looked up among the supertags of the block, so without this tag the name
  // status would not be found either, and the cases that set it by name would fail.
  tag_block(ids_["block"], ids_["tag"]);
  // Several cases pin the order in which arguments are checked. A field name is resolved before
  // its value is looked at, so the unknown Status is reported although the value is missing too.
  // The relation tool reads its target list before the ids, and the template tool reads the
  // selected list, then the expected one, then the ids. Placeholders are filled in the expected
  // error as well, as {block} in the message about Status shows. Name matching is exact in case,
  // since the field is called status.
  run_cases(
      family_,
      {
          {"values not a list", "set_block_field_values", R"({"blockId":"{block}","values":"open"})",
           "values must be an array", "", false},
          {"a name none of the tags has, before the value", "set_block_field_values",
           R"({"blockId":"{block}","values":[{"fieldName":"Status"}]})",
           "No field named Status found on block {block} supertags", "", false},
          {"a known name without a value", "set_block_field_values",
           R"({"blockId":"{block}","values":[{"fieldName":"status","value":""}]})", "Missing required parameter: value",
           "", false},
          {"by name and by id", "set_block_field_values",
           R"({"blockId":"{block}","values":[{"fieldName":"status","value":"open"},{"fieldDefId":"{status}","value":"done"}]})",
           "", R"([{"fieldDefId":"{status}","value":"open"},{"fieldDefId":"{status}","value":"done"}])", true},
          {"an empty list", "set_block_field_values", R"({"blockId":"{block}","values":[]})", "", "[]", false},
          {"relation targets read before the ids", "set_relation_field_value", R"({"relatedBlockIds":"b"})",
           "relatedBlockIds must be an array", "", false},
          {"relation targets must be texts", "set_relation_field_value",
           R"({"blockId":"{block}","fieldDefId":"{status}","relatedBlockIds":["a",1]})",
           "relatedBlockIds must contain strings", "", false},
          {"relation ids after the list", "set_relation_field_value", R"({"relatedBlockIds":[]})",
           "Missing required parameter: blockId", "", false},
          {"options of a text field", "get_template_field_options", R"({"fieldDefId":"{status}"})",
           "Invalid parameter name: Field is not a template field", "", false},
          {"selection not a list", "set_template_field_value", R"({"selectedTemplateBlockIds":null})",
           "selectedTemplateBlockIds must be an array", "", false},
          {"expected selection missing", "set_template_field_value", R"({"selectedTemplateBlockIds":[]})",
           "expectedTemplateBlockIds must be an array", "", false},
          {"expected selection with a number", "set_template_field_value",
           R"({"selectedTemplateBlockIds":[],"expectedTemplateBlockIds":[3]})",
           "expectedTemplateBlockIds must contain strings", "", false},
          {"transition without a target", "transition_workflow", R"({"blockId":"{block}","fieldDefId":"{status}"})",
           "Missing required parameter: toStateId", "", false},
          {"history of a field without moves", "get_workflow_history",
           R"({"blockId":"{block}","fieldDefId":"{status}"})", "", "[]", false},
          {"history without a field", "get_workflow_history", R"({"blockId":"{block}"})",
           "Missing required parameter: fieldDefId", "", false},
      });
  // One call set this field twice, by name to open and then by id to done. The entries are applied
  // in the order given, so the later one is what stays stored.
  EXPECT_EQ(text("SELECT value FROM field_values WHERE field_def_id = '" + ids_["status"] + "'"), "done");
}

// Adds a workflow field and a template field to the tag, then drives both through their accepted
// and refused changes. The two fields are independent, but within each one the cases form a
// sequence.
TEST_F(PageTagFieldToolsTest, WorkflowMovesAndTemplateSelections) {
  tag_block(ids_["block"], ids_["tag"]);
  auto flow = supertags::define_field(
      db(), ids_["tag"], "stage", "workflow",
      json::parse(R"({"states":[{"id":"todo"},{"id":"done"}],"transitions":[{"from":"todo","to":"done"}]})"));
  ASSERT_TRUE(flow.ok()) << flow.status().message();
  ids_["flow"] = flow->id;
  auto plan = supertags::define_field(db(), ids_["tag"], "plan", "template", json::object());
  ASSERT_TRUE(plan.ok()) << plan.status().message();
  ids_["plan"] = plan->id;
  // The options of a template field are the root blocks on a page whose id is stfieldtpl: followed
  // by the field's id, so the prefix must match exactly what the tools look up. The block's
  // content becomes the label of the option.
  ids_["optA"] = block("stfieldtpl:" + plan->id, std::nullopt, "Option A", 1);
  // A child of the option belongs to its tree and is not an option itself. It gives the last check
  // of this test a second block to count, while the list of options still holds one entry.
  block("stfieldtpl:" + plan->id, ids_["optA"], "first step", 1);
  // A template selection is changed only if expectedTemplateBlockIds equals what is stored.
  // Nothing is selected at first, so expecting {optA} is stale and expecting an empty list
  // succeeds. Dropping the option would delete the one root generated from it, which needs
  // confirmDeleteGenerated as a boolean true; the text "true" is refused. On the workflow side,
  // the accepted move to done must come before the refused move and the history. A note given as a
  // number is stored as an empty text.
  run_cases(
      family_,
      {
          {"a state the workflow lacks", "transition_workflow",
           R"({"blockId":"{block}","fieldDefId":"{flow}","toStateId":"later"})", "Unknown workflow state: later", "",
           false},
          {"a move by the agent", "transition_workflow",
           R"({"blockId":"{block}","fieldDefId":"{flow}","toStateId":"done","note":7})", "",
           R"({"toStateId":"done","actor":"ai","note":""})", true},
          {"a move the transitions do not allow", "transition_workflow",
           R"({"blockId":"{block}","fieldDefId":"{flow}","toStateId":"todo"})",
           "Workflow transition is not allowed: done -> todo", "", false},
          {"the move in the history", "get_workflow_history", R"({"blockId":"{block}","fieldDefId":"{flow}"})", "",
           R"([{"toStateId":"done"}])", false},
          {"options with their trees", "get_template_field_options", R"({"fieldDefId":"{plan}","includeBlocks":1})", "",
           R"({"templatePageId":"stfieldtpl:{plan}","options":[{"id":"{optA}","label":"Option A"}]})", false},
          {"options without the trees", "get_template_field_options",
           R"({"fieldDefId":"{plan}","includeBlocks":false})", "", R"({"blocks":[]})", false},
          {"a stale expected selection", "set_template_field_value",
           R"({"blockId":"{block}","fieldDefId":"{plan}","selectedTemplateBlockIds":["{optA}"],"expectedTemplateBlockIds":["{optA}"]})",
           "Template field value changed; refresh and retry", "", false},
          {"select an option", "set_template_field_value",
           R"({"blockId":"{block}","fieldDefId":"{plan}","selectedTemplateBlockIds":["{optA}"],"expectedTemplateBlockIds":[]})",
           "", R"({"deletedRootCount":0})", true},
          {"dropping it needs the confirmation", "set_template_field_value",
           R"({"blockId":"{block}","fieldDefId":"{plan}","selectedTemplateBlockIds":[],"expectedTemplateBlockIds":["{optA}"],"confirmDeleteGenerated":"true"})",
           "Template field change requires confirmation to delete 1 generated root(s)", "", false},
          {"dropped with it", "set_template_field_value",
           R"({"blockId":"{block}","fieldDefId":"{plan}","selectedTemplateBlockIds":[],"expectedTemplateBlockIds":["{optA}"],"confirmDeleteGenerated":true})",
           "", R"({"deletedRootCount":1})", true},
      });
  // Called without includeBlocks, which shows that the trees are part of the answer by default. It
  // runs after the selection was dropped on purpose.
  auto opts = call(family_, "get_template_field_options", json{{"fieldDefId", ids_["plan"]}});
  ASSERT_TRUE(opts.ok()) << opts.status().message();
  // The two blocks are Option A and its child. Dropping the selection deleted the generated root
  // only, so the template's own blocks must still be there.
  EXPECT_EQ((*opts)["blocks"].size(), 2u);
}

// The tools built from declared operations read an empty text as none,
// a required one included.
TEST_F(PageTagFieldToolsTest, DeclaredToolsReadEmptyTextsAsNone) {
  // In each case the empty text is the first thing to refuse. The supertag call has a valid
  // parent, so only the name can fail. The transition names a text field and a state x that exists
  // nowhere, yet the missing block id is reported, so required arguments are checked before the
  // field or its states.
  run_cases(family_,
            {
                {"an empty name", "create_supertag", R"({"name":"","parentId":"{tag}"})",
                 "Missing required parameter: name", "", false},
                {"an empty block id", "transition_workflow",
                 R"({"blockId":"","fieldDefId":"{status}","toStateId":"x"})", "Missing required parameter: blockId", "",
                 false},
                {"an empty field id", "get_workflow_history", R"({"blockId":"{block}","fieldDefId":""})",
                 "Missing required parameter: fieldDefId", "", false},
            });
}

}  // namespace
}  // namespace tavrin::agent_test

// The page, block, supertag view, trait and semantic relation operations
// declared once, called through each of their doors: one record serves
// doors that read an empty text, a default or the key of the id each in
// their own way, and a command that keeps its own handler keeps its own
// reading beside the declared tool and action.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/blocks/blocks.h"
#include "db/pages/pages.h"
#include "doors_fixture.h"

namespace tavrin::doors_test {
namespace {

// Joins the two tool lists into one, since the cases below call tools from both groups through one
// fixture. Entries of the second list are moved rather than copied; the range stays alive until
// the loop ends even when the call returns a temporary.
std::vector<agent::WorkspaceTool> page_and_relation_tools() {
  std::vector<agent::WorkspaceTool> tools = agent::page_tag_field_tools();
  for (agent::WorkspaceTool& t : agent::trait_relation_tools()) tools.push_back(std::move(t));
  return tools;
}

// A page "{page}" holding the blocks "{a}" and "{b}".
class PageRelationDoorsTest : public DoorsTest {
 protected:
  // The base takes the joined tool list at construction, before any row exists; the rows the cases
  // name are made later, in SetUp.
  PageRelationDoorsTest() : DoorsTest(page_and_relation_tools()) {}

  // Runs before each test, so every test starts with its own page and two blocks. A failed ASSERT
  // here returns at once, and gtest then skips the test body instead of running cases against
  // missing rows.
  void SetUp() override {
    // Must come first: the calls below already use the database through db().
    DoorsTest::SetUp();
    auto page = pages::create_page(db(), "P");
    ASSERT_TRUE(page.ok());
    // The ids are only known at run time, so they are kept under the names the cases write in
    // braces: "{page}" in an argument or an expected answer stands for the id stored here.
    ids_["page"] = page->id;
    for (const char* key : {"a", "b"}) {
      auto block = blocks::create_block(db(), page->id, std::nullopt, key, 1, std::nullopt);
      ASSERT_TRUE(block.ok());
      ids_[key] = block->id;
    }
  }
};

// One omission gives a different result at each door. With an empty colour the tool answers
// "var(--accent)", while the action stores "". With no colour at all the command fills in
// "#64748b" and the icon "link".
TEST_F(PageRelationDoorsTest, RelationTypeDefaultsDifferByDoor) {
  // Each row gives a label, the door, the operation, its arguments as JSON text, the expected
  // error and the expected answer. A row that expects success leaves the error empty. Answers list
  // just the members that matter: a created entry shows its type without the generated id. Both
  // command rows use the name t3, which works because the first stops at the missing flag before
  // anything is stored.
  run_cases({
      // The tool reads an empty colour as absent, the action keeps it; the
      // command has defaults of its own and requires the symmetry flag.
      {"tool: an empty colour", kTool, "create_semantic_relation_type",
       R"({"name":"t1","forwardLabel":"f","inverseLabel":"i","color":"","icon":""})", "",
       R"js({"color":"var(--accent)","icon":"","isSymmetric":false})js"},
      {"action: an empty colour", kAction, "relationTypes.create",
       R"({"name":"t2","forwardLabel":"f","inverseLabel":"i","color":""})", "",
       R"({"data":{"color":"","icon":""},"created":[{"type":"semantic_relation_types"}]})"},
      {"tool: an empty name", kTool, "create_semantic_relation_type",
       R"({"name":"","forwardLabel":"f","inverseLabel":"i"})", "Missing required parameter: name", ""},
      {"command: no symmetry flag", kCommand, "create_semantic_relation_type",
       R"({"name":"t3","forwardLabel":"f","inverseLabel":"i"})", "Missing bool argument: isSymmetric", ""},
      {"command: its own defaults", kCommand, "create_semantic_relation_type",
       R"({"name":"t3","forwardLabel":"f","inverseLabel":"i","isSymmetric":true})", "",
       R"({"color":"#64748b","icon":"link","isSymmetric":true})"},
      {"action: a change of an unknown type", kAction, "relationTypes.update",
       R"({"id":"nope","name":"n","forwardLabel":"f","inverseLabel":"i"})", "",
       R"({"data":null,"changed":[{"type":"semantic_relation_types","id":"nope"}],"created":[]})"},
  });
}

// The same relation gets the origin "manual", "ai" or "user" depending on the door, though no row
// passes an origin. The types supports and related_to are not made in this fixture's SetUp, so the
// rows rely on them being present already.
TEST_F(PageRelationDoorsTest, RelationOriginAndKeysByDoor) {
  // A wrong key is reported under the name the door expects, so the tool given id asks for
  // relationId and the command given relationId asks for id. Neither error depends on whether the
  // relation exists. For an empty type id the command answers false, while the action still lists
  // "" as deleted: its list repeats the id it was given.
  run_cases({
      // The origin is the command's argument, the tool's signer, and the
      // action's createdBy or its invocation's actor.
      {"command: the default origin", kCommand, "create_semantic_relation",
       R"({"sourceBlockId":"{a}","targetBlockId":"{b}","relationTypeId":"supports"})", "",
       R"({"origin":"manual","description":""})"},
      {"tool: the agent's origin", kTool, "create_semantic_relation",
       R"({"sourceBlockId":"{b}","targetBlockId":"{a}","relationTypeId":"supports","description":""})", "",
       R"({"origin":"ai","description":""})"},
      {"action: the invocation's actor", kAction, "relations.create",
       R"({"sourceBlockId":"{a}","targetBlockId":"{b}","relationTypeId":"related_to"})", "",
       R"({"data":{"origin":"user"},"created":[{"type":"semantic_relations"}]})"},
      {"tool: an empty source", kTool, "create_semantic_relation",
       R"({"sourceBlockId":"","targetBlockId":"{a}","relationTypeId":"supports"})",
       "Missing required parameter: sourceBlockId", ""},
      // The tools name a relation or a type by a key of their own.
      {"tool: a relation under the command's key", kTool, "update_semantic_relation",
       R"({"id":"x","relationTypeId":"supports"})", "Missing required parameter: relationId", ""},
      {"command: a relation under the tool's key", kCommand, "update_semantic_relation",
       R"({"relationId":"x","relationTypeId":"supports"})", "Missing string argument: id", ""},
      {"command: an unknown relation", kCommand, "update_semantic_relation",
       R"({"id":"x","relationTypeId":"supports"})", "", "null"},
      {"tool: an empty relation id", kTool, "delete_semantic_relation", R"({"relationId":""})",
       "Missing required parameter: relationId", ""},
      {"tool: a type under the command's key", kTool, "delete_semantic_relation_type", R"({"id":"supports"})",
       "Missing required parameter: relationTypeId", ""},
      {"command: the empty type id", kCommand, "delete_semantic_relation_type", R"({"id":""})", "", "false"},
      {"action: the empty type id", kAction, "relationTypes.delete", R"({"id":""})", "",
       R"({"data":null,"deleted":[{"type":"semantic_relation_types","id":""}]})"},
  });
}

TEST_F(PageRelationDoorsTest, PagesBlocksViewsAndTraitsByDoor) {
  // The rows share one page and its blocks, so order matters: every delete_page row is refused,
  // which leaves the page for the later ones, and after blocks.delete has removed {b} only {a} is
  // used. Where two arguments could fail, the error shows which check stops the call. For
  // detach_trait with an empty supertagId, the command accepts the empty text and stops at force,
  // while the tool stops at supertagId.
  run_cases({
      {"tool: an empty page id", kTool, "delete_page", R"({"pageId":""})", "Missing required parameter: pageId", ""},
      {"tool: a page under the command's key", kTool, "delete_page", R"({"id":"{page}"})",
       "Missing required parameter: pageId", ""},
      {"command: a page under the tool's key", kCommand, "delete_page", R"({"pageId":"{page}"})",
       "Missing string argument: id", ""},
      {"action: a retitled page", kAction, "pages.update", R"({"id":"{page}","title":"Q"})", "",
       R"({"data":null,"changed":[{"type":"pages","id":"{page}"}],"created":[],"deleted":[]})"},
      {"action: the title after the id", kAction, "pages.update", R"({"id":"{page}","title":5})",
       "Missing action input: title", ""},
      {"action: a parent that is no text", kAction, "pages.move", R"({"id":"{page}","parentId":5})", "",
       R"({"data":null,"changed":[{"type":"pages","id":"{page}"}]})"},
      {"command: a move to the root", kCommand, "move_page", R"({"id":"{page}"})", "", "null"},
      {"command: a sort order as text", kCommand, "update_page_position", R"({"id":"{page}","sortOrder":"1"})",
       "Missing number argument: sortOrder", ""},
      {"action: a folded block", kAction, "blocks.toggleCollapse", R"({"id":"{a}"})", "",
       R"({"data":null,"changed":[{"type":"blocks","id":"{a}"}],"created":[]})"},
      {"command: a numeric block id", kCommand, "toggle_collapse", R"({"id":5})", "Missing string argument: id", ""},
      {"action: a deleted block", kAction, "blocks.delete", R"({"id":"{b}"})", "",
       R"({"data":null,"deleted":[{"type":"blocks","id":"{b}"}]})"},
      {"command: a view without its configuration", kCommand, "create_supertag_view",
       R"({"supertagId":"s","name":"n"})", "Missing string argument: config", ""},
      {"command: a rename that is no text", kCommand, "update_supertag_view", R"({"id":"nope","name":5})", "", "null"},
      {"action: a changed view", kAction, "supertagViews.update", R"({"id":"nope"})", "",
       R"({"data":null,"changed":[{"type":"supertag_views","id":"nope"}],"created":[]})"},
      {"command: the second tag member", kCommand, "remove_supertag", R"({"blockId":"{a}"})",
       "Missing string argument: supertagId", ""},
      // The command requires the force flag; the tool reads it as false.
      {"command: an empty supertag id, then no force", kCommand, "detach_trait", R"({"supertagId":"","traitId":"t"})",
       "Missing bool argument: force", ""},
      {"tool: an empty supertag id", kTool, "detach_trait", R"({"supertagId":"","traitId":"t"})",
       "Missing required parameter: supertagId", ""},
  });
}

}  // namespace
}  // namespace tavrin::doors_test

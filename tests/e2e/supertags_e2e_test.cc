// End-to-end: a typed-tag schema built over HTTP against the real binary: a
// three-level hierarchy, fields of every type, renames and moves with their
// refusals, views, the deletion preview and the deletion itself, the person
// search, and the argument texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// Drives the tag, field, view and person search commands of a running server and compares each
// reply, or the whole text of each refusal. Small static helpers send one command through the
// shared server_ and hand back the id of what was made, and later calls pass that id on as parent,
// owner or target, so a schema has to be built from the root down. Within a test the steps build
// on each other: most checks read the state that earlier calls left. Refusals of an argument's
// value start with kRefused, while constraint and no-row errors of the database are expected bare.
const std::string kRefused = "Invalid parameter name: ";

class SupertagsE2eTest : public SharedServerTest {
 protected:
  static json data(std::string_view cmd, const json& args) { return server_->data(cmd, args); }
  static std::string error(std::string_view cmd, const json& args) { return server_->error(cmd, args); }
  // Without a parent, parentId is left out of the request instead of being sent as null. The id
  // converts to a string on return, so a reply whose id is not a string throws here and does not
  // pass a bad id on.
  static std::string new_tag(const std::string& name, const json& parent = nullptr) {
    json args = {{"name", name}};
    if (!parent.is_null()) args["parentId"] = parent;
    return data("create_supertag", args)["id"];
  }
  // A null config is left out of the request, so the server sees no config at all; pass
  // json::object() to send an empty one.
  static std::string new_field(const std::string& supertag, const std::string& name, const std::string& type,
                               const json& config = nullptr) {
    json args = {{"supertagId", supertag}, {"name", name}, {"fieldType", type}};
    if (!config.is_null()) args["config"] = config;
    return data("define_field", args)["id"];
  }
  static std::string new_page(const std::string& title) { return data("create_page", {{"title", title}})["id"]; }
  // Creates the block and tags it in one command. The reply nests the new block under "block",
  // unlike create_page, whose id is at the top.
  static std::string tagged_block(const std::string& page, const std::string& supertag, const std::string& content) {
    return data("create_block_with_meta",
                {{"pageId", page}, {"content", content}, {"supertagId", supertag}})["block"]["id"];
  }
  // Returns JSON null when no entry has the id, so a caller can test for absence by comparing with
  // nullptr, as the deletion test does.
  static json find_tag(const json& list, const std::string& id) {
    for (const json& s : list) {
      if (s["id"] == id) return s;
    }
    return nullptr;
  }
  // Keeps the order of the server's array, since that order is part of what the hierarchy test
  // checks.
  static std::vector<std::string> field_names(const json& supertag) {
    std::vector<std::string> out;
    for (const json& f : supertag["fields"]) out.push_back(f["name"]);
    return out;
  }
};

TEST_F(SupertagsE2eTest, HierarchyFieldsAndMoves) {
  // Has to run while no block carries a tag: the reply is then an empty object, with no zero
  // entries.
  EXPECT_EQ(data("count_supertag_instances", json::object()), json::object());

  // The name comes back without its outer spaces, and a null color yields the default one. Icon
  // and config are not sent and get defaults too. A tag's config is a string, "{}", whereas a
  // field's config further down is a JSON object.
  json work = data("create_supertag", {{"name", "  Work  "}, {"color", nullptr}});
  EXPECT_EQ(work["name"], "Work");
  EXPECT_EQ(work["color"], "#6366f1");
  EXPECT_EQ(work["icon"], "");
  EXPECT_EQ(work["config"], "{}");
  EXPECT_TRUE(work["parentId"].is_null());
  EXPECT_EQ(work["pinned"], false);
  std::string project = new_tag("Project", work["id"]);
  std::string task = new_tag("Task", project);

  // Fields of every type, inherited down the tree.
  new_field(work["id"], "Owner", "text");
  new_field(project, "Budget", "number");
  new_field(project, "Due", "date");
  std::string done = new_field(task, "Done", "checkbox");
  // The inner list stays a JSON array because its elements are plain strings; nlohmann::json turns
  // a list into an object when each element is itself a pair starting with a string.
  new_field(task, "Priority", "select", {{"options", {"low", "high"}}});
  new_field(task, "Labels", "multi-select");
  // The order of these definitions matters: back names rel as its inverse, the query relation also
  // names rel, and the rollup reads back and targets done, so each id must be known before it is
  // sent.
  std::string rel = new_field(task, "Project", "relation", {{"targetSupertagId", project}, {"cardinality", "one"}});
  std::string back = new_field(project, "Tasks", "relation", {{"targetSupertagId", task}, {"inverseFieldId", rel}});
  new_field(project, "Open tasks", "query_relation", {{"targetSupertagId", task}, {"relationFieldId", rel}});
  new_field(project, "Done count", "rollup", {{"sourceFieldId", back}, {"aggregate", "all"}, {"targetFieldId", done}});
  // The brace depth carries meaning: states is an array of two objects, and the lone transition
  // needs its own outer pair to become an array holding one object.
  new_field(task, "State", "workflow",
            {{"states", {{{"id", "todo"}}, {{"id", "done"}}}}, {"transitions", {{{"from", "todo"}, {"to", "done"}}}}});
  json tpl = data("define_field", {{"supertagId", task}, {"name", "Checklist"}, {"fieldType", "template"}});
  EXPECT_EQ(tpl["config"], json::object());
  // Positions count a tag's own fields from 0: Done 0, Priority 1, Labels 2, Project 3, State 4,
  // so Checklist gets 5. The six inherited fields do not shift it.
  EXPECT_EQ(tpl["position"], 5);
  // Defining a template field also creates a page, found by "stfieldtpl:" plus the field's id and
  // titled with the field's name and a fixed suffix.
  EXPECT_EQ(data("get_page", {{"id", "stfieldtpl:" + tpl["id"].get<std::string>()}})["title"],
            "Checklist \xC2\xB7 \xE6\xA8\xA1\xE6\x9D\xBF");
  // Type names are matched by case: "text" was accepted above, "Text" is refused.
  EXPECT_EQ(error("define_field", {{"supertagId", task}, {"name", "x"}, {"fieldType", "Text"}}),
            kRefused + "Unsupported field type: Text");
  EXPECT_EQ(error("define_field", {{"supertagId", task},
                                   {"name", "x"},
                                   {"fieldType", "rollup"},
                                   {"config", {{"sourceFieldId", rel}, {"aggregate", "avg"}}}}),
            kRefused + "average rollup requires targetFieldId");

  json list = data("list_supertags", json::object());
  // Fields run from the root down, each level in its own order: one from Work, five from Project,
  // then six of the tag's own, twelve in all.
  EXPECT_EQ(field_names(find_tag(list, task)),
            (std::vector<std::string>{"Owner", "Budget", "Due", "Tasks", "Open tasks", "Done count", "Done", "Priority",
                                      "Labels", "Project", "State", "Checklist"}));
  // An inherited field still carries the id of the tag that defines it, not of the tag it is
  // listed under.
  EXPECT_EQ(find_tag(list, task)["fields"][0]["supertagId"], work["id"]);

  // Renames and moves.
  json renamed = data("update_supertag", {{"id", task}, {"name", " Todo "}, {"pinned", 1}});
  EXPECT_EQ(renamed["name"], "Todo");
  // The number 1 is not taken as true: the call succeeds and the tag stays unpinned.
  EXPECT_EQ(renamed["pinned"], false);
  EXPECT_EQ(renamed["parentId"], project);
  EXPECT_EQ(data("list_supertags", json::object())[0]["name"], "Project");  // by name, ignoring case
  EXPECT_EQ(error("update_supertag", {{"id", work["id"]}, {"parentId", work["id"]}}),
            kRefused + "A supertag cannot be its own parent");
  // Work is two levels above this tag, so the check has to follow the whole chain of parents, not
  // just the direct one.
  EXPECT_EQ(error("update_supertag", {{"id", work["id"]}, {"parentId", task}}),
            kRefused + "Cannot move a supertag below one of its descendants");
  EXPECT_EQ(error("update_supertag", {{"id", task}, {"parentId", "ghost"}}),
            kRefused + "Parent supertag does not exist: ghost");
  // These bytes count as blank, so trimming covers more than the ASCII space.
  EXPECT_EQ(error("update_supertag", {{"id", task}, {"name", "\xE3\x80\x80"}}),
            kRefused + "Supertag name cannot be empty");
  EXPECT_EQ(error("update_supertag", {{"id", task}, {"config", std::string(1000001, ' ')}}),
            kRefused + "Supertag config is too large: 1000001 bytes");
  EXPECT_EQ(error("update_supertag", {{"id", "nope"}}), "Query returned no rows");
  // From here each call starts from the parent the one before it left. A parentId left out keeps
  // the parent, an id moves the tag, and null makes it a root.
  EXPECT_EQ(data("update_supertag", {{"id", task}})["parentId"], project);
  EXPECT_EQ(data("update_supertag", {{"id", task}, {"parentId", work["id"]}})["parentId"], work["id"]);
  // clearParentId wins over a parentId sent in the same call.
  EXPECT_TRUE(
      data("update_supertag", {{"id", task}, {"clearParentId", true}, {"parentId", project}})["parentId"].is_null());
  // Puts the tag back under Project, so that the null in the next call has a parent to remove.
  EXPECT_EQ(data("update_supertag", {{"id", task}, {"parentId", project}})["parentId"], project);
  EXPECT_TRUE(data("update_supertag", {{"id", task}, {"parentId", nullptr}})["parentId"].is_null());
  EXPECT_EQ(data("update_supertag", {{"id", task}, {"parentId", project}, {"pinned", true}})["pinned"], true);
  EXPECT_EQ(data("list_supertags", json::object())[0]["id"], task);  // pinned first

  // Names are unique among the children of one parent. Work already has a Project, and the
  // database constraint refuses the second one.
  EXPECT_EQ(error("create_supertag", {{"name", "Project"}, {"parentId", work["id"]}}),
            "UNIQUE constraint failed: supertags.parent_id, supertags.name");
  EXPECT_EQ(error("create_supertag", {{"name", "X"}, {"parentId", "ghost"}}),
            kRefused + "Parent supertag does not exist: ghost");
  EXPECT_EQ(error("create_supertag", {{"name", " "}}), kRefused + "Supertag name cannot be empty");

  // Fields change and go.
  json updated = data("update_field", {{"id", done}, {"name", "Finished"}, {"fieldType", "text"}});
  EXPECT_EQ(updated["config"], json::object());
  // This was the tag's first own field, and changing its name and type keeps it in place.
  EXPECT_EQ(updated["position"], 0);
  EXPECT_EQ(error("update_field", {{"id", "nope"}, {"name", "x"}, {"fieldType", "text"}}), "Query returned no rows");
  EXPECT_EQ(data("delete_field", {{"id", tpl["id"]}}), nullptr);
  // Deleting the field took its template page along.
  EXPECT_EQ(error("get_page", {{"id", "stfieldtpl:" + tpl["id"].get<std::string>()}}), "Page not found");
  EXPECT_EQ(error("delete_field", {{"id", tpl["id"]}}), "Query returned no rows");
}

TEST_F(SupertagsE2eTest, BlocksPreviewViewsAndDeletion) {
  std::string root = new_tag("Person");
  std::string friends = new_tag("Person friend", root);
  std::string colleague = new_tag("Person colleague", root);
  std::string note_field = new_field(root, "Note", "text");
  std::string pg = new_page("People");
  std::string ada = tagged_block(pg, root, "Ada 100% @@[" + root + "] @@[" + root + "]");
  std::string bob = tagged_block(pg, friends, "Bob snake_case");
  // A near miss for both searches below: as a LIKE pattern, e_c would match "eXc" and 100% would
  // match "1000".
  tagged_block(pg, colleague, "Cy snakeXcase 1000");
  // Tagged with the child but holding a value for the field defined on the root, and an inline
  // anchor to the root, so the root's preview counts this block twice over without it being an
  // instance.
  data("create_block_with_meta", {{"pageId", pg},
                                  {"content", "mention @@[" + root + "]"},
                                  {"supertagId", colleague},
                                  {"fieldValues", {{{"fieldDefId", note_field}, {"value", "v"}}}}});
  // Allowed because uniqueness is per parent; it sets up the name clash when the root's children
  // are promoted.
  new_tag("Person friend");  // a root with a child's name

  auto ids = [](const json& blocks) {
    std::vector<std::string> out;
    for (const json& b : blocks) out.push_back(b["id"]);
    return out;
  };
  EXPECT_EQ(ids(data("get_blocks_by_supertag", {{"supertagId", root}})), std::vector<std::string>{ada});
  // Ada on the root, Bob on one child, Cy and the mention on the other: four.
  EXPECT_EQ(data("get_blocks_by_supertag", {{"supertagId", root}, {"includeDescendants", true}}).size(), 4u);
  // The string "true" is not a boolean and behaves like false, without a refusal.
  EXPECT_EQ(ids(data("get_blocks_by_supertag", {{"supertagId", root}, {"includeDescendants", "true"}})),
            std::vector<std::string>{ada});
  EXPECT_EQ(error("get_blocks_by_supertag", {{"supertagId", "nope"}, {"includeDescendants", true}}),
            "Query returned no rows");
  // Counts cover direct tagging, so the root has 1 although three more blocks sit under its
  // children.
  EXPECT_EQ(data("count_supertag_instances", json::object())[root], 1);
  EXPECT_EQ(data("count_supertag_instances", json::object())[colleague], 2);

  // Person search: % and _ are plain characters.
  auto contents = [](const json& blocks) {
    std::vector<std::string> out;
    for (const json& b : blocks) out.push_back(b["content"]);
    return out;
  };
  EXPECT_EQ(contents(data("search_person_blocks", {{"query", "100%"}})),
            std::vector<std::string>{"Ada 100% @@[" + root + "] @@[" + root + "]"});
  EXPECT_EQ(contents(data("search_person_blocks", {{"query", "e_c"}})), std::vector<std::string>{"Bob snake_case"});
  // A hit lists the tag on the block itself, not the ancestors through which it counts as a
  // person.
  EXPECT_EQ(data("search_person_blocks", {{"query", "e_c"}})[0]["supertagIds"], json::array({friends}));

  // Views.
  json v1 = data("create_supertag_view", {{"supertagId", root}, {"name", "Table"}, {"config", "{}"}});
  EXPECT_EQ(v1["config"], "{}");
  EXPECT_EQ(v1["sortOrder"], 0);
  // A view's config is stored as plain text and is not parsed: this one is accepted and read back
  // unchanged.
  data("create_supertag_view", {{"supertagId", root}, {"name", "Board"}, {"config", "not json"}});
  EXPECT_EQ(data("update_supertag_view", {{"id", v1["id"]}, {"name", "Grid"}}), nullptr);
  json views = data("list_supertag_views", {{"supertagId", root}});
  // Stops the test here on a wrong size, because the lines below index both entries.
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0]["name"], "Grid");
  EXPECT_EQ(views[0]["config"], "{}");
  EXPECT_EQ(views[1]["config"], "not json");
  // Deleting an unknown view succeeds with null, whereas deleting an unknown field is an error.
  EXPECT_EQ(data("delete_supertag_view", {{"id", "nope"}}), nullptr);
  EXPECT_EQ(error("create_supertag_view", {{"supertagId", "nope"}, {"name", "x"}, {"config", "{}"}}),
            "FOREIGN KEY constraint failed");

  json preview = data("preview_supertag_deletion", {{"id", root}});
  // Worked out from the setup: Ada is the one direct instance, Note the one field with one value,
  // Table and Board the two views. There are three anchors to the root, two in Ada and one in the
  // mention, yet the count is 2, so it counts blocks. The conflict is the child whose name a root
  // already has.
  EXPECT_EQ(preview, json({{"id", root},
                           {"name", "Person"},
                           {"instanceCount", 1},
                           {"childCount", 2},
                           {"fieldCount", 1},
                           {"fieldValueCount", 1},
                           {"inlineAnchorCount", 2},
                           {"savedViewCount", 2},
                           {"childPromoteNameConflicts", {"Person friend"}}}));
  EXPECT_EQ(error("preview_supertag_deletion", {{"id", "nope"}}), "Query returned no rows");

  // The deletion clashes with the root Friend and changes nothing...
  EXPECT_EQ(error("delete_supertag", {{"id", root}}), "UNIQUE constraint failed: supertags.name");
  // The refused deletion must leave no partial work: Ada is still tagged.
  EXPECT_EQ(data("get_block", {{"id", ada}})["supertagIds"], json::array({root}));
  // ... until the clash is gone.
  EXPECT_EQ(data("update_supertag", {{"id", friends}, {"name", "Buddy"}})["name"], "Buddy");
  // Both pages belong to the tag through their id prefix. They are made here so that "Page not
  // found" after the deletion proves they were removed.
  data("ensure_page", {{"id", "stpage:" + root}, {"title", "Person page"}});
  data("ensure_page", {{"id", "sttpl:" + root}, {"title", "Person template"}});
  EXPECT_EQ(data("delete_supertag", {{"id", root}}), nullptr);
  // Each anchor became # plus the tag's name, and the block itself survives without the tag.
  EXPECT_EQ(data("get_block", {{"id", ada}})["content"], "Ada 100% #Person #Person");
  EXPECT_EQ(data("get_block", {{"id", ada}})["supertagIds"], json::array());
  EXPECT_EQ(error("get_page", {{"id", "stpage:" + root}}), "Page not found");
  EXPECT_EQ(error("get_page", {{"id", "sttpl:" + root}}), "Page not found");
  EXPECT_EQ(data("list_supertag_views", {{"supertagId", root}}), json::array());
  json list = data("list_supertags", json::object());
  // Children of a deleted tag become roots; they are not deleted with it.
  EXPECT_TRUE(find_tag(list, friends)["parentId"].is_null());
  EXPECT_EQ(find_tag(list, root), nullptr);
  // The search found Bob while his tag sat below Person; with that root gone it finds nothing,
  // although his tag is still listed.
  EXPECT_EQ(ids(data("search_person_blocks", {{"query", "Bob"}})), std::vector<std::string>{});
  EXPECT_NE(bob, "");
}

TEST_F(SupertagsE2eTest, ArgumentTexts) {
  // A value of the wrong type reads the same as a missing one, as the name 5 shows. Arguments are
  // checked before any lookup: the view case names a supertag "s" and is still told that config is
  // missing. The "nope" case is complete, so it gets as far as the lookup.
  struct Case {
    const char* command;
    json args;
    const char* want;
  } cases[] = {
      {"create_supertag", json::object(), "Missing string argument: name"},
      {"create_supertag", {{"name", 5}}, "Missing string argument: name"},
      {"update_supertag", {{"name", "x"}}, "Missing string argument: id"},
      {"delete_supertag", json::object(), "Missing string argument: id"},
      {"get_child_supertags", json::object(), "Missing string argument: parentBlockId"},
      {"preview_supertag_deletion", json::object(), "Missing string argument: id"},
      {"get_blocks_by_supertag", json::object(), "Missing string argument: supertagId"},
      {"define_field", {{"name", "x"}, {"fieldType", "text"}}, "Missing string argument: supertagId"},
      {"define_field", {{"supertagId", "s"}, {"fieldType", "text"}}, "Missing string argument: name"},
      {"define_field", {{"supertagId", "s"}, {"name", "x"}}, "Missing string argument: fieldType"},
      {"define_field",
       {{"supertagId", "nope"}, {"name", "x"}, {"fieldType", "text"}},
       "Invalid parameter name: Supertag does not exist: nope"},
      {"update_field", {{"name", "x"}, {"fieldType", "text"}}, "Missing string argument: id"},
      {"delete_field", json::object(), "Missing string argument: id"},
      {"search_person_blocks", json::object(), "Missing string argument: query"},
      {"list_supertag_views", json::object(), "Missing string argument: supertagId"},
      {"create_supertag_view", {{"supertagId", "s"}, {"name", "n"}}, "Missing string argument: config"},
      {"update_supertag_view", {{"name", "n"}}, "Missing string argument: id"},
      {"delete_supertag_view", json::object(), "Missing string argument: id"},
  };
  for (const Case& c : cases) {
    // The cases share one check, so the trace is what names the failing command.
    SCOPED_TRACE(c.command);
    EXPECT_EQ(error(c.command, c.args), c.want);
  }
  std::string parent = new_tag("Parent of children");
  std::string pg = new_page("Children");
  std::string top = data("create_block", {{"pageId", pg}, {"content", "top"}})["id"];
  EXPECT_EQ(data("get_child_supertags", {{"parentBlockId", top}}), json::array());
  std::string child =
      data("create_block_with_meta",
           {{"pageId", pg}, {"parentId", top}, {"content", "c"}, {"supertagId", parent}})["block"]["id"];
  // The reply groups children by tag: one object per tag with the ids of the blocks that carry it.
  EXPECT_EQ(data("get_child_supertags", {{"parentBlockId", top}}),
            json::array({{{"supertagId", parent}, {"blockIds", {child}}}}));
}

}  // namespace
}  // namespace tavrin::testing

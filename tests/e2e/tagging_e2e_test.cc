// End-to-end: tagging with a configured template and a template page,
// untagging with the anchor stripped, template fields answered inside
// `data` as {"Ok"}/{"Err"}, and traits attached with overrides, previewed
// and detached, with the argument texts of every command.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// Tags blocks through a running server and checks what tagging leaves behind: copied template
// blocks, field values and the fields a trait adds. The helpers reach the server through a static
// member, so the tests of this class may meet rows that others left. Each test therefore makes its
// own tag, and its own page and blocks where it needs them, and follows their ids. The order
// inside a test matters, since later steps rely on what was attached or removed before. Tables of
// bad arguments with the exact texts expected close each test.
class TaggingE2eTest : public SharedServerTest {
 protected:
  static json data(std::string_view cmd, const json& args) { return server_->data(cmd, args); }
  static std::string error(std::string_view cmd, const json& args) { return server_->error(cmd, args); }
  static std::string new_tag(const std::string& name) { return data("create_supertag", {{"name", name}})["id"]; }
  static std::string new_page(const std::string& title) { return data("create_page", {{"title", title}})["id"]; }
  // A null parent means the parentId argument is left out of the request, not sent as null.
  static std::string new_block(const std::string& page, const std::string& content, const json& parent = nullptr) {
    json args = {{"pageId", page}, {"content", content}};
    if (!parent.is_null()) args["parentId"] = parent;
    return data("create_block", args)["id"];
  }
};

TEST_F(TaggingE2eTest, TagTemplatesAndUntag) {
  const std::string tag = new_tag("Meeting");
  // The config is a JSON text inside a string. Its two templates use two forms: an object with
  // named keys, and a list giving the content and then the heading, so "Notes" gets heading 2.
  data("update_supertag", {{"id", tag}, {"config", R"({"templates":[{"content":"Agenda"},["Notes",2]]})"}});
  const std::string page = new_page("Week");
  // The anchor has one space before it and two after it. Removing the tag must leave a single
  // space, giving "Sync today".
  const std::string b = new_block(page, "Sync @@[" + tag + "]  today");

  json created = data("attach_supertag", {{"blockId", b}, {"supertagId", tag}});
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0]["content"], "Agenda");
  EXPECT_EQ(created[1]["heading"], 2);
  // Template blocks are created as children of the tagged block.
  EXPECT_EQ(created[1]["parentId"], b);
  // The meta field is itself JSON text and is compared character by character, so a change in
  // spacing or key order would fail here. It records which tag a block came from.
  EXPECT_EQ(created[0]["meta"], R"({"fromSupertagTemplate":")" + tag + R"("})");
  // Attaching a tag the block already has creates nothing, so the template is not copied twice.
  EXPECT_EQ(data("attach_supertag", {{"blockId", b}, {"supertagId", tag}}), json::array());

  json preview = data("preview_supertag_removal_from_block", {{"blockId", b}, {"supertagId", tag}});
  // Compares the whole object, so an added key fails too. The 2 counts the template blocks made
  // above. The outer parentheses keep the commas in the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(preview, (json{{"blockId", b},
                           {"supertagId", tag},
                           {"fieldValueCount", 0},
                           {"hasInlineAnchor", true},
                           {"templateChildCount", 2},
                           {"retainTemplateChildren", true}}));
  EXPECT_TRUE(data("remove_supertag", {{"blockId", b}, {"supertagId", tag}}).is_null());
  EXPECT_EQ(data("get_block", {{"id", b}})["content"], "Sync today");
  EXPECT_EQ(data("get_block", {{"id", b}})["supertagIds"], json::array());

  // Without a readable list the template page is copied.
  data("update_supertag", {{"id", tag}, {"config", "{\"templates\": 5}"}});
  data("create_page", {{"title", "tpl"}});  // an ordinary page does not count
  // The tag was removed above, so this is a fresh attachment. The empty list is thus due to the
  // unreadable templates and not to a repeat.
  EXPECT_EQ(data("attach_supertag", {{"blockId", b}, {"supertagId", tag}}), json::array());
  // Creating a block with its tag in one call goes by the same rule: no readable list, no template
  // blocks.
  json made = data("create_block_with_meta", {{"pageId", page}, {"content", "m"}, {"supertagId", tag}});
  EXPECT_EQ(made["templateBlocks"], json::array());

  // An unknown block and an unknown tag fail differently when attaching: the first is a lookup
  // without a row, the second is stopped by the foreign key. A blockId that is a number counts as
  // missing.
  struct Case {
    const char* cmd;
    json args;
    std::string want;
  } cases[] = {
      {"attach_supertag", {{"supertagId", tag}}, "Missing string argument: blockId"},
      {"attach_supertag", {{"blockId", b}}, "Missing string argument: supertagId"},
      {"attach_supertag", {{"blockId", "nope"}, {"supertagId", tag}}, "Query returned no rows"},
      {"attach_supertag", {{"blockId", b}, {"supertagId", "nope"}}, "FOREIGN KEY constraint failed"},
      {"remove_supertag", {{"blockId", 5}, {"supertagId", tag}}, "Missing string argument: blockId"},
      {"preview_supertag_removal_from_block", {{"blockId", b}, {"supertagId", "nope"}}, "Query returned no rows"},
  };
  for (const Case& c : cases) {
    // The inner parentheses build a std::string first; a char pointer and a literal cannot be
    // added.
    SCOPED_TRACE(c.cmd + (" " + c.args.dump()));
    EXPECT_EQ(error(c.cmd, c.args), c.want);
  }
}

TEST_F(TaggingE2eTest, TemplateFieldOutcomes) {
  const std::string tag = new_tag("Recipe");
  json field = data(
      "define_field",
      {{"supertagId", tag}, {"name", "Steps"}, {"fieldType", "template"}, {"config", {{"cardinality", "multiple"}}}});
  const std::string fid = field["id"];
  const std::string text_field =
      data("define_field", {{"supertagId", tag}, {"name", "Note"}, {"fieldType", "text"}})["id"];
  // The options are the blocks on a page whose id is the fixed prefix plus the field id. The test
  // adds blocks there without creating the page.
  const std::string opt_page = "stfieldtpl:" + fid;
  // The spaces around the text must be gone from the option's label below.
  const std::string a = new_block(opt_page, " Prep ");
  // A child of an option is not an option itself, but it is copied along with its parent.
  new_block(opt_page, "chop", a);
  const std::string page = new_page("Dinner");
  const std::string b = new_block(page, "soup");
  data("attach_supertag", {{"blockId", b}, {"supertagId", tag}});

  EXPECT_EQ(data("list_template_field_options", {{"fieldDefId", fid}}),
            (json{{"Ok", {{{"id", a}, {"label", "Prep"}}}}}));
  // The wrong field type is an outcome inside the result, so it is read with data and not with
  // error.
  EXPECT_EQ(data("list_template_field_options", {{"fieldDefId", text_field}}),
            (json{{"Err", "Invalid parameter name: Field is not a template field"}}));

  json set = data("set_template_field_value", {{"blockId", b}, {"fieldDefId", fid}, {"selectedTemplateBlockIds", {a}}});
  ASSERT_TRUE(set.contains("Ok")) << set.dump();
  // Choosing one option creates two blocks, the option's copy and its child's.
  EXPECT_EQ(set["Ok"]["createdBlocks"].size(), 2u);
  EXPECT_EQ(set["Ok"]["deletedRootCount"], 0);
  EXPECT_EQ(set["Ok"]["fieldValue"]["fieldDefId"], fid);

  // "true" as a string does not confirm.
  EXPECT_EQ(data("set_template_field_value", {{"blockId", b},
                                              {"fieldDefId", fid},
                                              {"selectedTemplateBlockIds", json::array()},
                                              {"confirmDeleteGenerated", "true"}}),
            (json{{"Err", "Template field change requires confirmation to delete 1 generated root(s)"}}));
  // Clearing works with a real true and an expected list that matches the current selection.
  json cleared = data("set_template_field_value", {{"blockId", b},
                                                   {"fieldDefId", fid},
                                                   {"selectedTemplateBlockIds", json::array()},
                                                   {"expectedTemplateBlockIds", {a}},
                                                   {"confirmDeleteGenerated", true}});
  ASSERT_TRUE(cleared.contains("Ok")) << cleared.dump();
  // Counts roots, not blocks: the two generated blocks hang under one root, so the number is 1.
  EXPECT_EQ(cleared["Ok"]["deletedRootCount"], 1);

  // Malformed arguments fail the command itself, so these texts come through error. The expected
  // list may be left out, as in the first call above, but an explicit null is refused.
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"blockId", b}, {"fieldDefId", fid}}, "Missing array argument: selectedTemplateBlockIds"},
      {{{"blockId", b}, {"fieldDefId", fid}, {"selectedTemplateBlockIds", {1}}},
       "Invalid string array item: selectedTemplateBlockIds"},
      {{{"blockId", b},
        {"fieldDefId", fid},
        {"selectedTemplateBlockIds", json::array()},
        {"expectedTemplateBlockIds", nullptr}},
       "Missing array argument: expectedTemplateBlockIds"},
      {{{"fieldDefId", fid}, {"selectedTemplateBlockIds", json::array()}}, "Missing string argument: blockId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(error("set_template_field_value", c.args), c.want);
  }
  EXPECT_EQ(error("list_template_field_options", json::object()), "Missing string argument: fieldDefId");
}

TEST_F(TaggingE2eTest, TraitsAttachPreviewDetach) {
  json listed = data("list_traits", json::object());
  // A lower bound, since traits from elsewhere on the shared server may be listed too.
  ASSERT_GE(listed.size(), 3u);
  EXPECT_EQ(listed[0]["builtIn"], true);

  // The two fields use two forms: an object with named keys, and a list in the order namespace,
  // name, type, config.
  json trait = data("create_trait", {{"name", "Effort"},
                                     {"fields",
                                      {{{"namespace", "effort.points"}, {"name", "Points"}, {"fieldType", "number"}},
                                       {"effort.size", "Size", "select", {{"options", {"S", "L"}}}}}}});
  const std::string tid = trait["id"];
  EXPECT_EQ(trait["version"], 1);
  // Config and description were not given, so they read as an empty object and an empty text.
  EXPECT_EQ(trait["config"], json::object());
  EXPECT_EQ(trait["description"], "");
  ASSERT_EQ(trait["fields"].size(), 2u);
  EXPECT_EQ(trait["fields"][1]["config"], (json{{"options", {"S", "L"}}}));

  const std::string tag = new_tag("Story");
  // The override changes the name of one field, matched by its namespace; the other keeps the name
  // from the trait.
  EXPECT_TRUE(data("attach_trait", {{"supertagId", tag},
                                    {"traitId", tid},
                                    {"fieldOverrides", {{{"namespace", "effort.points"}, {"name", "Estimate"}}}}})
                  .is_null());
  EXPECT_EQ(data("get_supertag_trait_ids", {{"supertagId", tag}}), json::array({tid}));
  json fields = data("list_supertags", json::object());
  std::vector<std::string> names;
  for (const json& s : fields) {
    // The list can hold tags of other tests, so only this test's tag is looked at.
    if (s["id"] == tag) {
      for (const json& f : s["fields"]) names.push_back(f["name"]);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Estimate", "Size"}));

  // Null fields are accepted here, and the tag still has both fields in the preview that follows,
  // whereas create_trait refuses null. The update raises the version from 1 to 2.
  json updated = data("update_trait", {{"id", tid}, {"description", "how big"}, {"fields", nullptr}});
  EXPECT_EQ(updated["version"], 2);
  json preview = data("preview_trait_removal", {{"supertagId", tag}, {"traitId", tid}});
  EXPECT_EQ(preview["materializedFieldIds"].size(), 2u);
  EXPECT_EQ(preview["storedValueCount"], 0);
  // No values are stored, so detaching goes through without force. It returns the same field ids
  // the preview announced.
  json impact = data("detach_trait", {{"supertagId", tag}, {"traitId", tid}, {"force", false}});
  EXPECT_EQ(impact["materializedFieldIds"], preview["materializedFieldIds"]);
  EXPECT_TRUE(data("delete_trait", {{"id", tid}}).is_null());

  // Runs after the trait has been detached and deleted. The case with force "yes" still names that
  // trait, yet the text is about force, so the argument is checked first.
  struct Case {
    const char* cmd;
    json args;
    std::string want;
  } cases[] = {
      {"create_trait", {{"name", "x"}, {"fields", nullptr}}, "invalid type: null, expected a sequence"},
      {"create_trait",
       {{"name", "x"}, {"fields", {{{"name", "n"}, {"fieldType", "text"}}}}},
       "missing field `namespace`"},
      {"create_trait", {{"fields", json::array()}}, "Missing string argument: name"},
      {"create_trait", {{"name", " "}}, "Trait name cannot be empty"},
      {"update_trait", {{"id", "builtin:completable"}, {"name", "x"}}, "Built-in traits cannot be edited"},
      {"delete_trait", {{"id", "builtin:completable"}}, "Built-in traits cannot be deleted"},
      {"attach_trait", {{"supertagId", tag}, {"traitId", "nope"}}, "Trait does not exist"},
      {"attach_trait",
       {{"supertagId", tag}, {"traitId", "builtin:schedulable"}, {"fieldOverrides", 5}},
       "invalid type: integer `5`, expected a sequence"},
      {"attach_trait",
       {{"supertagId", tag},
        {"traitId", "builtin:schedulable"},
        {"fieldOverrides", {{{"namespace", "schedulable.due"}, {"fieldType", "text"}}}}},
       "Trait field 'schedulable.due' type is fixed as 'date' and cannot be overridden"},
      {"detach_trait", {{"supertagId", tag}, {"traitId", tid}, {"force", "yes"}}, "Missing bool argument: force"},
      {"preview_trait_removal", {{"supertagId", tag}}, "Missing string argument: traitId"},
      {"get_supertag_trait_ids", json::object(), "Missing string argument: supertagId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd + (" " + c.args.dump()));
    EXPECT_EQ(error(c.cmd, c.args), c.want);
  }
  // The tag had no traits before the table ran, so an empty list shows that the refused
  // attachments left nothing.
  EXPECT_EQ(data("get_supertag_trait_ids", {{"supertagId", tag}}), json::array());
}

}  // namespace
}  // namespace tavrin::testing

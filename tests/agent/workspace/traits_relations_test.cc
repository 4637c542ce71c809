// The trait and semantic relation tools run on a real database: argument
// refusals, the areas' refusals passed on, and what each call changes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/workspace/workspace_tools_fixture.h"
#include "db/supertags/supertags.h"

namespace tavrin::agent_test {
namespace {

// Seeds two blocks to serve as the ends of semantic relations and a supertag without fields for
// traits to attach to. Ids that a tool makes up are not known in advance, so a test runs one
// table, reads the new id from the database into ids_, and only then runs the table that names it
// in braces. The trait tests go through creation, attachment, detachment and deletion, and the
// relation tests cover both relations and their types.
class TraitRelationToolsTest : public WorkspaceToolsTest {
 protected:
  void SetUp() override {
    ids_["page"] = page("Notes");
    ids_["a"] = block(ids_["page"], std::nullopt, "Claim", 1);
    ids_["b"] = block(ids_["page"], std::nullopt, "Evidence", 2);
    // The supertag starts with no fields of its own. The test of stored values depends on this,
    // since it takes the tag's field definition for the one that the trait brought.
    auto tag = supertags::create_supertag(db(), "Project", "#000000", "", std::nullopt);
    ASSERT_TRUE(tag.ok()) << tag.status().message();
    ids_["tag"] = tag->id;
  }
  // The id of the trait named `name`, read back after a tool created it.
  void remember_trait(const std::string& key, const std::string& name) {
    // The name goes into the SQL text as it stands, so it must not hold a quote. It must also be
    // the current name of the trait, so the call has to come before a rename.
    ids_[key] = text("SELECT id FROM traits WHERE name = '" + name + "'");
  }
  std::vector<WorkspaceTool> family_ = agent::trait_relation_tools();
};

TEST_F(TraitRelationToolsTest, TraitTools) {
  // The fields are checked first, for presence and then for being an array, and a missing name is
  // reported only after that. A name of spaces passes as present and is refused by the trait's own
  // rules, with another message. Traits accept a narrower set of field types: relation is refused
  // here. The last case leaves the trait behind that the next table works on, at version 1.
  run_cases(
      family_,
      {
          {"fields missing", "create_trait", R"({"name":"Rated"})", "Missing required parameter: fields", "", false},
          {"fields as an object", "create_trait", R"({"name":"Rated","fields":{}})", "fields must be an array", "",
           false},
          {"fields before the name", "create_trait", R"({"fields":[]})", "Missing required parameter: name", "", false},
          {"blank name", "create_trait", R"({"name":"  ","fields":[]})", "Trait name cannot be empty", "", false},
          {"a field type outside the set", "create_trait",
           R"({"name":"Rated","fields":[{"namespace":"r","name":"Rating","fieldType":"relation"}]})",
           "Unsupported trait field type: relation", "", false},
          {"a trait with one field", "create_trait",
           R"({"name":"Rated","fields":[{"namespace":"r","name":"Rating","fieldType":"number"}]})", "",
           R"({"name":"Rated","description":"","version":1,"config":{},"fields":[{"namespace":"r","name":"Rating"}]})",
           true},
      });
  // The id exists only once the first table has run, and the second table renames the trait to
  // Scored. Between the two is the one place where a lookup by the name Rated finds it.
  remember_trait("rated", "Rated");
  // The cases walk the trait through its life and must keep their order. The rename takes the
  // version from 1 to 2. While the trait is attached, its fields cannot change and it cannot be
  // deleted, so the delete succeeds only after the detach. The detach gives force as text, which
  // does not count as true, and still succeeds because no value is stored. Built-in traits refuse
  // both edit and delete. Refused overrides come before the valid attach, so the trait is still
  // unattached when they run.
  run_cases(
      family_,
      {
          {"update fields as text before the id", "update_trait", R"({"fields":"x"})", "fields must be an array", "",
           false},
          {"update of an unknown trait", "update_trait", R"({"id":"x\" OR 1=1","name":"N"})", "Trait does not exist",
           "", false},
          {"update of a built-in trait", "update_trait", R"({"id":"builtin:completable","name":"Done"})",
           "Built-in traits cannot be edited", "", false},
          {"rename raises the version", "update_trait", R"({"id":"{rated}","name":"Scored"})", "",
           R"({"name":"Scored","version":2})", true},
          {"attach: overrides not a list", "attach_trait",
           R"({"supertagId":"{tag}","traitId":"{rated}","fieldOverrides":null})", "fieldOverrides must be an array", "",
           false},
          {"attach: an override of no field", "attach_trait",
           R"({"supertagId":"{tag}","traitId":"{rated}","fieldOverrides":[{"namespace":"zz"}]})",
           "Unknown trait field override namespace: zz", "", false},
          {"attach to an unknown supertag", "attach_trait", R"({"supertagId":"nope","traitId":"{rated}"})",
           "Supertag does not exist", "", false},
          {"attach with a rename", "attach_trait",
           R"({"supertagId":"{tag}","traitId":"{rated}","fieldOverrides":[{"namespace":"r","name":"Score"}]})", "",
           R"({"attached":true,"supertagId":"{tag}","traitId":"{rated}"})", true},
          {"fields of an attached trait stay", "update_trait",
           R"({"id":"{rated}","fields":[{"namespace":"q","name":"Q","fieldType":"text"}]})",
           "Cannot change contributed fields while trait is attached to a supertag", "", false},
          {"an attached trait is not deleted", "delete_trait", R"({"id":"{rated}"})",
           "Cannot delete trait while it is attached to a supertag", "", false},
          {"preview reads only", "preview_trait_removal", R"({"supertagId":"{tag}","traitId":"{rated}"})", "",
           R"({"storedValueCount":0,"workflowEventCount":0})", false},
          {"detach without stored data", "detach_trait", R"({"supertagId":"{tag}","traitId":"{rated}","force":"true"})",
           "", R"({"traitId":"{rated}","supertagId":"{tag}"})", true},
          {"delete a built-in trait", "delete_trait", R"({"id":"builtin:completable"})",
           "Built-in traits cannot be deleted", "", false},
          {"delete a detached trait", "delete_trait", R"({"id":"{rated}"})", "", R"({"deleted":true,"id":"{rated}"})",
           true},
      });
}

TEST_F(TraitRelationToolsTest, DetachWithStoredValuesNeedsForce) {
  // Creates the trait through its tool and not through a table, since the steps up to the detach
  // are only preparation. A failure stops the test here, before later steps could fail for a
  // misleading reason.
  ASSERT_TRUE(call(family_, "create_trait",
                   json::parse(R"({"name":"Rated","fields":[{"namespace":"r","name":"Rating","fieldType":"text"}]})"))
                  .ok());
  remember_trait("rated", "Rated");
  // Attaching gives the supertag a field definition for the trait's Rating, which the query for
  // the field id further down relies on.
  ASSERT_TRUE(call(family_, "attach_trait", json{{"supertagId", ids_["tag"]}, {"traitId", ids_["rated"]}}).ok());
  tag_block(ids_["a"], ids_["tag"]);
  // The supertag has no fields of its own, so the one definition found under its id is the
  // trait's. Storing a value in it is what turns the detach from a free removal into one that
  // needs force.
  value(ids_["a"], text("SELECT id FROM field_definitions WHERE supertag_id = '" + ids_["tag"] + "'"), "5");
  // The two calls differ only in the type of force. The text "true" counts as false, so the first
  // is refused and must leave the value in place, and the second then reports that same value with
  // a count of 1.
  run_cases(family_, {
                         {"force as text counts as false", "detach_trait",
                          R"({"supertagId":"{tag}","traitId":"{rated}","force":"true"})",
                          "Trait removal has stored data; inspect impact and retry with force=true", "", false},
                         {"forced", "detach_trait", R"({"supertagId":"{tag}","traitId":"{rated}","force":true})", "",
                          R"({"storedValueCount":1})", true},
                     });
}

// The preview's tool reads an empty id as absent, where its command
// passes it on.
TEST_F(TraitRelationToolsTest, PreviewReadsEmptyIdsAsAbsent) {
  // The first case passes a trait id t that belongs to no trait, and the second a real supertag.
  // In both only the empty id can be the reason, and it is reported as a missing parameter and not
  // as an object that was not found.
  run_cases(family_, {
                         {"an empty supertag id", "preview_trait_removal", R"({"supertagId":"","traitId":"t"})",
                          "Missing required parameter: supertagId", "", false},
                         {"an empty trait id", "preview_trait_removal", R"({"supertagId":"{tag}","traitId":""})",
                          "Missing required parameter: traitId", "", false},
                     });
}

TEST_F(TraitRelationToolsTest, RelationAndRelationTypeTools) {
  // The second create repeats the same source, target and type, and the relation then has the new
  // explanation; its confidence is given as text, so it becomes null. Raw strings end at a closing
  // parenthesis followed by a quote, which the default color var(--accent) contains, so that
  // expected answer needs the js delimiter. Deleting a built-in type or an unknown relation is no
  // error but answers deleted false, while updating something unknown fails with no rows. The
  // diagnosis case names neither an error nor an answer, so its content is left unchecked.
  run_cases(
      family_,
      {
          {"relation without a type", "create_semantic_relation", R"({"sourceBlockId":"{a}","targetBlockId":"{b}"})",
           "Missing required parameter: relationTypeId", "", false},
          {"a relation from the agent", "create_semantic_relation",
           R"({"sourceBlockId":"{b}","targetBlockId":"{a}","relationTypeId":"supports","confidence":0.5})", "",
           R"({"origin":"ai","confidence":0.5,"relationTypeId":"supports"})", true},
          {"the same triple again replaces the explanation", "create_semantic_relation",
           R"({"sourceBlockId":"{b}","targetBlockId":"{a}","relationTypeId":"supports","description":"why","confidence":"1"})",
           "", R"({"origin":"ai","description":"why","confidence":null})", true},
          {"promote without a reference", "promote_block_reference",
           R"({"sourceBlockId":"{a}","targetBlockId":"{b}","relationTypeId":"supports"})", "Query returned no rows", "",
           false},
          {"diagnosis with a fractional limit", "diagnose_semantic_relations", R"({"limit":2.5,"blockId":""})", "", "",
           false},
          {"type without a name", "create_semantic_relation_type", R"({"forwardLabel":"f","inverseLabel":"i"})",
           "Missing required parameter: name", "", false},
          {"a custom type with defaults", "create_semantic_relation_type",
           R"({"name":"blocks'; --","forwardLabel":"blocks","inverseLabel":"blocked by","isSymmetric":"yes"})", "",
           R"js({"name":"blocks'; --","color":"var(--accent)","icon":"","isSymmetric":false})js", true},
          {"a taken type name", "create_semantic_relation_type",
           R"({"name":"blocks'; --","forwardLabel":"b","inverseLabel":"c"})",
           "UNIQUE constraint failed: semantic_relation_types.name", "", false},
          {"update cannot clear the icon", "update_semantic_relation_type",
           R"({"relationTypeId":"supports","name":"supports","forwardLabel":"f","inverseLabel":"i","color":"red","icon":""})",
           "Missing required parameter: icon", "", false},
          {"update of an unknown type", "update_semantic_relation_type",
           R"({"relationTypeId":"nope","name":"n","forwardLabel":"f","inverseLabel":"i","color":"red","icon":"x"})",
           "Query returned no rows", "", false},
          {"a built-in type is kept", "delete_semantic_relation_type", R"({"relationTypeId":"supports"})", "",
           R"({"deleted":false,"relationTypeId":"supports"})", false},
          {"delete an unknown relation", "delete_semantic_relation", R"({"relationId":"1 OR 1=1"})", "",
           R"({"deleted":false,"relationId":"1 OR 1=1"})", false},
          {"update of an unknown relation", "update_semantic_relation",
           R"({"relationId":"nope","relationTypeId":"supports","description":"d"})", "Query returned no rows", "",
           false},
      });
  // The relations stored so far all come from the two creates that used the same triple, from {b}
  // to {a} with the type supports. No order is needed beside the LIMIT, because the row read has
  // these ends and this type in any case.
  const std::string rel = text("SELECT id FROM semantic_relations LIMIT 1");
  ids_["rel"] = rel;
  // An update replaces the relation's explanation and confidence along with its type, so leaving
  // the description out clears the text why to an empty one. The delete names the same id and
  // therefore has to come last.
  run_cases(family_, {
                         {"an update without explanation clears it", "update_semantic_relation",
                          R"({"relationId":"{rel}","relationTypeId":"related_to"})", "",
                          R"({"id":"{rel}","relationTypeId":"related_to","description":"","confidence":null})", true},
                         {"delete the relation", "delete_semantic_relation", R"({"relationId":"{rel}"})", "",
                          R"({"deleted":true,"relationId":"{rel}"})", true},
                     });
}

// The promotion's tool reads an empty id as none, in the order source,
// target, type.
TEST_F(TraitRelationToolsTest, PromotionReadsEmptyIdsAsNone) {
  // With source and target both empty, the source is the one reported, which fixes the order of
  // the checks. The second case gives two real blocks, so only the type is left to refuse. No
  // reference links these blocks, yet that is not what is reported, so the arguments are checked
  // before the reference is looked up.
  run_cases(family_, {
                         {"an empty source before an empty target", "promote_block_reference",
                          R"({"sourceBlockId":"","targetBlockId":"","relationTypeId":"supports"})",
                          "Missing required parameter: sourceBlockId", "", false},
                         {"an empty type", "promote_block_reference",
                          R"({"sourceBlockId":"{a}","targetBlockId":"{b}","relationTypeId":""})",
                          "Missing required parameter: relationTypeId", "", false},
                     });
}

}  // namespace
}  // namespace tavrin::agent_test

// The trait and semantic relation commands declared with their other
// doors read their arguments as every command does: a value of the wrong
// type counts as absent, the first missing member in record order decides
// the error, and an empty text is a value passed on.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "db/semantic_relations/semantic_relations.h"
#include "db/traits/traits.h"
#include "notes_fixture.h"

namespace tavrin::notes_test {
namespace {

// Drives registered commands by name with JSON text and checks either the error message or one
// part of the reply. The fixture registers two command families and joins two blocks of one page
// by a relation, whose id the table refers to through a placeholder because it is known only at
// run time. One test walks the table in order against a single database, so a row that succeeds
// leaves its changes to the rows after it. Rows that expect an error end at the message; the
// others parse the expected JSON and compare it at a pointer into the reply.
class TraitRelationCommandsTest : public NotesTest {
 protected:
  void SetUp() override {
    traits::register_commands(registry_);
    semantic_relations::register_commands(registry_);
    const std::string p = page("Graph");
    const std::string a = block(p, std::nullopt, "claim", 1);
    const std::string b = block(p, std::nullopt, "evidence", 2);
    auto r = semantic_relations::create_semantic_relation(db(), a, b, "supports", "why", 0.5, "manual");
    // A fatal failure in SetUp keeps the test body from running, so no row sees an empty relation
    // id.
    ASSERT_TRUE(r.ok()) << r.status().message();
    relation_ = r->id;
  }
  Result<json> run(std::string_view name, const std::string& args) {
    const commands::CommandEntry* e = registry_.find(name);
    EXPECT_NE(e, nullptr) << name;
    // EXPECT_NE records the failure but does not stop, so this return keeps the null entry from
    // being dereferenced below.
    if (e == nullptr) return Status::not_found(std::string(name));
    commands::CommandContext ctx(tdb_.handle(), nullptr, &db());
    return std::get<commands::Handler>(e->handler)(ctx, json::parse(args));
  }
  // The text with each "{rel}" replaced by the relation's id.
  std::string expand(std::string text) const {
    // Each pass searches from the start again, and 5 is the length of the placeholder. The loop
    // ends because an id does not contain the placeholder itself.
    for (size_t at; (at = text.find("{rel}")) != std::string::npos;) text.replace(at, 5, relation_);
    return text;
  }

  commands::CommandRegistry registry_;
  std::string relation_;
};

TEST_F(TraitRelationCommandsTest, ArgumentsAndReplies) {
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    const char* error;    // "" when the call must succeed
    // An empty pointer selects the whole reply, while "/0/builtIn" selects that member of the
    // first array element.
    const char* pointer;  // where in the reply `want` is compared
    const char* want;
  };
  const Case cases[] = {
      {"update: nothing given", "update_semantic_relation", R"({})", "Missing string argument: id", "", ""},
      {"update: the id first", "update_semantic_relation", R"({"id":7,"relationTypeId":"supports"})",
       "Missing string argument: id", "", ""},
      {"update: then the type", "update_semantic_relation", R"({"id":"{rel}","relationTypeId":null})",
       "Missing string argument: relationTypeId", "", ""},
      {"update: an empty id names no relation", "update_semantic_relation", R"({"id":"","relationTypeId":"supports"})",
       "", "", "null"},
      {"update: mistyped description and confidence clear them", "update_semantic_relation",
       R"({"id":"{rel}","relationTypeId":"related_to","description":5,"confidence":"0.5"})", "", "",
       R"({"description":"","confidence":null,"relationTypeId":"related_to","id":"{rel}"})"},
      {"update: both given", "update_semantic_relation",
       R"({"id":"{rel}","relationTypeId":"supports","description":"","confidence":1})", "", "/confidence", "1.0"},
      {"delete: no id", "delete_semantic_relation", R"({"id":null})", "Missing string argument: id", "", ""},
      {"delete: an empty id deletes nothing", "delete_semantic_relation", R"({"id":""})", "", "", "false"},
      {"delete type: no id", "delete_semantic_relation_type", R"([])", "Missing string argument: id", "", ""},
      {"delete type: an empty id deletes nothing", "delete_semantic_relation_type", R"({"id":""})", "", "", "false"},
      {"types: arguments are not read", "list_semantic_relation_types", R"("x")", "", "/0/isBuiltin", "true"},
      {"preview: the supertag first", "preview_trait_removal", R"({})",
       "Missing string argument: supertagId", "", ""},
      {"preview: then the trait", "preview_trait_removal", R"({"supertagId":"s","traitId":1})",
       "Missing string argument: traitId", "", ""},
      {"preview: empty ids are ids", "preview_trait_removal", R"({"supertagId":"","traitId":""})", "", "",
       R"({"materializedFieldIds":[],"storedValueCount":0,"supertagId":"","traitId":"","workflowEventCount":0})"},
      {"delete trait: no id", "delete_trait", R"({"id":["x"]})", "Missing string argument: id", "", ""},
      {"delete trait: an empty id is looked up", "delete_trait", R"({"id":""})", "Trait does not exist", "", ""},
      {"traits: arguments are not read", "list_traits", R"(null)", "", "/0/builtIn", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json> got = run(c.command, expand(c.args));
    if (*c.error != '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    const json want = json::parse(expand(c.want));
    // at() throws when the reply lacks the path, so a missing element fails the test instead of
    // comparing as null.
    const json& at = got->at(json::json_pointer(c.pointer));
    if (want.is_object()) {
      // Members are compared one by one, so the reply may hold more than the row lists. A missing
      // member reads as null: "confidence":null therefore passes whether the reply has a null
      // there or leaves the member out.
      for (const auto& [key, value] : want.items()) EXPECT_EQ(at.value(key, json()), value) << key;
    } else {
      EXPECT_EQ(at, want);
    }
  }
}

}  // namespace
}  // namespace tavrin::notes_test

// Traits: the catalogue with its order, versions and the freeze while
// attached, the contributed-field refusals, attaching with overrides, the
// exact mark match of the removal preview and detaching with and without
// force. One table per refusal family; each refusal changes nothing.
#include "db/traits/traits.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/notes_fixture.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags.h"

namespace tavrin::traits {
using namespace ::tavrin::supertags;
namespace {

using notes_test::NotesTest;

// Runs the trait functions against a database and checks both what they return and the rows they
// leave. Attaching a trait copies its fields into the supertag's own field definitions, marked in
// their config with traitId and traitNamespace, and the removal preview finds them again through
// that mark. The namespace ties an override to the field it changes. Refusal tests list their
// calls in a table, take the total from rows() once and demand the same total after each call, so
// all setup has to come before that count.
class TraitsTest : public NotesTest {
 protected:
  static TraitFieldInput input(std::string ns, std::string name, std::string type, json config = nullptr) {
    return {std::move(ns), std::move(name), std::move(type), std::move(config)};
  }
  // Returns an empty id when creation fails, after recording the failure; the calling test goes
  // on.
  std::string make(const std::string& name, const std::vector<TraitFieldInput>& fields) {
    auto t = create_trait(db(), name, "", json::object(), fields);
    EXPECT_OK(t);
    return t.ok() ? t->id : std::string();
  }
  // Finds the trait through the full listing, so what a test compares is what was stored, not what
  // create or update returned.
  Trait read(const std::string& id) {
    auto all = list_traits(db());
    EXPECT_OK(all);
    for (const Trait& t : *all) {
      if (t.id == id) return t;
    }
    ADD_FAILURE() << "no trait " << id;
    return {};
  }
  // Adds up the four tables that creating and attaching write to, so a row left behind by a
  // refused call shows as a higher total. An update in place does not change the sum, which is why
  // UpdateVersionsAndFreeze compares a stamp as well.
  int64_t rows() {
    return count(
        "SELECT (SELECT COUNT(*) FROM traits) + (SELECT COUNT(*) FROM trait_field_definitions) + "
        "(SELECT COUNT(*) FROM supertag_traits) + (SELECT COUNT(*) FROM field_definitions)");
  }
  // The order matters to the callers: State gets position 0 and Due position 1. State carries a
  // config and Due has none, so both forms are covered.
  std::vector<TraitFieldInput> two_fields() {
    return {input("task.state", "State", "select", {{"options", {"a", "b"}}, {"color", "red"}}),
            input("task.due", "Due", "date")};
  }
};

TEST_F(TraitsTest, CatalogueOrderAndStoredForm) {
  make("alpha", {});
  const std::string zeta = make(" Zeta ", {input(" a ", " Name ", " text ")});
  auto all = list_traits(db());
  ASSERT_OK(all);
  std::vector<std::string> names;
  for (const Trait& t : *all) names.push_back(t.name);
  // Capitals sort before small letters, so "Zeta" comes ahead of "alpha" though it was created
  // later. A comparison that ignores case would put "alpha" first.
  EXPECT_EQ(names, (std::vector<std::string>{"Assignable", "Completable", "Schedulable", "Zeta", "alpha"}));
  EXPECT_TRUE((*all)[0].built_in);
  EXPECT_EQ((*all)[1].fields.size(), 1u);
  EXPECT_EQ((*all)[1].fields[0].field_type, "workflow");

  Trait z = read(zeta);
  EXPECT_EQ(z.version, 1);
  EXPECT_FALSE(z.built_in);
  ASSERT_EQ(z.fields.size(), 1u);
  EXPECT_EQ(z.fields[0].namespace_, "a");
  EXPECT_EQ(z.fields[0].name, "Name");
  EXPECT_EQ(z.fields[0].field_type, "text");
  // The config was given as null; it is read back as an empty object, and the next check shows
  // that the column holds {} too.
  EXPECT_EQ(z.fields[0].config, json::object());
  EXPECT_EQ(text("SELECT config FROM trait_field_definitions WHERE trait_id = '" + zeta + "'"), "{}");
  // SQLite yields 1 for a true comparison: a new trait has the same time in both columns.
  EXPECT_EQ(text("SELECT created_at = updated_at FROM traits WHERE id = '" + zeta + "'"), "1");
}

TEST_F(TraitsTest, CreateRefusals) {
  make("taken", {});
  const json bad_workflow = {{"states", json::array()}};
  struct Case {
    const char* name;
    std::string trait_name;
    std::vector<TraitFieldInput> fields;
    std::string want;
  } cases[] = {
      {"blank name", " \xE3\x80\x80 ", {}, "Trait name cannot be empty"},
      {"taken name", "taken", {}, "UNIQUE constraint failed: traits.name"},
      {"repeated namespace",
       "n",
       {input("a", "A", "text"), input(" a ", "B", "text")},
       "Duplicate Trait field namespace: a"},
      {"empty namespace", "n", {input(" ", "A", "text")}, "Trait field namespace cannot be empty"},
      {"empty field name", "n", {input("a", "", "text")}, "Trait field name cannot be empty"},
      {"empty type", "n", {input("a", "A", " ")}, "Trait field type cannot be empty"},
      {"capital type", "n", {input("a", "A", "Text")}, "Unsupported trait field type: Text"},
      {"relation", "n", {input("a", "A", "relation")}, "Unsupported trait field type: relation"},
      {"rollup", "n", {input("a", "A", "rollup")}, "Unsupported trait field type: rollup"},
      {"query relation", "n", {input("a", "A", "query_relation")}, "Unsupported trait field type: query_relation"},
      {"template", "n", {input("a", "A", "template")}, "Unsupported trait field type: template"},
      {"bad workflow",
       "n",
       {input("a", "A", "workflow", bad_workflow)},
       "Invalid parameter name: Workflow requires at least one state"},
  };
  // Counted after "taken" exists, so that row is part of the baseline. The repeated namespace row
  // shows that names are trimmed before they are compared: "a" and " a " clash.
  const int64_t before = rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(create_trait(db(), c.trait_name, "", json::object(), c.fields).status().message(), c.want);
    EXPECT_EQ(rows(), before);
  }
}

TEST_F(TraitsTest, UpdateVersionsAndFreeze) {
  const std::string id = make("Task", two_fields());
  const Trait original = read(id);

  // An update with no member set succeeds but is no change: version and updated_at stay as they
  // were.
  auto unchanged = update_trait(db(), id, {});
  ASSERT_OK(unchanged);
  EXPECT_EQ(*unchanged, original);
  EXPECT_EQ(text("SELECT updated_at FROM traits WHERE id = '" + id + "'"),
            text("SELECT created_at FROM traits WHERE id = '" + id + "'"));
  // Equal fields (configs compared as values) change nothing.
  auto same = update_trait(db(), id, {.fields = two_fields()});
  ASSERT_OK(same);
  EXPECT_EQ(same->version, 1);
  EXPECT_EQ(same->fields, original.fields);

  // Giving a name counts as a change even when it equals the present one, unlike equal fields
  // above, so the version goes from 1 to 2.
  auto renamed = update_trait(db(), id, {.name = std::string("Task")});
  ASSERT_OK(renamed);
  EXPECT_EQ(renamed->version, 2);
  auto fields = two_fields();
  // The same two fields in another order are a different list, which raises the version to 3.
  std::swap(fields[0], fields[1]);
  auto reordered = update_trait(db(), id, {.fields = fields});
  ASSERT_OK(reordered);
  EXPECT_EQ(reordered->version, 3);
  EXPECT_EQ(reordered->fields[0].namespace_, "task.due");
  EXPECT_EQ(reordered->fields[0].position, 0);
  // Due moved from position 1 to 0 and has a new id, so a field id held from before a change of
  // fields cannot be relied on afterwards.
  EXPECT_NE(reordered->fields[0].id, original.fields[1].id);

  // Attached: the fields are frozen, the rest still changes.
  supertag("S");
  ASSERT_OK(attach_trait_to_supertag(db(), "S", id, {}));
  // two_fields() has State first, while the stored order is now Due first, so this counts as a
  // change of fields and is refused.
  EXPECT_EQ(update_trait(db(), id, {.fields = two_fields()}).status().message(),
            "Cannot change contributed fields while trait is attached to a supertag");
  // The fields passed here equal the stored ones, so the freeze does not apply and the description
  // change goes through as version 4.
  auto described = update_trait(db(), id, {.description = std::string("d"), .fields = fields});
  ASSERT_OK(described);
  EXPECT_EQ(described->version, 4);
  EXPECT_EQ(described->description, "d");
  auto ids = get_supertag_trait_ids(db(), "S");
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{id});
  // The link keeps the version the trait had when it was attached: 3, although the trait itself
  // has reached 4.
  EXPECT_EQ(text("SELECT trait_version FROM supertag_traits"), "3");
  EXPECT_TRUE(get_supertag_trait_ids(db(), "nope")->empty());

  struct Case {
    const char* name;
    // Held as a function so that each call runs inside the loop, after the baseline count and
    // stamp are taken.
    std::function<Status()> call;
    std::string want;
  } cases[] = {
      {"edit built-in", [&] { return update_trait(db(), "builtin:completable", {}).status(); },
       "Built-in traits cannot be edited"},
      {"edit unknown", [&] { return update_trait(db(), "nope", {.name = std::string("x")}).status(); },
       "Trait does not exist"},
      {"blank new name", [&] { return update_trait(db(), id, {.name = std::string(" ")}).status(); },
       "Trait name cannot be empty"},
      {"delete built-in", [&] { return delete_trait(db(), "builtin:assignable"); },
       "Built-in traits cannot be deleted"},
      {"delete unknown", [&] { return delete_trait(db(), "nope"); }, "Trait does not exist"},
      {"delete attached", [&] { return delete_trait(db(), id); },
       "Cannot delete trait while it is attached to a supertag"},
  };
  const int64_t before = rows();
  // Joins time and version into one text, so a refused edit that touched either would show. The
  // built-in row passes an empty update and is still refused, so being built-in outweighs having
  // nothing to change.
  const std::string stamp = text("SELECT updated_at || version FROM traits WHERE id = '" + id + "'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call().message(), c.want);
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(text("SELECT updated_at || version FROM traits WHERE id = '" + id + "'"), stamp);
  }
  // The attachment has to go first, since deleting an attached trait is refused. No values are
  // stored in its fields, so force is not needed.
  ASSERT_OK(detach_trait_from_supertag(db(), "S", id, false));
  ASSERT_OK(delete_trait(db(), id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM traits WHERE id = '" + id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trait_field_definitions WHERE trait_id = '" + id + "'"), 0);
}

TEST_F(TraitsTest, AttachWithOverrides) {
  const std::string id = make("Task", two_fields());
  supertag("S");
  // Two overrides name the same namespace; the first one wins, and the name "ignored" must not
  // reach the field.
  const std::vector<TraitFieldOverride> overrides = {
      {"task.state", std::string(" Status "), std::string(" select "), {{"color", "blue"}, {"extra", true}}},
      {"task.state", std::string("ignored"), std::nullopt, nullptr},
  };
  ASSERT_OK(attach_trait_to_supertag(db(), "S", id, overrides));
  auto defs = list_field_definitions(db(), "S");
  ASSERT_OK(defs);
  ASSERT_EQ(defs->size(), 2u);
  EXPECT_EQ((*defs)[0].name, "Status");
  EXPECT_EQ((*defs)[0].field_type, "select");
  // The override's config is laid over the trait's key by key: options stays, color goes from red
  // to blue, extra is added, and the two marks are put in as well.
  EXPECT_EQ((*defs)[0].config, (json{{"options", {"a", "b"}},
                                     {"color", "blue"},
                                     {"extra", true},
                                     {"traitId", id},
                                     {"traitNamespace", "task.state"}}));
  EXPECT_EQ((*defs)[1].name, "Due");
  EXPECT_EQ((*defs)[1].config, (json{{"traitId", id}, {"traitNamespace", "task.due"}}));
  // The link stores the overrides as they were given, with the spaces untrimmed and the losing
  // duplicate included, while the field definitions hold the trimmed result.
  EXPECT_EQ(
      text("SELECT config FROM supertag_traits"),
      R"({"fieldOverrides":[{"config":{"color":"blue","extra":true},"fieldType":" select ","name":" Status ",)"
      R"("namespace":"task.state"},{"config":null,"fieldType":null,"name":"ignored","namespace":"task.state"}]})");

  // Attaching again changes nothing, whatever the overrides say.
  const int64_t before = rows();
  // The unknown namespace would be refused on a first attach, as AttachRefusals shows; on an
  // attached trait the call succeeds before that matters.
  EXPECT_OK(attach_trait_to_supertag(db(), "S", id, {{"nope", std::nullopt, std::nullopt, nullptr}}));
  EXPECT_EQ(rows(), before);

  auto preview = preview_trait_removal(db(), "S", id);
  ASSERT_OK(preview);
  EXPECT_EQ(preview->materialized_field_ids, (std::vector<std::string>{(*defs)[0].id, (*defs)[1].id}));
  EXPECT_EQ(preview->stored_value_count, 0);
}

TEST_F(TraitsTest, AttachRefusals) {
  const std::string id = make("Task", two_fields());
  const std::string empty = make("Empty", {});
  // Creation accepts this workflow because it has a state. The override in the table replaces
  // states with an empty array, so the refusal concerns the merged config.
  const std::string flow = make("Flow", {input("f", "Flow", "workflow", {{"states", {{{"id", "a"}}}}})});
  supertag("S");
  field("Due", "S");  // collides with the contributed "Due"
  supertag("Free");
  // Gives the field a fixed id because the conflict message contains it. Nothing is attached yet,
  // so no contributed "Due" is caught by this statement.
  sql("UPDATE field_definitions SET id = 'existing' WHERE name = 'Due'");
  using O = TraitFieldOverride;
  struct Case {
    const char* name;
    std::string supertag;
    std::string trait;
    std::vector<O> overrides;
    std::string want;
  } cases[] = {
      {"unknown trait", "Free", "nope", {}, "Trait does not exist"},
      {"unknown supertag", "nope", id, {}, "Supertag does not exist"},
      {"namespace in other case",
       "Free",
       id,
       {{"Task.State", std::nullopt, std::nullopt, nullptr}},
       "Unknown trait field override namespace: Task.State"},
      {"override on a trait without fields",
       "Free",
       empty,
       {{"x", std::nullopt, std::nullopt, nullptr}},
       "Unknown trait field override namespace: x"},
      {"blank override name",
       "Free",
       id,
       {{"task.due", std::string(" "), std::nullopt, nullptr}},
       "Trait field 'task.due' has an empty name"},
      {"changed type",
       "Free",
       id,
       {{"task.due", std::nullopt, std::string("text"), nullptr}},
       "Trait field 'task.due' type is fixed as 'date' and cannot be overridden"},
      {"bad workflow override",
       "Free",
       flow,
       {{"f", std::nullopt, std::nullopt, {{"states", json::array()}}}},
       "Invalid parameter name: Workflow requires at least one state"},
      {"name conflict", "S", id, {}, "Trait field 'Due' conflicts with existing field existing"},
      {"two fields one name",
       "Free",
       id,
       {{"task.due", std::string("State"), std::nullopt, nullptr}},
       "UNIQUE constraint failed: field_definitions.supertag_id, field_definitions.name"},
  };
  const int64_t before = rows();
  // Each row relies on "Free" still having no traits, since attaching again would succeed and hide
  // a refusal. In the last row the clash is between two contributed fields and comes from the
  // table's unique constraint, so whatever was written before it must be undone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attach_trait_to_supertag(db(), c.supertag, c.trait, c.overrides).message(), c.want);
    EXPECT_EQ(rows(), before);
  }
}

TEST_F(TraitsTest, PreviewMatchesTheMarkExactlyAndDetachNeedsForce) {
  const std::string id = make("Task", two_fields());
  supertag("S");
  ASSERT_OK(attach_trait_to_supertag(db(), "S", id, {}));
  // Definitions marked by look-alike ids, as rows from elsewhere could be.
  for (const char* other : {"a_c", "abc", "a%"}) {
    // The id is part of the field name because names are unique within a supertag.
    ASSERT_OK(define_field(db(), "S", std::string("f ") + other, kFieldText, {{"traitId", other}}));
  }
  struct Case {
    const char* trait;
    size_t want;
  } cases[] = {{"a_c", 1}, {"a%", 1}, {"a_", 0}, {"%", 0}, {"ABC", 0}, {"nope", 0}};
  // Used as a LIKE pattern, "a_c" would match "abc" too and count 2 instead of 1, "a%" would match
  // all three, and "ABC" would match "abc" because LIKE ignores ASCII case. The expected counts
  // hold only for an exact comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trait);
    auto p = preview_trait_removal(db(), "S", c.trait);
    ASSERT_OK(p);
    EXPECT_EQ(p->materialized_field_ids.size(), c.want);
  }
  // An unknown supertag gives an empty preview rather than an error.
  EXPECT_TRUE(preview_trait_removal(db(), "nope", id)->materialized_field_ids.empty());

  const std::string page_id = page("P");
  const std::string b = block(page_id, std::nullopt, "b", 1.0);
  const std::string due = text("SELECT id FROM field_definitions WHERE name = 'Due'");
  // One stored value in one of the two fields is enough for detaching to demand force.
  value(b, due, "2024-01-01");
  const int64_t before = rows();
  EXPECT_EQ(detach_trait_from_supertag(db(), "S", id, false).status().message(),
            "Trait removal has stored data; inspect impact and retry with force=true");
  EXPECT_EQ(rows(), before);
  auto impact = detach_trait_from_supertag(db(), "S", id, true);
  ASSERT_OK(impact);
  // Both fields count as impact although only Due holds a value, hence two ids and one stored
  // value.
  EXPECT_EQ(impact->materialized_field_ids.size(), 2u);
  EXPECT_EQ(impact->stored_value_count, 1);
  EXPECT_EQ(impact->workflow_event_count, 0);
  // The stored value goes together with its field definition.
  EXPECT_EQ(count("SELECT COUNT(*) FROM field_values"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM supertag_traits"), 0);
  // The three definitions marked with look-alike ids remain; just the two that carry this trait's
  // id are gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM field_definitions WHERE supertag_id = 'S'"), 3);
  // Not attached: succeeds with an empty impact.
  auto again = detach_trait_from_supertag(db(), "S", id, false);
  ASSERT_OK(again);
  EXPECT_TRUE(again->materialized_field_ids.empty());
}

}  // namespace
}  // namespace tavrin::traits

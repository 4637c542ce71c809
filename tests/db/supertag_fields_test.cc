// Field definitions: every configuration rule as one table of (type,
// configuration, expected text), the writes with their positions, option
// pages and savepoints, and the removal of template generation marks.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/errors.h"
#include "db/notes_fixture.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags.h"
#include "db/transaction.h"

namespace tavrin::supertags {
namespace {

using notes_test::NotesTest;

class FieldsTest : public NotesTest {
 protected:
  std::string tag(const std::string& name, const std::optional<std::string>& parent = std::nullopt) {
    auto s = create_supertag(db(), name, kDefaultSupertagColor, "", parent);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? s->id : std::string();
  }
  std::string field_of(const std::string& supertag_id, const std::string& name, std::string_view type,
                       const json& config = json::object()) {
    auto f = define_field(db(), supertag_id, name, type, config);
    EXPECT_TRUE(f.ok()) << f.status().message();
    return f.ok() ? f->id : std::string();
  }
  static std::string refusal(const std::string& message) { return std::string(db::kInvalidParameterPrefix) + message; }
  int64_t rows() { return count("SELECT (SELECT COUNT(*) FROM field_definitions) + (SELECT COUNT(*) FROM pages)"); }
};

TEST_F(FieldsTest, ConfigurationRules) {
  // S is the field's supertag (under SP); T the target with a child TC.
  const std::string sp = tag("SP");
  const std::string s = tag("S", sp);
  const std::string t = tag("T");
  const std::string tc = tag("TC", t);
  const std::string t_inverse = field_of(t, "inverse", kFieldRelation, {{"targetSupertagId", s}});
  const std::string t_to_t = field_of(t, "toT", kFieldRelation, {{"targetSupertagId", t}});
  const std::string t_text = field_of(t, "text", kFieldText);
  const std::string t_number = field_of(t, "number", kFieldNumber);
  const std::string t_check = field_of(t, "check", kFieldCheckbox);
  const std::string tc_to_s = field_of(tc, "childToS", kFieldRelation, {{"targetSupertagId", s}});
  const std::string s_to_t = field_of(s, "toT", kFieldRelation, {{"targetSupertagId", t}});
  const std::string s_text = field_of(s, "sText", kFieldText);
  const std::string sp_to_t = field_of(sp, "parentToT", kFieldRelation, {{"targetSupertagId", t}});
  const json rollup = {{"sourceFieldId", s_to_t}};
  auto with = [](json base, const json& extra) {
    base.update(extra);
    return base;
  };
  const json one_state = {{"states", {{{"id", "a"}}}}};

  struct Case {
    const char* name;
    std::string type;
    json config;
    std::string want;  // empty: accepted
    std::string supertag = "";
  } cases[] = {
      {"capital letter", "Text", {}, refusal("Unsupported field type: Text")},
      {"underscore for hyphen", "multi_select", {}, refusal("Unsupported field type: multi_select")},
      {"hyphen for underscore", "query-relation", {}, refusal("Unsupported field type: query-relation")},
      {"type checked before supertag", "bogus", {}, refusal("Unsupported field type: bogus"), "nope"},
      {"unknown supertag", "text", {}, refusal("Supertag does not exist: nope"), "nope"},
      {"text takes an array", "text", json::array({1, 2}), ""},
      {"text takes a string", "text", "plain", ""},
      {"number", "number", {}, ""},
      {"date", "date", {}, ""},
      {"checkbox", "checkbox", {}, ""},
      {"select options in any form", "select", {{"options", "a,b"}}, ""},
      {"multi-select", "multi-select", {{"options", {1, {{"x", 2}}}}}, ""},

      {"relation without target", "relation", json::object(), refusal("Relation config requires targetSupertagId")},
      {"relation empty target",
       "relation",
       {{"targetSupertagId", ""}},
       refusal("Relation config requires targetSupertagId")},
      {"relation not an object", "relation", json::array({t}), refusal("Relation config requires targetSupertagId")},
      {"relation unknown target",
       "relation",
       {{"targetSupertagId", "nope"}},
       refusal("Relation target supertag does not exist: nope")},
      {"relation cardinality One",
       "relation",
       {{"targetSupertagId", t}, {"cardinality", "One"}},
       refusal("Relation cardinality must be 'one' or 'many'")},
      {"relation cardinality number", "relation", {{"targetSupertagId", t}, {"cardinality", 1}}, ""},
      {"relation empty inverse",
       "relation",
       {{"targetSupertagId", t}, {"inverseFieldId", ""}},
       refusal("Inverse relation field does not exist: ")},
      {"inverse of another type",
       "relation",
       {{"targetSupertagId", t}, {"inverseFieldId", t_text}},
       refusal("Inverse field must be a relation owned by the target supertag")},
      {"inverse on another supertag",
       "relation",
       {{"targetSupertagId", t}, {"inverseFieldId", s_to_t}},
       refusal("Inverse field must be a relation owned by the target supertag")},
      {"inverse targets elsewhere",
       "relation",
       {{"targetSupertagId", t}, {"inverseFieldId", t_to_t}},
       refusal("Inverse relation field must target the source supertag")},
      {"inverse not a string", "relation", {{"targetSupertagId", t}, {"inverseFieldId", 7}}, ""},
      {"valid inverse", "relation", {{"targetSupertagId", t}, {"inverseFieldId", t_inverse}}, ""},

      {"query relation without target", "query_relation", {}, refusal("Query relation requires targetSupertagId")},
      {"query relation unknown target",
       "query_relation",
       {{"targetSupertagId", "nope"}},
       refusal("Query relation target does not exist: nope")},
      {"query relation without field",
       "query_relation",
       {{"targetSupertagId", t}},
       refusal("Query relation requires relationFieldId")},
      {"query relation unknown field",
       "query_relation",
       {{"targetSupertagId", t}, {"relationFieldId", "nope"}},
       refusal("Query relation source field does not exist")},
      {"source on a child, no descendants",
       "query_relation",
       {{"targetSupertagId", t}, {"relationFieldId", tc_to_s}},
       refusal("Query relation source must be a relation on the target type pointing to this Supertag")},
      {"source on a child, descendants as text",
       "query_relation",
       {{"targetSupertagId", t}, {"relationFieldId", tc_to_s}, {"includeDescendants", "true"}},
       refusal("Query relation source must be a relation on the target type pointing to this Supertag")},
      {"source on a child with descendants",
       "query_relation",
       {{"targetSupertagId", t}, {"relationFieldId", tc_to_s}, {"includeDescendants", true}},
       ""},
      {"source of another type",
       "query_relation",
       {{"targetSupertagId", t}, {"relationFieldId", t_text}},
       refusal("Query relation source must be a relation on the target type pointing to this Supertag")},
      {"source pointing elsewhere",
       "query_relation",
       {{"targetSupertagId", t}, {"relationFieldId", t_to_t}},
       refusal("Query relation source must be a relation on the target type pointing to this Supertag")},
      {"valid query relation", "query_relation", {{"targetSupertagId", t}, {"relationFieldId", t_inverse}}, ""},

      {"rollup without source", "rollup", {}, refusal("Rollup config requires sourceFieldId")},
      {"rollup unknown source",
       "rollup",
       {{"sourceFieldId", "nope"}},
       refusal("Rollup source field does not exist: nope")},
      {"rollup source on the parent",
       "rollup",
       {{"sourceFieldId", sp_to_t}},
       refusal("Rollup source must be a relation or query relation field owned by the same supertag")},
      {"rollup source of another type",
       "rollup",
       {{"sourceFieldId", s_text}},
       refusal("Rollup source must be a relation or query relation field owned by the same supertag")},
      {"rollup countAll by default", "rollup", rollup, ""},
      {"rollup aggregate not a string", "rollup", with(rollup, {{"aggregate", 5}}), ""},
      {"rollup alias avg without target", "rollup", with(rollup, {{"aggregate", "avg"}}),
       refusal("average rollup requires targetFieldId")},
      {"rollup unknown aggregate", "rollup", with(rollup, {{"aggregate", "median"}}),
       refusal("Unsupported rollup aggregate: median")},
      {"rollup unknown target", "rollup", with(rollup, {{"aggregate", "min"}, {"targetFieldId", "nope"}}),
       refusal("Rollup target field does not exist: nope")},
      {"rollup sum over text", "rollup", with(rollup, {{"aggregate", "sum"}, {"targetFieldId", t_text}}),
       refusal("sum rollup requires a number target field")},
      {"rollup latestDate over a number", "rollup",
       with(rollup, {{"aggregate", "latestDate"}, {"targetFieldId", t_number}}),
       refusal("latestDate rollup requires a date target field")},
      {"rollup concat over text", "rollup", with(rollup, {{"aggregate", "concat"}, {"targetFieldId", t_text}}), ""},
      {"rollup sum over a number", "rollup", with(rollup, {{"aggregate", "sum"}, {"targetFieldId", t_number}}), ""},
      {"rollup any over a checkbox", "rollup", with(rollup, {{"aggregate", "any"}, {"targetFieldId", t_check}}), ""},

      {"workflow without states", "workflow", {}, refusal("Workflow requires a non-empty states array")},
      {"workflow states not an array",
       "workflow",
       {{"states", "a"}},
       refusal("Workflow requires a non-empty states array")},
      {"workflow no state", "workflow", {{"states", json::array()}}, refusal("Workflow requires at least one state")},
      {"workflow blank id",
       "workflow",
       {{"states", {{{"id", " \xE3\x80\x80"}}}}},
       refusal("Every workflow state requires an id")},
      {"workflow state not an object", "workflow", {{"states", {"a"}}}, refusal("Every workflow state requires an id")},
      {"workflow duplicate",
       "workflow",
       {{"states", {{{"id", "a"}}, {{"id", "a"}}}}},
       refusal("Duplicate workflow state: a")},
      {"workflow one state", "workflow", one_state, ""},
      {"workflow unknown initial", "workflow", with(one_state, {{"initialStateId", "b"}}),
       refusal("Workflow initialStateId must reference a state")},
      {"workflow initial not a string", "workflow", with(one_state, {{"initialStateId", 5}}), ""},
      {"workflow transition without to", "workflow", with(one_state, {{"transitions", {{{"from", "a"}}}}}),
       refusal("Workflow transition references an unknown state")},
      {"workflow transitions not an array", "workflow", with(one_state, {{"transitions", "x"}}), ""},

      {"template without config", "template", {}, ""},
      {"template cardinality many",
       "template",
       {{"cardinality", "many"}},
       refusal("Template cardinality must be 'single' or 'multiple'")},
      {"template multiple", "template", {{"cardinality", "multiple"}}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = rows();
    auto r = define_field(db(), c.supertag.empty() ? s : c.supertag, "f" + std::to_string(n++), c.type, c.config);
    if (c.want.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(r->config, c.config);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.want);
      EXPECT_EQ(rows(), before);
    }
  }

  // A field's own id is known only on update.
  struct SelfCase {
    const char* name;
    std::string type;
    json config;
    std::string want;
  } self_cases[] = {
      {"own inverse",
       "relation",
       {{"targetSupertagId", t}, {"inverseFieldId", s_to_t}},
       refusal("A relation cannot be its own inverse field")},
      {"own rollup source", "rollup", {{"sourceFieldId", s_to_t}}, refusal("A rollup cannot use itself as its source")},
  };
  for (const SelfCase& c : self_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update_field(db(), s_to_t, "renamed", c.type, c.config).status().message(), c.want);
    EXPECT_EQ(get_field_definition(db(), s_to_t)->name, "toT");
  }
  EXPECT_TRUE(db().autocommit());
}

TEST_F(FieldsTest, PositionsNamesAndReadBack) {
  std::string parent = tag("Parent");
  std::string s = tag("S", parent);
  field_of(parent, "shared", kFieldText);
  std::vector<std::string> ids;
  for (const char* name : {"shared", "b", ""}) ids.push_back(field_of(s, name, kFieldText));
  auto own = list_field_definitions(db(), s);
  ASSERT_OK(own);
  ASSERT_EQ(own->size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*own)[i].position, i);
  EXPECT_EQ((*own)[0].config, json::object());

  ASSERT_OK(delete_field(db(), ids[2]));
  EXPECT_EQ(define_field(db(), s, "c", kFieldText, json::object())->position, 2);
  ASSERT_OK(delete_field(db(), ids[0]));
  EXPECT_EQ(define_field(db(), s, "d", kFieldText, json::object())->position, 3);

  const int64_t before = count("SELECT COUNT(*) FROM field_definitions");
  auto dup = define_field(db(), s, "b", kFieldTemplate, json::object());
  EXPECT_EQ(dup.status().message(), "UNIQUE constraint failed: field_definitions.supertag_id, field_definitions.name");
  EXPECT_EQ(count("SELECT COUNT(*) FROM field_definitions"), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id LIKE 'stfieldtpl:%'"), 0);

  EXPECT_EQ(get_field_definition(db(), "nope").status().message(), "Query returned no rows");
  EXPECT_EQ(update_field(db(), "nope", "x", kFieldText, json::object()).status().message(), "Query returned no rows");
  EXPECT_EQ(delete_field(db(), "nope").message(), "Query returned no rows");

  // Text that is not JSON: null for the single read, {} in lists.
  sql("UPDATE field_definitions SET config = '{\"a\":1} x' WHERE id = '" + ids[1] + "'");
  auto one = get_field_definition(db(), ids[1]);
  ASSERT_OK(one);
  EXPECT_TRUE(one->config.is_null());
  auto listed = list_field_definitions(db(), s);
  ASSERT_OK(listed);
  EXPECT_EQ((*listed)[0].config, json::object());
}

TEST_F(FieldsTest, TemplateFieldsKeepTheirOptionPage) {
  std::string s = tag("S");
  std::string pg = page("P");
  std::string b = block(pg, std::nullopt, "tagged", 1);
  const std::string title_suffix = " \xC2\xB7 \xE6\xA8\xA1\xE6\x9D\xBF";
  auto page_title = [&](const std::string& field_id) {
    return text("SELECT title FROM pages WHERE id = 'stfieldtpl:" + field_id + "'");
  };
  auto page_count = [&](const std::string& field_id) {
    return count("SELECT COUNT(*) FROM pages WHERE id = 'stfieldtpl:" + field_id + "'");
  };

  std::string tpl = field_of(s, "Plan", kFieldTemplate);
  EXPECT_EQ(page_title(tpl), "Plan" + title_suffix);
  sql("UPDATE pages SET updated_at = 'old' WHERE id = 'stfieldtpl:" + tpl + "'");
  ASSERT_OK(update_field(db(), tpl, "Plans", kFieldTemplate, json::object()));
  EXPECT_EQ(page_title(tpl), "Plans" + title_suffix);
  EXPECT_NE(text("SELECT updated_at FROM pages WHERE id = 'stfieldtpl:" + tpl + "'"), "old");

  block("stfieldtpl:" + tpl, std::nullopt, "option", 1);
  std::string gen = block(pg, std::nullopt, "generated", 2);
  sql("UPDATE blocks SET meta = '{\"fromTemplateFieldId\":\"" + tpl + "\",\"x\":1}' WHERE id = '" + gen + "'");
  value(b, tpl, "[]");
  ASSERT_OK(update_field(db(), tpl, "Plans", kFieldText, json::object()));
  EXPECT_EQ(page_count(tpl), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE content = 'option'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM field_values"), 0);
  EXPECT_EQ(get(gen).meta, "{\"x\":1}");

  ASSERT_OK(update_field(db(), tpl, "Plans", kFieldTemplate, json::object()));
  EXPECT_EQ(page_count(tpl), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE page_id = 'stfieldtpl:" + tpl + "'"), 0);

  // Other type changes keep the values.
  std::string num = field_of(s, "Count", kFieldNumber);
  value(b, num, "3");
  ASSERT_OK(update_field(db(), num, "Count", kFieldText, {{"k", 1}}));
  EXPECT_EQ(get(b).field_values->at(num), "3");

  // A taken page id fails the change and keeps the field as it was.
  ASSERT_OK(pages::insert_page_with_id(db(), "stfieldtpl:" + num, "taken"));
  auto r = update_field(db(), num, "Renamed", kFieldTemplate, json::object());
  EXPECT_EQ(r.status().message(), "UNIQUE constraint failed: pages.id");
  auto kept = get_field_definition(db(), num);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->name, "Count");
  EXPECT_EQ(kept->field_type, kFieldText);
  EXPECT_EQ(kept->config, json({{"k", 1}}));

  ASSERT_OK(delete_field(db(), tpl));
  EXPECT_EQ(page_count(tpl), 0);
}

TEST_F(FieldsTest, WritesNestInsideACallersTransaction) {
  std::string s = tag("S");
  {
    auto outer = db::Transaction::begin(db(), db::TxnMode::kImmediate, "outer");
    ASSERT_OK(outer);
    std::string kept = field_of(s, "kept", kFieldTemplate);
    EXPECT_FALSE(define_field(db(), s, "kept", kFieldText, json::object()).ok());
    EXPECT_FALSE(db().autocommit());  // the caller's transaction is still open
    EXPECT_EQ(count("SELECT COUNT(*) FROM field_definitions"), 1);
    ASSERT_OK(delete_field(db(), kept));
    EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id LIKE 'stfieldtpl:%'"), 0);
    field_of(s, "second", kFieldText);
    ASSERT_OK(outer->commit());
  }
  EXPECT_TRUE(db().autocommit());
  EXPECT_EQ(text("SELECT name FROM field_definitions"), "second");
}

TEST_F(FieldsTest, ClearTemplateFieldMetaTouchesOnlyItsMarks) {
  std::string pg = page("P");
  const std::string marks =
      R"("fromTemplateFieldId":"F","sourceTemplateBlockId":"s","templateGenerationId":"g","generatedTemplateRootId":"r")";
  struct Case {
    const char* name;
    std::string meta;
    std::string want;
  } cases[] = {
      {"marks and an own member", "{" + marks + ",\"own\":true}", R"({"own":true})"},
      {"only the marks", "{" + marks + "}", "{}"},
      {"id in another member", R"({"note":"F","fromTemplateFieldId":"G"})",
       R"({"note":"F","fromTemplateFieldId":"G"})"},
      {"mark not a string", R"({"fromTemplateFieldId":["F"]})", R"({"fromTemplateFieldId":["F"]})"},
      {"not JSON", "{F", "{F"},
      {"not an object", R"(["F"])", R"(["F"])"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    std::string id = block(pg, std::nullopt, c.name, 1);
    sql("UPDATE blocks SET meta = '" + c.meta + "', updated_at = 'old' WHERE id = '" + id + "'");
    ids.push_back(id);
  }
  ASSERT_OK(clear_template_field_meta(db(), "F"));
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    blocks::Block b = get(ids[i]);
    EXPECT_EQ(b.meta, cases[i].want);
    EXPECT_EQ(b.updated_at, "old");
  }
  EXPECT_OK(clear_template_field_meta(db(), "never-generated"));
}

TEST_F(FieldsTest, AggregatesReadByOneRule) {
  struct Case {
    const char* input;
    const char* want;  // canonical name, or the error
  } cases[] = {{"count", "countAll"},
               {"countAll", "countAll"},
               {"avg", "average"},
               {"min", "minimum"},
               {"max", "maximum"},
               {"uniqueConcat", "uniqueConcat"},
               {"Sum", "Invalid parameter name: Unsupported rollup aggregate: Sum"},
               {"", "Invalid parameter name: Unsupported rollup aggregate: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_rollup_aggregate(c.input);
    EXPECT_EQ(r.ok() ? std::string(r->name) : r.status().message(), c.want);
  }
}

}  // namespace
}  // namespace tavrin::supertags

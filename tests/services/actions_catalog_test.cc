// The action catalogue and input schemas: the entries in their order with
// their twelve members, the declared actions' facts taken from their rows, categories, event types and risk levels, the
// schemas' field types, defaults and enumerations, the text writer's order,
// and that every catalogue id has exactly one arm.
#include "services/actions/catalog.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/operation.h"
#include "services/actions/executor.h"
#include "services/actions/schemas.h"

namespace tavrin::actions {
namespace {

TEST(ActionCatalogTest, EntriesInOrderWithTheirMembers) {
  const std::vector<ActionDef> catalog = build_action_catalog();
  // Fatal on purpose: front() and back() on an empty vector are undefined, so the test has to stop
  // here.
  ASSERT_FALSE(catalog.empty());
  EXPECT_EQ(catalog.front().id, "sources.updateMetadata");
  // Four positions stand for the whole order. An entry inserted ahead of index 15 or 109 shifts
  // what is found there, so these numbers have to move together with the catalogue.
  EXPECT_EQ(catalog[15].id, "blocks.create");
  EXPECT_EQ(catalog[109].id, "actions.batch");
  EXPECT_EQ(catalog.back().id, "aiBehaviors.run");
  std::set<std::string> ids;
  for (const ActionDef& def : catalog) {
    SCOPED_TRACE(def.id);
    EXPECT_TRUE(ids.insert(def.id).second) << "duplicate id";
    // Converted to JSON so that the record is checked as callers of the JSON form see it, key
    // names included.
    const json v = def;
    // Adding or dropping a key in the record's JSON form fails here, even when the other members
    // are still right.
    EXPECT_EQ(v.size(), 12u);
    EXPECT_EQ(v["undoable"], false);
    EXPECT_EQ(v["syncable"], true);
    EXPECT_EQ(v["aiCallable"], true);
    EXPECT_EQ(v["automationSupported"], true);
    EXPECT_TRUE(v["inputSchema"].is_object());
    EXPECT_GE(def.affects.size(), 1u);
    // The upper bound is reached: chains.applyTemplateUpgrade names four tables, as the case table
    // further down shows.
    EXPECT_LE(def.affects.size(), 4u);
    // Event type and risk must equal what the two functions derive from the id alone, so an entry
    // cannot carry a value of its own that differs from them.
    EXPECT_EQ(v["eventType"], action_event_type(def.id));
    EXPECT_EQ(v["risk"], action_risk(def.id));
    EXPECT_FALSE(def.category.empty());
    // An id listed for a declared operation that declares no action has no name.
    EXPECT_FALSE(def.name.empty());
    EXPECT_FALSE(def.description.empty());
  }
  // Each call builds its own list.
  EXPECT_EQ(json(build_action_catalog()), json(catalog));
}

// A declared action's entry is its row's: none is written out again beside
// it, its tables are the entity's unless the row lists more, and the
// optional keys a row lists are keys its record reads.
TEST(ActionCatalogTest, DeclaredActionsTakeTheirRowsFacts) {
  // Counts the arms that carry an operation. Without the check at the end, a set of tables with no
  // such arm would pass with nothing compared.
  size_t declared = 0;
  for (std::span<const ArmEntry> table : all_arm_tables()) {
    for (const ArmEntry& arm : table) {
      // Arms without an operation have no row of facts to compare with, so they are skipped and
      // not counted.
      if (arm.op == nullptr) continue;
      ++declared;
      SCOPED_TRACE(arm.action_id);
      const ops::OperationFacts& facts = arm.op->facts;
      const ActionDef* def = find_action_def(facts.action_id);
      // Fatal because def is dereferenced below; a missing entry therefore ends the test and later
      // arms go unchecked in that run.
      ASSERT_NE(def, nullptr) << "declared but missing from the catalogue order";
      EXPECT_EQ(def->name, facts.action_title);
      EXPECT_EQ(def->description, facts.action_description);
      // The row holds its tables as one text, so the entry's list is joined the same way:
      // field_values and relation_values become "field_values, relation_values". Both the order
      // and the comma with one space count.
      std::string affects;
      for (const std::string& t : def->affects) affects += (affects.empty() ? "" : ", ") + t;
      // An empty list in the row means the entity's own table, and the entry must then name just
      // that one.
      EXPECT_EQ(affects, facts.action_affects.empty() ? facts.action_entity : facts.action_affects);
      EXPECT_NE(facts.action_affects, facts.action_entity) << "the entity's table alone needs no list";
      // The optional keys a row lists are keys its record reads.
      const json properties = action_input_schema(facts.action_id)["properties"];
      // Walks a list of keys parted by single spaces. With "title icon", find gives 5, "title" is
      // checked and 6 characters go; then find gives npos, "icon" is the whole rest, and min caps
      // the removal at 4 instead of 5, which ends the loop. A doubled space would yield an empty
      // key and fail the lookup.
      std::string_view offered = facts.action_optional;
      while (!offered.empty()) {
        const std::string_view key = offered.substr(0, offered.find(' '));
        EXPECT_TRUE(properties.contains(std::string(key))) << key;
        offered.remove_prefix(std::min(offered.size(), key.size() + 1));
      }
    }
  }
  EXPECT_GT(declared, 0u);
}

TEST(ActionCatalogTest, NamesCategoriesAndAffectedTables) {
  struct Case {
    std::string_view id, name, category;
    std::vector<std::string> affects;
  };
  // The affected tables are compared as vectors, so their order within each case matters as well
  // as their names.
  const Case cases[] = {
      {"relations.setValue", "设置引用", "field", {"field_values", "relation_values"}},
      {"relations.create", "创建语义关系", "relation", {"semantic_relations"}},
      {"blocks.toggleCollapse", "折叠/展开块", "block", {"blocks"}},
      {"supertags.applyToBlock", "给块添加标签", "supertag", {"block_supertags"}},
      {"chains.addEdge", "创建工作链连线", "chain", {"chain_edges"}},
      {"pageLayouts.upsertBlock", "Set prose block layout", "view", {"page_prose_layout_items"}},
      {"prompts.reset", "Reset prompt", "config", {"prompt_overrides"}},
      {"aiBehaviors.run", "Run AI behavior", "ai", {"ai_behavior_runs", "ai_conversations", "ai_messages"}},
      {"chains.applyTemplateUpgrade",
       "应用链模板升级",
       "chain",
       {"chains", "chain_nodes", "chain_edges", "chain_template_upgrades"}},
      {"timeEntries.createManual", "Create manual time entry", "time", {"manual_time_entries"}},
      {"actions.batch", "Run action batch", "action", {"action_invocations"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const ActionDef* def = find_action_def(c.id);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->name, c.name);
    EXPECT_EQ(def->category, c.category);
    EXPECT_EQ(def->affects, c.affects);
  }
  // Exact lookups only.
  for (std::string_view id : {"Pages.create", "pages.create ", "", "pages"}) EXPECT_EQ(find_action_def(id), nullptr);
}

TEST(ActionCatalogTest, EventTypes) {
  // The verb alone does not settle the type: dashboards.createView gives created but
  // chains.createTemplate gives updated, and chains.removeNode gives deleted but
  // timeEntries.deleteManual gives updated. Some ids also change their first part, as
  // relations.setValue does to fields.changed. The last four rows need no catalogue entry: a
  // missing or empty verb falls back to updated, text after a second dot is ignored, and upper
  // case does not match.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"chains.addBlock", "chains.created"},
      {"workbenches.addItem", "workbenches.created"},
      {"chains.removeNode", "chains.deleted"},
      {"dashboards.createView", "dashboards.created"},
      {"pages.move", "pages.moved"},
      {"blocks.move", "blocks.moved"},
      {"timeEntries.deleteManual", "timeEntries.updated"},
      {"chains.createTemplate", "chains.updated"},
      {"relations.setValue", "fields.changed"},
      {"supertags.removeFromBlock", "supertags.removed"},
      {"workbenches.unlinkThoughts", "workbenches.thought.relation_removed"},
      {"chains.resolveBranch", "chains.branch.resolved"},
      {"pages", "pages.updated"},
      {"pages.", "pages.updated"},
      {"pages.create.extra", "pages.created"},
      {"x.Create", "x.updated"},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(action_event_type(id), want);
  }
  std::set<std::string> types;
  for (const ActionDef& def : action_catalog()) types.insert(def.event_type);
  // Counts distinct types, so a new action that shares an existing type leaves this number alone,
  // while one that brings a new type raises it.
  EXPECT_EQ(types.size(), 65u);
}

TEST(ActionCatalogTest, RiskLevels) {
  // Matching depends on case: prompts.reset is destructive, Prompts.reset is safe. An id no rule
  // picks out comes back as safe, so a new action that removes data needs its own look here.
  // Within aiBehaviors, update is sensitive but delete is destructive.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"actions.batch", "sensitive"},         {"pages.delete", "destructive"},
      {"supertags.removeFromBlock", "destructive"}, {"prompts.reset", "destructive"},
      {"chains.deleteNodeReconnect", "destructive"}, {"fields.setTemplateValue", "destructive"},
      {"aiBehaviors.update", "sensitive"},    {"aiBehaviors.delete", "destructive"},
      {"chains.resolveBranch", "sensitive"},  {"x.acceptAll", "sensitive"},
      {"pages.create", "safe"},               {"Prompts.reset", "safe"},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(action_risk(id), want);
  }
  // A level that no entry has reads as 0 through operator[], so it shows up as a wrong count.
  // Adding an action or changing its risk means adjusting the number for its level.
  std::map<std::string, int> counts;
  for (const ActionDef& def : action_catalog()) ++counts[def.risk];
  EXPECT_EQ(counts["destructive"], 31);
  EXPECT_EQ(counts["sensitive"], 5);
  EXPECT_EQ(counts["safe"], 79);
}

// Two schemas are compared whole, which also fixes the order of their required lists. In the
// second, the four fields with a default are required and focusBlockId, which has none, is not.
TEST(ActionSchemaTest, AssembledAndWrittenOutSchemas) {
  EXPECT_EQ(action_input_schema("pages.create"), json::parse(R"({"type":"object","properties":{"title":
      {"type":"string"}},"required":["title"],"additionalProperties":false})"));
  EXPECT_EQ(action_input_schema("mindmaps.saveViewport"), json::parse(R"({"type":"object","properties":{
      "pageId":{"type":["string","null"],"default":"{{page.id}}"},"zoom":{"type":"number","default":0},
      "panX":{"type":"number","default":0},"panY":{"type":"number","default":0},
      "focusBlockId":{"type":["string","null"]}},"required":["pageId","zoom","panX","panY"],
      "additionalProperties":false})"));
  struct Case {
    std::string_view id, field;
    json want;
  };
  // The same field name can have a different type per action: config is an object for
  // chains.createTemplate but a text holding "{}" for dashboards.createView. In these braces a
  // list of pairs led by a text becomes a JSON object and a plain list of texts an array, so
  // {"pred", "succ"} stands for ["pred","succ"].
  const Case cases[] = {
      {"relations.create", "confidence", {{"type", {"number", "null"}}, {"default", 0}}},
      {"workbenches.updateThought", "confidence", {{"type", {"string", "null"}}, {"default", 0}}},
      {"chains.createTemplate", "config", {{"type", "object"}, {"default", json::object()}}},
      {"fields.update", "config", {{"type", {"object", "null"}}, {"default", json::object()}}},
      {"dashboards.createView", "config", {{"type", "string"}, {"default", "{}"}}},
      {"supertagViews.update", "config", {{"type", {"string", "null"}}, {"default", "{}"}}},
      {"workbenches.removeItem", "itemId", {{"type", {"string", "null"}}}},
      {"pages.move", "parentId", {{"type", {"string", "null"}}}},
      {"workbenches.addItem", "role", {{"type", {"string", "null"}}}},
      {"chains.setNodeStatus",
       "status",
       {{"type", "string"},
        {"enum", {"empty", "pending", "active", "done", "blocked", "skipped", "merged", "archived"}}}},
      {"chains.appendNode", "direction", {{"type", "string"}, {"enum", {"pred", "succ"}}}},
      {"aiBehaviors.create",
       "conversationMode",
       {{"type", {"string", "null"}}, {"enum", {"default", "grill_me", "mirror", "whetstone", "architect"}}}},
      {"actions.batch", "actions", {{"type", "array"}, {"default", json::array()}}},
      {"blocks.create", "leftPos", {{"type", "number"}}},
      {"fields.setTemplateValue", "expectedTemplateBlockIds", {{"type", "array"}, {"items", {{"type", "string"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::string(c.field));
    EXPECT_EQ(action_input_schema(c.id)["properties"][std::string(c.field)], c.want);
  }
  const json chain_node = action_input_schema("chains.createNode")["properties"]["role"];
  // Only the number of roles is fixed here, not their values.
  EXPECT_EQ(chain_node["enum"].size(), 9u);

  const json run = action_input_schema("aiBehaviors.run");
  // Any one of the three fields is enough, which a required list cannot express, so the key must
  // be absent and anyOf carries the rule.
  EXPECT_FALSE(run.contains("required"));
  EXPECT_EQ(run["anyOf"], json::parse(R"([{"required":["behaviorId"]},{"required":["promptTemplate"]},
      {"required":["message"]}])"));
  // Applying and removing a tag take the same input, so a field added to one schema has to appear
  // in the other.
  EXPECT_EQ(action_input_schema("supertags.removeFromBlock"), action_input_schema("supertags.applyToBlock"));
  EXPECT_EQ(action_input_schema("blocks.create")["properties"]["meta"]["description"],
            R"(Complete block metadata object. For code blocks use {"type":"code","language":"python"}.)");

  // An unknown id yields a schema that admits only an empty object, not an error. The lookup is
  // exact: a leading space or a different case already counts as unknown.
  const json empty = {{"type", "object"},
                      {"properties", json::object()},
                      {"required", json::array()},
                      {"additionalProperties", false}};
  for (std::string_view id : {"", "Pages.create", " pages.create", "nope"}) EXPECT_EQ(action_input_schema(id), empty);
}

TEST(ActionCatalogTest, TextFormListsMembersInRecordOrder) {
  const std::string text = write_action_catalog_json();
  const json parsed = json::parse(text);
  EXPECT_EQ(parsed, json(action_catalog()));
  // The raw text is matched because the member order is the point: keys sorted by name would start
  // with "affects", not "id". The match also fixes the compact form without spaces.
  EXPECT_TRUE(text.starts_with(R"([{"id":"sources.updateMetadata","name":"Update source metadata","category":)"));
  EXPECT_NE(text.find(R"("automationSupported":true,"eventType":"sources.updated","risk":"safe","inputSchema":{)"),
            std::string::npos);
}

// Every catalogue id has exactly one arm and every arm is in the catalogue.
TEST(ActionArmsTest, EveryCatalogueIdHasExactlyOneArm) {
  std::map<std::string, int> arms;
  for (std::span<const ArmEntry> table : all_arm_tables()) {
    for (const ArmEntry& e : table) ++arms[std::string(e.action_id)];
  }
  // operator[] gives 0 for an id without an arm, so a missing arm and a doubled one (2) both fail
  // against 1. The ids it adds to the map come from the catalogue, so the loop below still finds
  // them.
  for (const ActionDef& def : action_catalog()) EXPECT_EQ(arms[def.id], 1) << def.id;
  for (const auto& [id, n] : arms) EXPECT_NE(find_action_def(id), nullptr) << id << " has an arm but no entry";
}

// What holds already: no arm is listed twice or outside the catalogue.
TEST(ActionArmsTest, ArmsAreUniqueAndCatalogued) {
  // Unlike the test above, this one does not ask that each catalogue id have an arm, so it can
  // pass while some are still without one.
  std::set<std::string> seen;
  for (std::span<const ArmEntry> table : all_arm_tables()) {
    for (const ArmEntry& e : table) {
      EXPECT_TRUE(seen.insert(std::string(e.action_id)).second) << e.action_id;
      EXPECT_NE(find_action_def(e.action_id), nullptr) << e.action_id;
    }
  }
  // Keeps the test from passing on empty tables, where the loops would check nothing.
  EXPECT_TRUE(seen.count("actions.batch"));
}

}  // namespace
}  // namespace tavrin::actions

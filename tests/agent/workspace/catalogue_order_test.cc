// The workspace tool families as the model receives them: names in
// catalogue order, which tools change data, the confirmation sentence,
// bodies, and the schema details a model relies on.
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tools/tool_definition.h"
#include "agent/workspace/workspace_tools.h"
#include "agent/workspace/workspace_tools_fixture.h"

namespace tavrin::agent_test {
namespace {

using Names = std::vector<std::string>;

// One tool family with what the catalogue must say about it. The order test calls the family
// function and compares its answer with both name lists, so a tool that is added, moved or renamed
// has to be changed here as well.
struct FamilyCase {
  const char* name;
  // A plain function pointer; the tools are built when a test calls it, not when the table is
  // made.
  std::vector<WorkspaceTool> (*family)();
  // Compared element by element, so the order counts as well as the names.
  Names tools;
  // The part of tools that changes nothing. A tool not named here is expected to be marked as
  // mutating and to ask for confirmation.
  Names read_only;
};

// The table is built on the first call and never destroyed, so the returned reference stays valid
// until the program ends.
const std::vector<FamilyCase>& families() {
  // A new tool goes into the first list at the place where its family returns it, and also into
  // the second if it only reads. previews, such as preview_trait_removal and
  // preview_chain_template_upgrade, count as reads, while rebuild_asset_refs counts as a change.
  static const auto* cases = new std::vector<FamilyCase>{
      {"pages, tags, fields",
       agent::page_tag_field_tools,
       {"create_page", "update_page", "delete_page", "get_page_details", "list_tags", "apply_tag_to_block",
        "remove_tag_from_block", "create_supertag", "update_supertag_fields", "set_block_field_values",
        "set_relation_field_value", "get_template_field_options", "set_template_field_value", "transition_workflow",
        "get_workflow_history"},
       {"get_page_details", "list_tags", "get_template_field_options", "get_workflow_history"}},
      {"traits, relations",
       agent::trait_relation_tools,
       {"list_traits", "create_trait", "update_trait", "delete_trait", "attach_trait", "preview_trait_removal",
        "detach_trait", "create_semantic_relation", "promote_block_reference", "diagnose_semantic_relations",
        "list_semantic_relation_types", "create_semantic_relation_type", "update_semantic_relation_type",
        "delete_semantic_relation_type", "update_semantic_relation", "delete_semantic_relation"},
       {"list_traits", "preview_trait_removal", "diagnose_semantic_relations", "list_semantic_relation_types"}},
      {"queries, views",
       agent::query_view_tools,
       {"run_query", "validate_query", "list_saved_views", "create_saved_view", "update_saved_view"},
       {"run_query", "validate_query", "list_saved_views"}},
      {"chains",
       agent::chain_tools,
       {"create_chain", "add_block_to_chain", "set_chain_node_status", "add_chain_edge", "remove_chain_node",
        "list_chain_templates", "get_chain_template_versions", "preview_chain_template_upgrade",
        "publish_chain_template_version", "apply_chain_template_upgrade", "resolve_chain_branch",
        "list_chain_node_action_runs", "execute_chain_node_action_run", "cancel_chain_node_action_run"},
       {"list_chain_templates", "get_chain_template_versions", "preview_chain_template_upgrade",
        "list_chain_node_action_runs"}},
      {"annotations, sources",
       agent::annotation_source_tools,
       {"create_annotation", "update_annotation_status", "accept_suggestion", "delete_annotation", "list_sources",
        "get_source_details", "create_source_highlight", "create_block_from_source_highlight",
        "update_source_progress"},
       {"list_sources", "get_source_details"}},
      {"assets, boards",
       agent::asset_board_tools,
       {"list_assets", "get_asset_usage", "get_asset_stats", "list_whiteboards", "get_whiteboard_scene",
        "list_dashboards", "get_dashboard_details", "create_whiteboard", "update_whiteboard_scene", "delete_whiteboard",
        "create_dashboard", "delete_dashboard", "create_dashboard_view", "update_dashboard_view",
        "delete_dashboard_view", "delete_asset", "rebuild_asset_refs"},
       {"list_assets", "get_asset_usage", "get_asset_stats", "list_whiteboards", "get_whiteboard_scene",
        "list_dashboards", "get_dashboard_details"}},
      {"workbenches",
       agent::workbench_tools,
       {"list_workbenches", "get_workbench_context", "read_workbench", "create_workbench", "update_workbench",
        "add_workbench_item", "update_workbench_item", "remove_workbench_item", "set_workbench_focus",
        "record_workbench_note", "update_workbench_note"},
       {"list_workbenches", "get_workbench_context", "read_workbench"}},
      {"workbench thoughts",
       agent::workbench_thought_tools,
       {"list_workbench_thoughts", "update_workbench_thought", "add_workbench_thought_marker",
        "resolve_workbench_thought_marker", "schedule_workbench_review", "cancel_workbench_review",
        "link_workbench_thoughts", "unlink_workbench_thoughts"},
       {"list_workbench_thoughts"}},
  };
  return *cases;
}

// The length test has to come first. Sizes are unsigned, so with a text of 3 and a tail of 5 the
// difference would wrap to a huge number and compare would throw.
bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Checks each family twice: first tool by tool as the family returns it, then by name through
// is_mutating_tool, which looks the flag up in the collected definitions.
TEST(WorkspaceCatalogueTest, FamiliesHoldTheirToolsInOrderWithTheRightFlags) {
  // Declared outside the loop so that a name used in two different families is noticed as well as
  // one repeated within a family.
  std::set<std::string> seen;
  for (const auto& c : families()) {
    SCOPED_TRACE(c.name);
    auto family = c.family();
    // Compares the whole list at once, so a missing, extra or misplaced tool fails here before its
    // flags are looked at.
    EXPECT_EQ(names_of(family), c.tools);
    std::vector<agent::ToolDefinition> defs;
    for (const auto& t : family) {
      SCOPED_TRACE(t.definition.name);
      defs.push_back(t.definition);
      // insert reports false in its second value when the name is already in the set.
      EXPECT_TRUE(seen.insert(t.definition.name).second) << "name used twice";
      // The expected flag comes from the table above, not from the definition, so a wrong flag in
      // the catalogue cannot confirm itself.
      const bool read_only = std::find(c.read_only.begin(), c.read_only.end(), t.definition.name) != c.read_only.end();
      EXPECT_EQ(t.definition.mutates, !read_only);
      // Every changing tool asks for confirmation in its last sentence but
      // the template selection, whose description ends on its own rule.
      const bool confirms = ends_with(t.definition.description, "Requires user confirmation.");
      // Both sides must agree. delete_page changes data and has the sentence, list_tags has
      // neither, and set_template_field_value changes data but must not end with the sentence. A
      // reading tool that asks for confirmation fails too.
      EXPECT_EQ(confirms, t.definition.mutates && t.definition.name != "set_template_field_value");
      // value falls back to an empty string when the key is missing, so a schema without a type
      // shows up as a failed comparison and not as an exception.
      EXPECT_EQ(t.definition.parameters.value("type", ""), "object");
      EXPECT_TRUE(t.definition.parameters.contains("properties"));
      EXPECT_NE(t.run, nullptr);
    }
    // Runs after the inner loop because the lookup needs the full list of definitions. It goes
    // through the expected names, so a tool absent from the family is looked up here as well.
    for (const auto& name : c.tools) {
      EXPECT_EQ(agent::is_mutating_tool(defs, name),
                std::find(c.read_only.begin(), c.read_only.end(), name) == c.read_only.end())
          << name;
    }
  }
}

// Returns a pointer into the family that was passed in, or null when no tool has the name. The
// caller must keep that vector alive and unchanged while using the pointer.
const json* schema_of(const std::vector<WorkspaceTool>& family, std::string_view name) {
  for (const auto& t : family) {
    if (t.definition.name == name) return &t.definition.parameters;
  }
  return nullptr;
}

// Picks single places out of the parameter schemas by JSON pointer and compares each with the
// expected JSON value, so a schema can gain other fields without breaking a case.
TEST(WorkspaceCatalogueTest, SchemasCarryTheRulesTheModelReads) {
  struct Case {
    std::vector<WorkspaceTool> (*family)();
    const char* tool;
    // Path within the parameters. Array positions count from zero, so enum/10 is the eleventh
    // field type, "template", and required/0 the first required name.
    const char* pointer;
    const char* want;  // JSON text; "absent" when the pointer must not resolve
  };
  // An empty required list and a missing one are different outcomes: create_page carries [], while
  // list_tags must have no such key. In the date pattern the backslashes stay doubled inside the
  // raw string because the text is parsed as JSON afterwards, which turns each pair into one.
  const Case cases[] = {
      {agent::page_tag_field_tools, "create_page", "/required", "[]"},
      {agent::page_tag_field_tools, "create_page", "/properties/date/pattern", R"("^\\d{4}-\\d{2}-\\d{2}$")"},
      {agent::page_tag_field_tools, "create_page", "/properties/parentId/type", R"(["string","null"])"},
      {agent::page_tag_field_tools, "list_tags", "/required", "absent"},
      {agent::page_tag_field_tools, "get_template_field_options", "/properties/includeBlocks/default", "true"},
      {agent::page_tag_field_tools, "create_supertag", "/properties/fields/items/properties/fieldType/enum",
       R"(["text","number","date","checkbox","select","multi-select","relation","query_relation","rollup","workflow","template"])"},
      {agent::page_tag_field_tools, "update_supertag_fields", "/properties/fields/items/properties/fieldType/enum/10",
       R"("template")"},
      {agent::page_tag_field_tools, "update_supertag_fields", "/properties/fields/items/required", "absent"},
      {agent::page_tag_field_tools, "set_block_field_values", "/properties/values/items/anyOf",
       R"([{"required":["fieldDefId"]},{"required":["fieldName"]}])"},
      {agent::page_tag_field_tools, "remove_tag_from_block", "/properties/supertagId", R"({"type":"string"})"},
      {agent::trait_relation_tools, "list_traits", "/required", "absent"},
      {agent::trait_relation_tools, "diagnose_semantic_relations", "/properties/limit",
       R"({"type":"integer","minimum":1,"maximum":200,"default":100})"},
      {agent::trait_relation_tools, "update_trait", "/properties/fields/items/properties/fieldType/enum",
       R"(["text","number","date","checkbox","select","multi-select","workflow"])"},
      {agent::trait_relation_tools, "promote_block_reference", "/properties/confidence",
       R"({"type":["number","null"],"minimum":0,"maximum":1})"},
      {agent::trait_relation_tools, "update_semantic_relation_type", "/required",
       R"(["relationTypeId","name","forwardLabel","inverseLabel","color","icon","isSymmetric"])"},
      {agent::query_view_tools, "run_query", "/properties/limit", R"({"type":"integer","minimum":1})"},
      {agent::query_view_tools, "list_saved_views", "/required", "absent"},
      {agent::query_view_tools, "update_saved_view", "/required/0", R"("id")"},
      {agent::chain_tools, "list_chain_templates", "/required", "absent"},
      {agent::chain_tools, "add_chain_edge", "/properties/edgeType/enum",
       R"(["next","branch","merge","dependency","review","output","reference","custom"])"},
      {agent::chain_tools, "publish_chain_template_version", "/properties/config", R"({"type":"object"})"},
      {agent::chain_tools, "resolve_chain_branch", "/properties/edgeIds/minItems", "1"},
      {agent::annotation_source_tools, "list_sources", "/required", "absent"},
      {agent::annotation_source_tools, "create_annotation", "/required", R"(["kind","blockId","content"])"},
      {agent::annotation_source_tools, "create_annotation", "/properties/parentId/type", R"(["string","null"])"},
      {agent::annotation_source_tools, "create_block_from_source_highlight", "/properties/includeAnnotation/default",
       "true"},
      {agent::annotation_source_tools, "update_source_progress", "/properties/progress",
       R"({"type":"number","minimum":0,"maximum":1})"},
      {agent::asset_board_tools, "list_assets", "/required", "absent"},
      {agent::asset_board_tools, "list_assets", "/properties/sort/default", R"("created_at")"},
      {agent::asset_board_tools, "get_whiteboard_scene", "/anyOf",
       R"([{"required":["whiteboardId"]},{"required":["pageId"]}])"},
      {agent::asset_board_tools, "update_whiteboard_scene", "/properties/scene/type", "absent"},
      {agent::asset_board_tools, "delete_asset", "/properties/deleteFile",
       R"({"type":"boolean","const":false,"default":false})"},
      {agent::asset_board_tools, "rebuild_asset_refs", "/properties/spaceId/default", R"("default")"},
      {agent::asset_board_tools, "get_asset_stats", "/properties/spaceId/default", "absent"},
      {agent::workbench_tools, "get_workbench_context", "/properties/includeRecentEvents",
       R"({"type":"integer","minimum":0,"maximum":100,"default":20})"},
      {agent::workbench_tools, "read_workbench", "/properties/pageSize/maximum", "25"},
      {agent::workbench_tools, "add_workbench_item", "/properties/scope/enum",
       R"(["exact","subtree","page","live","snapshot"])"},
      {agent::workbench_tools, "update_workbench_item", "/properties/lane",
       R"({"type":"string","enum":["focus","context","decisions","outputs","parking"]})"},
      {agent::workbench_tools, "set_workbench_focus", "/required", R"(["workbenchId","itemId"])"},
      {agent::workbench_thought_tools, "update_workbench_thought", "/properties/detail", R"({"type":"object"})"},
      {agent::workbench_thought_tools, "list_workbench_thoughts", "/properties/markerType", R"({"type":"string"})"},
      {agent::workbench_thought_tools, "link_workbench_thoughts", "/properties/relationType/enum/3",
       R"("conflicts_with")"},
  };
  for (const auto& c : cases) {
    // The pointer starts with a slash, so the two parts join into a readable label such as
    // create_page/required.
    SCOPED_TRACE(std::string(c.tool) + c.pointer);
    // The family needs a name of its own here. Passed straight from the call, the vector would be
    // gone at the end of the statement and schema would point into freed memory.
    auto family = c.family();
    const json* schema = schema_of(family, c.tool);
    // Stops the test at once, since the lines below dereference the pointer.
    ASSERT_NE(schema, nullptr);
    json::json_pointer ptr(c.pointer);
    // Wrapped in a string_view to compare the characters; comparing the bare pointer with the
    // literal would compare addresses.
    if (std::string_view(c.want) == "absent") {
      EXPECT_FALSE(schema->contains(ptr));
    } else {
      // Must stop the test on failure, because at throws when the pointer does not resolve.
      ASSERT_TRUE(schema->contains(ptr));
      // Compares parsed values, so spacing and the order of object keys do not matter. The order
      // of array elements does, which fixes the order of enum values and required names.
      EXPECT_EQ(schema->at(ptr), json::parse(c.want));
    }
  }
}

// The descriptions are the model's whole manual; their lengths pin the
// texts down to the character.
TEST(WorkspaceCatalogueTest, DescriptionsKeepTheirExactLength) {
  struct Case {
    std::vector<WorkspaceTool> (*family)();
    const char* tool;
    // Counted by size(), that is in bytes; a character outside ASCII adds more than one.
    size_t length;
  };
  // Any edit to one of these five descriptions needs its new length here, even when a single
  // character changes. The names also stand in the ordered lists above, so renaming a tool fails
  // that test.
  const Case cases[] = {
      {agent::annotation_source_tools, "list_sources", 164},
      {agent::workbench_tools, "get_workbench_context", 282},
      {agent::workbench_tools, "update_workbench_note", 107},
      {agent::workbench_thought_tools, "update_workbench_thought", 271},
      {agent::workbench_thought_tools, "resolve_workbench_thought_marker", 73},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // The temporary vector lives until the loop ends, because it is itself the range being walked.
    for (const auto& t : c.family()) {
      if (t.definition.name == c.tool) EXPECT_EQ(t.definition.description.size(), c.length);
    }
  }
}

// A catalogue entry's text form starts with the name and ends with the flag.
TEST(WorkspaceCatalogueTest, DefinitionTextKeepsRecordOrder) {
  // Relies on create_chain being the first chain tool, as the table of families demands. The
  // vector is held in a variable so that the definition taken from its front stays valid.
  auto family = agent::chain_tools();
  const std::string out = chat::tool_definition_text(family.front().definition);
  // rfind with start position 0 can match only at the very beginning, which makes it a prefix
  // test. A plain json object would print its keys sorted, with description before name, so this
  // also shows that the text keeps its own field order.
  EXPECT_EQ(out.rfind(R"({"name":"create_chain","description":"Create an empty work chain)", 0), 0u) << out;
  // The flag must be the last field, and it is true because create_chain changes data. The comma
  // at the start of the tail shows that another field stands before it.
  EXPECT_TRUE(ends_with(out, R"(,"mutates":true})")) << out;
}

}  // namespace
}  // namespace tavrin::agent_test

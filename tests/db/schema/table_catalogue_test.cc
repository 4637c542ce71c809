// The table catalogue against the installed schema: every table has its
// row and every row its table, and each class is what the separate lists
// of local, child and recorded tables said before the catalogue took them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "db/schema/installer.h"
#include "db/table_classes.h"
#include "schema_fixture.h"

namespace tavrin::db::schema::testing {
namespace {

// What the old lists answered for each table of a fresh file: synced (not
// local-only, with a key), child (an orphan is dropped on import),
// recorded by the capture triggers, recorded by the agent journal.
struct ExpectedClass {
  // The names are views of string literals, so they can be kept in sets or compared at any point
  // without copying.
  std::string_view name;
  // The flags are independent answers, not steps of one scale. block_tags is not synced yet is
  // captured by both recorders, while import_sessions is synced and captured by neither. Each row
  // marked child is also marked synced.
  bool synced, child, sync_captured, journal_captured;
};
// One row per catalogued table. Order does not matter, since the test looks each name up and
// compares only the number of distinct names. A new table needs a row here as well as in the
// catalogue, or the size check at the end of the class test fails.
constexpr ExpectedClass kExpectedClasses[] = {
    {"action_invocations", false, false, false, true},
    {"agent_mutations", true, false, true, false},
    {"ai_behavior_runs", false, false, false, true},
    {"ai_behaviors", true, false, true, true},
    {"ai_citation_sources", true, true, true, true},
    {"ai_conversations", true, false, true, true},
    {"ai_messages", true, false, true, true},
    {"annotations", true, true, true, true},
    {"app_settings", true, false, true, true},
    {"asset_refs", true, true, true, true},
    {"assets", true, false, true, true},
    {"automation_events", false, false, false, true},
    {"automation_rule_runs", false, false, false, true},
    {"automation_rule_stats", true, true, true, true},
    {"automation_rules", true, false, true, true},
    {"backlink_order", false, false, false, false},
    {"block_pomodoro_prefs", true, true, true, true},
    {"block_supertags", true, true, true, true},
    {"block_tags", false, false, true, true},
    {"blocks", true, false, true, true},
    {"blocks_fts", false, false, false, false},
    {"blocks_fts_bulk_removal", false, false, false, false},
    {"blocks_fts_config", false, false, false, false},
    {"blocks_fts_data", false, false, false, false},
    {"blocks_fts_docsize", false, false, false, false},
    {"blocks_fts_idx", false, false, false, false},
    {"blocks_fts_pending", false, false, false, false},
    {"chain_branch_decisions", true, false, true, true},
    {"chain_edges", true, false, true, true},
    {"chain_node_action_runs", true, false, true, true},
    {"chain_nodes", true, false, true, true},
    {"chain_template_upgrades", true, false, true, true},
    {"chain_template_versions", true, false, true, true},
    {"chain_templates", true, false, true, true},
    {"chains", true, false, true, true},
    {"dashboard_views", true, true, true, true},
    {"dashboards", true, false, true, true},
    {"field_definitions", true, false, true, true},
    {"field_values", true, true, true, true},
    {"import_sessions", true, false, false, false},
    {"links", true, true, true, true},
    {"manual_time_entries", true, true, true, true},
    {"markdown_projections", true, false, true, true},
    {"page_block_tags", false, false, false, false},
    {"page_block_values", false, false, false, false},
    {"page_editor_view_configs", true, true, true, true},
    {"page_mindmap_layouts", true, true, true, true},
    {"page_mindmap_node_visuals", true, true, true, true},
    {"page_mindmap_settings", true, true, true, true},
    {"page_mindmap_snapshots", true, true, true, true},
    {"page_mindmap_viewports", true, true, true, true},
    {"page_prose_layout_items", true, true, true, true},
    {"pages", true, false, true, true},
    {"pomodoro_interruptions", true, true, true, true},
    {"pomodoro_sessions", true, false, true, true},
    {"prompt_overrides", true, false, true, true},
    {"prompt_skills", true, false, true, true},
    {"query_field_order", false, false, false, false},
    {"query_tag_order", false, false, false, false},
    {"reading_sessions", true, false, true, true},
    {"relation_values", true, true, true, true},
    {"saved_views", true, false, true, true},
    {"schema_migrations", false, false, false, true},
    {"semantic_relation_types", true, false, true, true},
    {"semantic_relations", true, true, true, true},
    {"source_block_links", true, true, true, true},
    {"source_highlights", true, true, true, true},
    {"source_locations", true, true, true, true},
    {"sources", true, false, true, true},
    {"sqlite_stat1", false, false, false, false},
    {"supertag_traits", true, true, true, true},
    {"supertag_views", true, false, true, true},
    {"supertags", true, false, true, true},
    {"sync_bootstrap_state", false, false, false, false},
    {"sync_changes", false, false, false, false},
    {"sync_conflicts", false, false, false, false},
    {"sync_cursors", false, false, false, false},
    {"sync_devices", false, false, false, false},
    {"sync_horizons", false, false, false, false},
    {"sync_removed_rows", false, false, false, false},
    {"sync_nulled_rows", false, false, false, false},
    {"sync_versions", false, false, false, false},
    {"sync_kept_aside", false, false, false, false},
    {"sync_runtime", false, false, false, false},
    {"sync_tombstones", false, false, false, false},
    {"tags", false, false, true, true},
    {"trait_field_definitions", true, true, true, true},
    {"traits", true, false, true, true},
    {"whiteboard_files", true, true, true, true},
    {"whiteboard_refs", true, true, true, true},
    {"whiteboards", true, false, true, true},
    {"workbench_events", true, false, true, true},
    {"workbench_items", true, false, true, true},
    {"workbench_memory_entries", true, false, true, true},
    {"workbench_notes", true, false, true, true},
    {"workbench_thought_markers", true, false, true, true},
    {"workbench_thought_profiles", true, false, true, true},
    {"workbench_thought_relations", true, false, true, true},
    {"workbenches", true, false, true, true},
    {"workflow_transition_events", true, true, true, true},
};

// Adds nothing to SchemaTest; it only gives these tests a suite name of their own.
class TableCatalogueTest : public SchemaTest {};

// Compares the two sets in both directions: the first loop looks up each real table in the
// catalogue, the second looks up each catalogue row among the real tables. Either loop alone would
// miss a leftover on the other side.
TEST_F(TableCatalogueTest, EveryTableHasOneRowAndEveryRowATable) {
  auto db = open_installed();
  ASSERT_TRUE(db);
  // Must run before the tables are listed: the catalogue has a row for sqlite_stat1, which the
  // second loop would otherwise report as naming no table.
  SCHEMA_ASSERT_OK(refresh_planner_statistics(*db));  // makes sqlite_stat1, as every open does
  std::set<std::string> tables;
  // sqlite_master also lists virtual tables and their shadow tables under type 'table', so
  // blocks_fts and helpers such as blocks_fts_data need rows too. Indexes, triggers and views are
  // filtered out.
  for (const std::string& name : rows(*db, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
    tables.insert(name);
    // EXPECT lets the loop go on, so one run names all the missing tables instead of stopping at
    // the first.
    EXPECT_TRUE(in_table_catalogue(name)) << name << " has no row in the table catalogue";
  }
  std::set<std::string> named;
  for (const TableClass& row : table_catalogue()) {
    // insert reports false in second when the name is already there, which is how a duplicate row
    // shows up.
    EXPECT_TRUE(named.insert(std::string(row.name)).second) << row.name << " has two rows";
    EXPECT_TRUE(tables.count(std::string(row.name))) << row.name << " is no table of the installed schema";
  }
}

// Works on names alone and opens no database, so it checks the answers of the catalogue and not
// the schema.
TEST_F(TableCatalogueTest, ClassesAreWhatTheFormerListsSaid) {
  install_table_classes();  // what opening a workspace does first
  std::set<std::string_view> expected;
  for (const ExpectedClass& want : kExpectedClasses) {
    expected.insert(want.name);
    SCOPED_TRACE(std::string(want.name));
    // Stops here on a missing name because table_class still answers for unknown names, by prefix.
    // A lost sync_cursors row would get all false from that rule and pass the flag checks below by
    // accident.
    ASSERT_TRUE(in_table_catalogue(want.name));
    const TableClass got = table_class(want.name);
    // A name from the catalogue comes back filled in; the prefix fallback leaves it empty.
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.synced(), want.synced);
    EXPECT_EQ(got.child(), want.child);
    EXPECT_EQ(got.sync_captured(), want.sync_captured);
    EXPECT_EQ(got.journal_captured(), want.journal_captured);
  }
  // Each expected name was found in the catalogue above, so equal sizes mean that no catalogue row
  // lacks an expectation. This relies on catalogue names being unique, which the first test
  // checks.
  EXPECT_EQ(expected.size(), table_catalogue().size());
}

// Tables made by hand and names from a peer keep the prefix rule.
TEST_F(TableCatalogueTest, NamesOutsideTheCatalogueTakeTheirClassByPrefix) {
  // One flag is enough here: outside the catalogue, synced and both captured answers agree, unlike
  // rows such as agent_mutations.
  struct Case {
    std::string_view name;
    bool synced_and_recorded;
  };
  // The prefix match is case-sensitive, so Sync_odd counts as an ordinary table while sync_extra
  // does not. blocks_fts_other shows that sharing a prefix with catalogued tables is enough to be
  // left out, and the empty name matches no prefix and so is treated like widgets.
  const Case cases[] = {{"widgets", true},           {"Sync_odd", true},           {"sync_extra", false},
                        {"sqlite_sequence", false},  {"blocks_fts_other", false},  {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_FALSE(in_table_catalogue(c.name));
    const TableClass got = table_class(c.name);
    // The empty name is how a caller can tell a class made by the prefix rule from a catalogue
    // row.
    EXPECT_TRUE(got.name.empty());
    EXPECT_EQ(got.synced(), c.synced_and_recorded);
    EXPECT_EQ(got.sync_captured(), c.synced_and_recorded);
    EXPECT_EQ(got.journal_captured(), c.synced_and_recorded);
    // Being a child can only come from a catalogue row; the prefix rule does not grant it, even to
    // a synced name.
    EXPECT_FALSE(got.child());
  }
}

}  // namespace
}  // namespace tavrin::db::schema::testing

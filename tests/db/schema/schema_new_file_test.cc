// A new file gets every table, index and trigger, the built-in rows once,
// and opening it again changes nothing.
#include <algorithm>

#include <gtest/gtest.h>

#include "db/schema/installer.h"
#include "schema_fixture.h"

namespace tavrin::db::schema::testing {
namespace {

using NewFileTest = SchemaTest;

// Every table a current file has, by the layout it belongs to.
const std::vector<std::string> kExpectedTables = {
    // core
    "pages",
    "prompt_overrides",
    "prompt_skills",
    "schema_migrations",
    "blocks",
    "supertags",
    "field_definitions",
    "field_values",
    "supertag_views",
    "links",
    "tags",
    "block_tags",
    "blocks_fts",
    // tags, fields, views
    "saved_views",
    "block_supertags",
    "relation_values",
    "workflow_transition_events",
    "traits",
    "trait_field_definitions",
    "supertag_traits",
    // chains and workbenches
    "chains",
    "chain_nodes",
    "chain_edges",
    "chain_templates",
    "workbenches",
    "workbench_items",
    "workbench_notes",
    "workbench_memory_entries",
    "workbench_events",
    "workbench_thought_profiles",
    "workbench_thought_markers",
    "workbench_thought_relations",
    "chain_template_versions",
    "chain_branch_decisions",
    "chain_node_action_runs",
    "chain_template_upgrades",
    // reading, annotations, assistant
    "sources",
    "source_locations",
    "source_highlights",
    "source_block_links",
    "reading_sessions",
    "annotations",
    "ai_conversations",
    "ai_messages",
    "ai_citation_sources",
    "agent_mutations",
    "import_sessions",
    // boards, time, assets
    "dashboards",
    "dashboard_views",
    "page_editor_view_configs",
    "page_mindmap_layouts",
    "page_mindmap_viewports",
    "page_mindmap_node_visuals",
    "page_mindmap_settings",
    "page_mindmap_snapshots",
    "pomodoro_sessions",
    "app_settings",
    "block_pomodoro_prefs",
    "pomodoro_interruptions",
    "whiteboards",
    "whiteboard_refs",
    "whiteboard_files",
    "assets",
    "asset_refs",
    "markdown_projections",
    "page_prose_layout_items",
    "manual_time_entries",
    // automation and semantic relations
    "automation_rules",
    "automation_events",
    "automation_rule_runs",
    "action_invocations",
    "ai_behaviors",
    "ai_behavior_runs",
    "automation_rule_stats",
    "semantic_relation_types",
    "semantic_relations",
    // sync
    "sync_devices",
    "sync_changes",
    "sync_tombstones",
    "sync_conflicts",
    "sync_cursors",
    "sync_runtime",
    "sync_bootstrap_state",
    "sync_horizons",
    "sync_removed_rows",
    "sync_nulled_rows",
    "sync_versions",
    "sync_kept_aside",
    // the query planner's local indexes
    "query_tag_order",
    "query_field_order",
    "backlink_order",
    "page_block_tags",
    "page_block_values",
};

// The comparison is exact in both directions: a table the installer makes but kExpectedTables
// lacks fails it just as a missing one does, so a new table has to be added to the list in the
// same change.
TEST_F(NewFileTest, HasEveryTableAndTheVersionStamp) {
  auto db = open_installed();
  ASSERT_TRUE(db);
  // Tables named blocks_fts_ plus something are left out, among them the shadow tables FTS keeps
  // for blocks_fts; blocks_fts itself has nothing after the name and stays in. Unlike
  // table_names(), this query does not drop sqlite_ names, so an AUTOINCREMENT column would show
  // up here as sqlite_sequence.
  std::vector<std::string> have =
      rows(*db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'blocks_fts_%' ORDER BY name");
  std::vector<std::string> want = kExpectedTables;
  // The list is grouped by layout while the query sorts by name. SQLite's default collation
  // compares bytes, as std::string does, so both sides end up in the same order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(have, want);
  EXPECT_EQ(one(*db, "PRAGMA user_version"), "3");
  expect_clean(*db);
}

// SELECT * and an INSERT without column names depend on this order, and the change payloads of
// pages list their keys in it too. ALTER TABLE ADD COLUMN appends at the end, so a column put into
// the middle of a CREATE TABLE would make new files differ from files that gained it that way.
TEST_F(NewFileTest, ColumnOrderIsPartOfTheFormat) {
  auto db = open_installed();
  ASSERT_TRUE(db);
  struct Case {
    std::string table, want;
  } cases[] = {
      {"pages", "id,title,icon,is_journal,created_at,updated_at,is_system,parent_id,sort_order"},
      {"blocks", "id,page_id,parent_id,left_pos,content,collapsed,heading,meta,supertag_id,created_at,updated_at"},
      {"supertags", "id,name,description,color,icon,config,parent_id,pinned,created_at"},
      {"saved_views", "id,name,scope,scope_id,query_ast,layout,config,pinned,created_at,updated_at"},
      {"relation_values", "source_block_id,field_def_id,target_block_id,position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // A table that does not exist gives no rows and so an empty list, which fails here instead of
    // as an SQL error.
    EXPECT_EQ(column_list(*db, c.table), c.want);
  }
}

TEST_F(NewFileTest, BuiltInRowsExactlyOnce) {
  auto db = open_installed();
  ASSERT_TRUE(db);
  // Closes the file first, so that the next call runs the installer on one that already holds
  // these rows.
  db.reset();
  db = open_installed();
  ASSERT_TRUE(db);
  EXPECT_EQ(rows(*db, "SELECT id, name, version, built_in FROM traits ORDER BY id"),
            (std::vector<std::string>{"builtin:assignable|Assignable|1|1", "builtin:completable|Completable|1|1",
                                      "builtin:schedulable|Schedulable|1|1"}));
  // Positions run on across the traits: 0 for completable, 1 and 2 for schedulable, 3 for
  // assignable. Ordering by them alone is therefore unambiguous.
  EXPECT_EQ(
      rows(*db, "SELECT id, trait_id, namespace, field_type, position FROM trait_field_definitions ORDER BY position"),
      (std::vector<std::string>{"builtin:completable:state|builtin:completable|completable.state|workflow|0",
                                "builtin:schedulable:start|builtin:schedulable|schedulable.start|date|1",
                                "builtin:schedulable:due|builtin:schedulable|schedulable.due|date|2",
                                "builtin:assignable:assignee|builtin:assignable|assignable.assignee|text|3"}));
  // The cast makes length() count bytes, not characters. This pins the size of the config without
  // repeating its text here.
  EXPECT_EQ(one(*db,
                "SELECT length(CAST(config AS BLOB)) FROM trait_field_definitions WHERE id = "
                "'builtin:completable:state'"),
            "174");
}

TEST_F(NewFileTest, SecondAndThirdOpenChangeNothing) {
  std::map<std::string, std::vector<std::string>> first;
  {
    auto db = open_installed();
    ASSERT_TRUE(db);
    // Some rows in the tables the backfills read.
    SCHEMA_ASSERT_OK(db->exec(
        "INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p', 'P', 't', 't');"
        "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES "
        "('a', 'p', 1, 'alpha', 't', 't'), ('b', 'p', 2, 'beta', 't', 't');"
        "INSERT INTO supertags (id, name, created_at) VALUES ('st', 'Task', 't');"
        "INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('rel', 'st', 'Rel', 'relation');"
        "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('fv', 'a', 'rel', '[\"b\"]');"));
    db.reset();
    // The backfills first meet the inserted rows in this open, since the one before ran on empty
    // tables. The baseline is taken after it, so that whatever they derive from the rows is
    // already part of it.
    db = open_installed();
    ASSERT_TRUE(db);
    first = dump(*db);
  }
  for (int round = 2; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto db = open_installed();
    ASSERT_TRUE(db);
    // dump() skips virtual tables but not their shadow tables, and it holds the SQL of the schema
    // objects, so a rewritten full-text index or a trigger with other text fails here as a changed
    // row does.
    EXPECT_EQ(dump(*db), first);
  }
}

}  // namespace
}  // namespace tavrin::db::schema::testing

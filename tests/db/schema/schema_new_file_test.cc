// A new file gets every table, index and trigger, the built-in rows once,
// and opening it again changes nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/schema/installer.h"
#include "schema_fixture.h"

namespace tavrin::db::schema::testing {
namespace {

using NewFileTest = SchemaTest;

const std::vector<std::string> kExpectedTables = {
    // core
    "pages", "prompt_overrides", "prompt_skills", "schema_migrations", "blocks", "supertags", "field_definitions",
    "field_values", "supertag_views", "links", "tags", "block_tags", "blocks_fts",
    // tags, fields, views
    "saved_views", "block_supertags", "relation_values", "workflow_transition_events", "traits",
    "trait_field_definitions", "supertag_traits",
    // sync
    "sync_devices",
};

TEST_F(NewFileTest, HasEveryTableAndTheVersionStamp) {
  auto db = open_installed();
  ASSERT_TRUE(db);
  std::vector<std::string> have = table_names(*db);
  for (const std::string& t : kExpectedTables) {
    SCOPED_TRACE(t);
    EXPECT_NE(std::find(have.begin(), have.end(), t), have.end());
  }
  EXPECT_EQ(one(*db, "PRAGMA user_version"), "3");
  expect_clean(*db);
}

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
    EXPECT_EQ(column_list(*db, c.table), c.want);
  }
}

TEST_F(NewFileTest, BuiltInRowsExactlyOnce) {
  auto db = open_installed();
  ASSERT_TRUE(db);
  db.reset();
  db = open_installed();
  ASSERT_TRUE(db);
  EXPECT_EQ(rows(*db, "SELECT id, name, version, built_in FROM traits ORDER BY id"),
            (std::vector<std::string>{"builtin:assignable|Assignable|1|1", "builtin:completable|Completable|1|1",
                                      "builtin:schedulable|Schedulable|1|1"}));
  EXPECT_EQ(rows(*db, "SELECT id, trait_id, namespace, field_type, position FROM trait_field_definitions ORDER BY position"),
            (std::vector<std::string>{
                "builtin:completable:state|builtin:completable|completable.state|workflow|0",
                "builtin:schedulable:start|builtin:schedulable|schedulable.start|date|1",
                "builtin:schedulable:due|builtin:schedulable|schedulable.due|date|2",
                "builtin:assignable:assignee|builtin:assignable|assignable.assignee|text|3"}));
  EXPECT_EQ(one(*db, "SELECT length(CAST(config AS BLOB)) FROM trait_field_definitions WHERE id = "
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
    db = open_installed();
    ASSERT_TRUE(db);
    first = dump(*db);
  }
  for (int round = 2; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto db = open_installed();
    ASSERT_TRUE(db);
    EXPECT_EQ(dump(*db), first);
  }
}

}  // namespace
}  // namespace tavrin::db::schema::testing

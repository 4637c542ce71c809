// The closed value sets, keys and references of a new file, each checked
// with a row the table must accept or refuse.
#include <gtest/gtest.h>

#include "schema_fixture.h"

namespace tavrin::db::schema::testing {
namespace {

using ConstraintTest = SchemaTest;

// Gives the cases something to collide with: a root supertag named Root, an attached trait, page p
// already on workbench w, a source with hash h1 and an editor config for p. Rows come after those
// they refer to. Both blocks lie on p, and link k1 leads from block a to page q, which matters for
// the page deletion test.
constexpr const char* kSeed = R"sql(
INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p', 'P', 't', 't'), ('q', 'Q', 't', 't');
INSERT INTO blocks (id, page_id, left_pos, created_at, updated_at) VALUES ('a', 'p', 1, 't', 't'), ('b', 'p', 2, 't', 't');
INSERT INTO supertags (id, name, created_at) VALUES ('s1', 'Root', 't'), ('s2', 'Other', 't');
INSERT INTO supertag_traits (supertag_id, trait_id, trait_version) VALUES ('s1', 'builtin:completable', 1);
INSERT INTO workbenches (id, title, created_at, updated_at) VALUES ('w', 'W', 't', 't');
INSERT INTO workbench_items (id, workbench_id, target_type, target_id, created_at, updated_at)
  VALUES ('i', 'w', 'page', 'p', 't', 't');
INSERT INTO workbench_thought_profiles (id, workbench_id, item_id, created_at, updated_at)
  VALUES ('tp', 'w', 'i', 't', 't');
INSERT INTO sources (id, format, file_hash, created_at, updated_at) VALUES ('src', 'pdf', 'h1', 't', 't');
INSERT INTO page_editor_view_configs (id, page_id, created_at, updated_at) VALUES ('m', 'p', 't', 't');
INSERT INTO page_prose_layout_items (id, page_id, block_id, created_at, updated_at) VALUES ('l', 'p', 'a', 't', 't');
INSERT INTO links (id, source_block_id, target_page_id, link_type) VALUES ('k1', 'a', 'q', 'wiki');
)sql";

// All cases share one installed and seeded database. A case may therefore rely on the seed rows,
// but not on anything another case inserts.
TEST_F(ConstraintTest, RowsAcceptedAndRefused) {
  auto db = open_installed();
  ASSERT_TRUE(db);
  SCHEMA_ASSERT_OK(db->exec(kSeed));
  // Several pairs of cases turn on how SQLite treats null. Nulls count as distinct in a unique
  // index, so k2 may repeat k1 and many sources may lack a file hash, while a second h1 is
  // refused. A second root named Root is refused all the same, although neither has a parent, so a
  // plain unique index on parent and name would not be enough. The annotation range is judged only
  // when both ends are given: 5 to 3 fails, 5 alone passes.
  struct Case {
    std::string name, sql;
    // Applies to the SQL as a whole: with several rows or statements, true means that all of them
    // went in.
    bool accepted;
  } cases[] = {
      {"root supertag name twice", "INSERT INTO supertags (id, name, created_at) VALUES ('x', 'Root', 't')", false},
      {"same child name under two parents",
       "INSERT INTO supertags (id, name, parent_id, created_at) VALUES ('c1', 'Kid', 's1', 't'), ('c2', 'Kid', 's2', "
       "'t')",
       true},
      {"child named like a root",
       "INSERT INTO supertags (id, name, parent_id, created_at) VALUES ('c3', 'Root', 's1', 't')", true},
      {"links equal but for a null block",
       "INSERT INTO links (id, source_block_id, target_page_id, link_type) VALUES ('k2', 'a', 'q', 'wiki')", true},
      {"trait still attached", "DELETE FROM traits WHERE id = 'builtin:completable'", false},
      {"workbench item of type note",
       "INSERT INTO workbench_items (id, workbench_id, target_type, target_id, created_at, updated_at) VALUES "
       "('i2', 'w', 'note', 'n', 't', 't')",
       false},
      {"same target twice in a workbench",
       "INSERT INTO workbench_items (id, workbench_id, target_type, target_id, created_at, updated_at) VALUES "
       "('i3', 'w', 'page', 'p', 't', 't')",
       false},
      {"thought relation to itself",
       "INSERT INTO workbench_thought_relations (id, workbench_id, source_profile_id, target_profile_id, "
       "relation_type, "
       "created_at, updated_at) VALUES ('r', 'w', 'tp', 'tp', 'supports', 't', 't')",
       false},
      {"blank memory entry",
       "INSERT INTO workbench_memory_entries (id, workbench_id, entry_type, content, created_at, updated_at) VALUES "
       "('me', 'w', 'next_action', '   ', 't', 't')",
       false},
      {"profile with item and note",
       "INSERT INTO workbench_thought_profiles (id, workbench_id, item_id, note_id, created_at, updated_at) VALUES "
       "('tp2', 'w', 'i', 'n', 't', 't')",
       false},
      {"annotation range backwards",
       "INSERT INTO annotations (id, kind, block_id, range_start, range_end, created_at, updated_at) VALUES "
       "('an1', 'comment', 'a', 5, 3, 't', 't')",
       false},
      {"annotation with only a start",
       "INSERT INTO annotations (id, kind, block_id, range_start, created_at, updated_at) VALUES "
       "('an2', 'comment', 'a', 5, 't', 't')",
       true},
      {"suggestion that moves",
       "INSERT INTO annotations (id, kind, block_id, edit_type, created_at, updated_at) VALUES "
       "('an3', 'suggestion', 'a', 'move', 't', 't')",
       false},
      {"second source with one file hash",
       "INSERT INTO sources (id, format, file_hash, created_at, updated_at) VALUES ('s2', 'epub', 'h1', 't', 't')",
       false},
      {"sources without file hash",
       "INSERT INTO sources (id, format, created_at, updated_at) VALUES ('s3', 'web', 't', 't'), ('s4', 'web', 't', "
       "'t')",
       true},
      {"source of unknown format",
       "INSERT INTO sources (id, format, created_at, updated_at) VALUES ('s5', 'mobi', 't', 't')", false},
      {"semantic relation to itself",
       "INSERT INTO semantic_relations (id, source_block_id, target_block_id, relation_type_id, created_at, "
       "updated_at) "
       "VALUES ('sr1', 'a', 'a', 'supports', 't', 't')",
       false},
      {"confidence above one",
       "INSERT INTO semantic_relations (id, source_block_id, target_block_id, relation_type_id, confidence, "
       "created_at, "
       "updated_at) VALUES ('sr2', 'a', 'b', 'supports', 1.5, 't', 't')",
       false},
      {"same pair, another type",
       "INSERT INTO semantic_relations (id, source_block_id, target_block_id, relation_type_id, created_at, "
       "updated_at) "
       "VALUES ('sr3', 'a', 'b', 'supports', 't', 't'), ('sr4', 'a', 'b', 'contradicts', 't', 't')",
       true},
      {"second editor mode for a page",
       "INSERT INTO page_editor_view_configs (id, page_id, created_at, updated_at) VALUES ('m2', 'p', 't', 't')",
       false},
      {"mindmap mode", "UPDATE page_editor_view_configs SET mode = 'mindmap'", true},
      {"kanban mode", "UPDATE page_editor_view_configs SET mode = 'kanban'", false},
      {"prose join by tab",
       "INSERT INTO page_prose_layout_items (id, page_id, block_id, join_before, created_at, updated_at) VALUES "
       "('l2', 'q', 'b', 'tab', 't', 't')",
       false},
      {"branch decision of unknown status",
       "INSERT INTO chains (id, created_at, updated_at) VALUES ('c', 't', 't');"
       "INSERT INTO chain_nodes (id, chain_id, created_at, updated_at) VALUES ('n', 'c', 't', 't');"
       "INSERT INTO chain_branch_decisions (id, chain_id, from_node_id, status, created_at) VALUES ('d', 'c', 'n', "
       "'open', 't')",
       false},
      {"bootstrap state of unknown value", "UPDATE sync_bootstrap_state SET state = 'done'", false},
      {"second bootstrap row", "INSERT INTO sync_bootstrap_state (singleton, state) VALUES (2, 'required')", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs alone and is undone, so cases do not see each other.
    SCHEMA_ASSERT_OK(db->exec("SAVEPOINT one_case"));
    // Statements run in order, so the branch decision case first adds its chain and node and then
    // meets the bad status in the last insert. A constraint error undoes only the failing
    // statement by default, which leaves the savepoint in place for the rollback below.
    Status st = db->exec(c.sql);
    // An error of any kind counts as refused, since only ok is compared; the message is printed
    // when the outcome differs from the case.
    EXPECT_EQ(st.ok(), c.accepted) << st.message();
    // ROLLBACK TO undoes the work but keeps the savepoint open, so RELEASE is needed to end it.
    // Without it, every further case would nest one level deeper.
    SCHEMA_ASSERT_OK(db->exec("ROLLBACK TO one_case; RELEASE one_case;"));
  }
}

TEST_F(ConstraintTest, DeletingAPageTakesWhatHangsOnIt) {
  auto db = open_installed();
  ASSERT_TRUE(db);
  SCHEMA_ASSERT_OK(db->exec(kSeed));
  // The projection names p only as its projection page and has q as its source, so its removal
  // shows that either page is enough to take the row along. The time entry is there for the
  // opposite outcome: it should outlive the page.
  SCHEMA_ASSERT_OK(db->exec(
      "INSERT INTO manual_time_entries (id, start_at, end_at, page_id, created_at, updated_at) VALUES "
      "('te', 's', 'e', 'p', 't', 't');"
      "INSERT INTO markdown_projections (id, source_page_id, projection_page_id, created_at, updated_at) VALUES "
      "('mp', 'q', 'p', 't', 't');"
      "DELETE FROM pages WHERE id = 'p';"));
  EXPECT_EQ(one(*db, "SELECT count(*) FROM blocks"), "0");
  // The link's target page q still exists; the link goes because its source block a was on the
  // deleted page.
  EXPECT_EQ(one(*db, "SELECT count(*) FROM links"), "0");
  EXPECT_EQ(one(*db, "SELECT count(*) FROM page_editor_view_configs"), "0");
  EXPECT_EQ(one(*db, "SELECT count(*) FROM page_prose_layout_items"), "0");
  EXPECT_EQ(one(*db, "SELECT count(*) FROM markdown_projections"), "0");
  // The entry itself stays and only its page reference is cleared. IFNULL makes that null visible
  // as text that cannot be mistaken for an id.
  EXPECT_EQ(one(*db, "SELECT IFNULL(page_id, '<null>') FROM manual_time_entries"), "<null>");
  expect_clean(*db);
}

// Deleting a block or a page checks every table that references it; a
// referencing column without an index turns each check into a scan of that
// table, once per deleted block.
TEST_F(ConstraintTest, ReferencesToBlocksAndPagesAreIndexed) {
  auto db = open_installed();
  ASSERT_TRUE(db);
  // Lists, as table.column, each reference to blocks or pages that no index starts with, so a
  // failure names the columns to look at. Only seqno 0 counts, because SQLite can look up a column
  // directly only when it leads the index; being second in a composite index does not help these
  // checks. With nothing to list, group_concat gives null, which IFNULL turns into the expected
  // empty string.
  EXPECT_EQ(one(*db,
                "SELECT IFNULL(group_concat(t.name || '.' || f.\"from\", ', '), '') "
                "FROM sqlite_schema t, pragma_foreign_key_list(t.name) f "
                "WHERE t.type = 'table' AND f.\"table\" IN ('blocks', 'pages') AND NOT EXISTS ("
                "SELECT 1 FROM pragma_index_list(t.name) il, pragma_index_info(il.name) ii "
                "WHERE ii.seqno = 0 AND ii.name = f.\"from\")"),
            "");
}

}  // namespace
}  // namespace tavrin::db::schema::testing

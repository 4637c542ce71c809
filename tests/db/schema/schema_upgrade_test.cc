// Files written by older versions: each fixture recreates an older layout
// with raw SQL, puts rows in it, opens it, and checks every row in its new
// form, the file's integrity, and that a further open changes nothing.
#include <gtest/gtest.h>

#include "schema_fixture.h"

namespace tavrin::db::schema::testing {
namespace {

// Turns a file in an older layout into an open, upgraded database that a test can query. A test
// writes its layout with build_fixture, calls upgrade(), checks the pointer, and then reads the
// result through one(), rows() and column_list(), which give values as text with the columns of a
// row joined by '|'. Changes a test makes itself must come after upgrade(), because the repeated
// opens in there compare the whole dump. Fixture and opens share one file, so a test with several
// cases deletes path_ and its side files before building the next one.
class UpgradeTest : public SchemaTest {
 protected:
  // Opens the upgraded file, checks it is sound, and checks that two more
  // opens leave layout and rows exactly as the first left them.
  std::unique_ptr<Database> upgrade() {
    auto db = open_installed();
    // Failure is passed on as a null pointer, since gtest's fatal assertions cannot be used in a
    // function that returns a value. Callers therefore follow upgrade() with ASSERT_TRUE(db)
    // before they dereference it.
    if (!db) return nullptr;
    expect_clean(*db);
    // The baseline is taken after the first open, so it describes the upgraded state and not the
    // fixture. Whether that state is right is left to the calling test; the loop below proves that
    // it is stable.
    auto first = dump(*db);
    // Closing the first connection makes the next open start from what is in the file, with
    // nothing carried over from this connection.
    db.reset();
    for (int i = 0; i < 2; ++i) {
      // The connection ends with the loop body, so the second reopen starts after the first one
      // has closed. A step that repeats its work, such as adding a derived row again or rebuilding
      // a table in another form, shows up here as a difference in the dump.
      auto again = open_installed();
      if (!again) return nullptr;
      // The first open has already happened above, so i = 0 is reported as open 2 and i = 1 as
      // open 3. The check is not fatal, so both reopens are compared even if the first differs.
      EXPECT_EQ(dump(*again), first) << "open " << i + 2 << " changed the file";
    }
    // This is the fourth open of the file. The test gets a new connection whose starting contents
    // were just shown to be stable, and it may change them freely because no later comparison
    // follows.
    return open_installed();
  }

  // The three capture triggers of `table` exist and record its current columns
  // (a TEXT column's value as it is, any other through the REAL check).
  void expect_captured(Database& db, const std::string& table) {
    // Names the table in every failure below, which matters because tests call this helper for
    // several tables in a row.
    SCOPED_TRACE(table);
    // Counting the three exact names together means a missing trigger gives "2" or less. The
    // tbl_name condition also ties them to this table, so a trigger of the right name on another
    // table is not counted.
    EXPECT_EQ(one(db, "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND tbl_name='" + table +
                          "' AND name IN ('sync_" + table + "_ai','sync_" + table + "_au','sync_" + table + "_ad')"),
              "3");
    // Column coverage is read from the text of the insert trigger; the update and delete triggers
    // are checked by their presence above.
    std::string sql = one(db, "SELECT sql FROM sqlite_master WHERE name='sync_" + table + "_ai'");
    // The column names come from the live table, so a column added by the upgrade is looked for
    // without a list to maintain here. Triggers built before a table was widened would lack the
    // new column and fail for it.
    for (const std::string& col : rows(db, "SELECT name FROM pragma_table_info('" + table + "')")) {
      const std::string value = "new.\"" + col + "\"";
      // Two spellings are accepted for a column: for title, either 'title', new."title" or
      // 'title', CASE WHEN typeof(new."title"). The opening quote is part of the search, so id is
      // not found inside 'page_id'. The match is literal, so a change of spacing or quoting in the
      // generated trigger has to be repeated here.
      const bool named = sql.find("'" + col + "', CASE WHEN typeof(" + value + ")") != std::string::npos ||
                         sql.find("'" + col + "', " + value) != std::string::npos;
      EXPECT_TRUE(named) << col;
    }
  }
};

// Pages without the three added columns, supertags without parent_id and
// with names unique across the table, the full-text index with the older
// tokenizer and an update trigger without its guard, saved views in the
// dsl format, and blocks carrying their supertag in a column.
constexpr const char* kOlderCore = R"sql(
CREATE TABLE pages (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', icon TEXT DEFAULT '',
  is_journal INTEGER DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE supertags (
  id          TEXT PRIMARY KEY,
  name        TEXT NOT NULL UNIQUE,
  description TEXT DEFAULT '',
  color       TEXT DEFAULT '#6366f1',
  icon        TEXT DEFAULT '',
  config      TEXT DEFAULT '{}',
  created_at  TEXT NOT NULL
);
CREATE TABLE blocks (id TEXT PRIMARY KEY, page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  parent_id TEXT REFERENCES blocks(id) ON DELETE CASCADE, left_pos REAL NOT NULL, content TEXT NOT NULL DEFAULT '',
  collapsed INTEGER DEFAULT 0, heading INTEGER DEFAULT 0, meta TEXT DEFAULT '{}',
  supertag_id TEXT REFERENCES supertags(id), created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE field_definitions (id TEXT PRIMARY KEY, supertag_id TEXT NOT NULL REFERENCES supertags(id) ON DELETE CASCADE,
  name TEXT NOT NULL, field_type TEXT NOT NULL, config TEXT DEFAULT '{}', position INTEGER NOT NULL DEFAULT 0,
  UNIQUE(supertag_id, name));
CREATE TABLE field_values (id TEXT PRIMARY KEY, block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  field_def_id TEXT NOT NULL REFERENCES field_definitions(id) ON DELETE CASCADE, value TEXT NOT NULL DEFAULT '',
  UNIQUE(block_id, field_def_id));
CREATE VIRTUAL TABLE blocks_fts USING fts5(content, content='blocks', content_rowid='rowid', tokenize='unicode61');
CREATE TRIGGER blocks_ai AFTER INSERT ON blocks BEGIN
  INSERT INTO blocks_fts(rowid, content) VALUES (new.rowid, new.content); END;
CREATE TRIGGER blocks_ad AFTER DELETE ON blocks BEGIN
  INSERT INTO blocks_fts(blocks_fts, rowid, content) VALUES('delete', old.rowid, old.content); END;
CREATE TRIGGER blocks_au AFTER UPDATE ON blocks BEGIN
  INSERT INTO blocks_fts(blocks_fts, rowid, content) VALUES('delete', old.rowid, old.content);
  INSERT INTO blocks_fts(rowid, content) VALUES (new.rowid, new.content); END;
CREATE TABLE saved_views (id TEXT PRIMARY KEY, name TEXT NOT NULL, dsl TEXT NOT NULL, created_at TEXT NOT NULL);

INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p1', 'Inbox', 't', 't'), ('p2', 'Work', 't', 't');
INSERT INTO supertags (id, name, created_at) VALUES ('s1', 'Task', 't'), ('s2', 'Person', 't');
INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('f1', 's1', 'Owner', 'relation');
INSERT INTO blocks (id, page_id, left_pos, content, supertag_id, created_at, updated_at) VALUES
  ('b1', 'p1', 1, 'alphabet soup', 's1', 't', 't'),
  ('b2', 'p1', 2, 'Ada Lovelace', 's2', 't', 't'),
  ('b3', 'p2', 1, 'plain', NULL, 't', 't');
INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('v1', 'b1', 'f1', '["b2","b3","b2"]');
INSERT INTO saved_views VALUES ('old', 'Old view', 'tag:task', 't');
)sql";

// Covers the steps that depend on one another in the oldest core tables: supertags are rebuilt
// while blocks and field definitions refer to them, assignments and relations are derived from
// existing rows, and the index is replaced. The later parts write to the database, so their order
// counts.
TEST_F(UpgradeTest, OlderCoreLayout) {
  build_fixture(kOlderCore);
  auto db = upgrade();
  ASSERT_TRUE(db);

  // IFNULL gives a missing parent a visible text, so NULL cannot be mistaken for an empty string.
  // The "0.0" shows that sort_order comes back as a REAL, while is_system is an integer.
  EXPECT_EQ(rows(*db, "SELECT id, title, is_system, IFNULL(parent_id, '<null>'), sort_order FROM pages ORDER BY id"),
            (std::vector<std::string>{"p1|Inbox|0|<null>|0.0", "p2|Work|0|<null>|0.0"}));

  // Supertags: rebuilt without the global unique name, every row kept.
  EXPECT_EQ(column_list(*db, "supertags"), "id,name,description,color,icon,config,parent_id,pinned,created_at");
  // instr returns 0 when the text is absent and otherwise a position counted from 1. The fixture's
  // table says UNIQUE on name, so "0" shows that the definition was really replaced; names are
  // still kept apart by the two refusals tested below.
  EXPECT_EQ(one(*db, "SELECT instr(sql, 'UNIQUE') FROM sqlite_master WHERE name = 'supertags'"), "0");
  // The color was not given in the fixture's insert, so it is the older table's default stored in
  // the rows. Seeing it here shows that the copy carried the column over.
  EXPECT_EQ(rows(*db, "SELECT id, name, IFNULL(parent_id, '<null>'), pinned, color FROM supertags ORDER BY id"),
            (std::vector<std::string>{"s1|Task|<null>|0|#6366f1", "s2|Person|<null>|0|#6366f1"}));
  // Names need to be unique among siblings: 'Sub' may exist under both s1 and s2, and 'Task' may
  // exist under s2 although s1 at the top level has that name. Under the older global constraint
  // the second 'Sub' and the second 'Task' would both fail.
  SCHEMA_ASSERT_OK(
      db->exec("INSERT INTO supertags (id, name, parent_id, created_at) VALUES "
               "('c1', 'Sub', 's1', 't'), ('c2', 'Sub', 's2', 't'), ('c3', 'Task', 's2', 't')"));
  // Top-level supertags have a NULL parent, and SQLite treats NULLs as different from one another
  // in a unique key. A plain key on parent_id and name would let this second top-level 'Task' in,
  // so the rule has to cover the NULL case as well.
  EXPECT_FALSE(db->exec("INSERT INTO supertags (id, name, created_at) VALUES ('dup', 'Task', 't')").ok());
  // Collides with c1, inserted above, which is already 'Sub' under s1. The id 'dup' is unused,
  // because the previous insert with it was refused, so the refusal comes from the name and not
  // from the primary key.
  EXPECT_FALSE(
      db->exec("INSERT INTO supertags (id, name, parent_id, created_at) VALUES ('dup', 'Sub', 's1', 't')").ok());

  // Blocks and their supertag assignments, copied from the old column.
  EXPECT_EQ(rows(*db, "SELECT block_id, supertag_id FROM block_supertags ORDER BY block_id"),
            (std::vector<std::string>{"b1|s1", "b2|s2"}));
  // The block without a supertag, b3, has no assignment row above but must still be among the
  // blocks.
  EXPECT_EQ(one(*db, "SELECT count(*) FROM blocks"), "3");

  // The relation value gives its distinct targets with their positions.
  EXPECT_EQ(rows(*db, "SELECT source_block_id, target_block_id, position FROM relation_values ORDER BY position"),
            (std::vector<std::string>{"b1|b2|0", "b1|b3|1"}));

  // Full-text: trigram now, so a substring inside a word matches; the
  // update trigger now ignores edits that leave the text alone.
  EXPECT_NE(one(*db, "SELECT sql FROM sqlite_master WHERE name = 'blocks_fts'").find("trigram"), std::string::npos);
  // 'phab' lies inside 'alphabet'. The older tokenizer stores that word as one token and would
  // find nothing, so this hit needs an index whose contents were built with trigrams, not just a
  // changed definition. The join on rowid also shows that the entry still belongs to b1.
  EXPECT_EQ(rows(*db,
                 "SELECT b.id FROM blocks_fts JOIN blocks b ON b.rowid = blocks_fts.rowid WHERE blocks_fts MATCH "
                 "'phab'"),
            std::vector<std::string>{"b1"});
  // The guard is recognised by its IS NOT comparison in the trigger text; the two statements that
  // follow check that a real change of text still gets through it.
  EXPECT_NE(one(*db, "SELECT sql FROM sqlite_master WHERE name = 'blocks_au'").find("IS NOT"), std::string::npos);
  // An update has to take the old text out of the index and put the new text in. The search for
  // 'plain' covers the first half, and the search that finds 'gamma' by its inner letters 'mma'
  // covers the second.
  SCHEMA_ASSERT_OK(db->exec("UPDATE blocks SET content = 'gamma ray' WHERE id = 'b3'"));
  EXPECT_EQ(one(*db, "SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH 'plain'"), "0");
  EXPECT_EQ(one(*db, "SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH 'mma r'"), "1");
  // The delete trigger is the current one (it skips rows a bulk deletion
  // took out of the index itself) and still takes a deleted block out.
  EXPECT_NE(one(*db, "SELECT sql FROM sqlite_master WHERE name = 'blocks_ad'").find("blocks_fts_bulk_removal"),
            std::string::npos);
  // b1 is the one block containing 'phab', so the count must fall from one to zero. The index does
  // not hold the block's row itself, which is why a delete needs a trigger to remove the entry.
  SCHEMA_ASSERT_OK(db->exec("DELETE FROM blocks WHERE id = 'b1'"));
  EXPECT_EQ(one(*db, "SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH 'phab'"), "0");
  // The rank of 1 makes FTS5 compare the index with the rows of blocks; without it, a table with
  // external content is checked only for its own internal consistency. Running it after the update
  // and the delete catches entries those triggers left behind.
  SCHEMA_ASSERT_OK(db->exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES ('integrity-check', 1)"));

  // Saved views of the dsl format are gone; the current table is empty.
  EXPECT_EQ(column_list(*db, "saved_views"),
            "id,name,scope,scope_id,query_ast,layout,config,pinned,created_at,updated_at");
  // The fixture stored one view, 'old', whose dsl text is not carried into query_ast. A count of
  // zero shows the row was dropped and not copied with a made-up query.
  EXPECT_EQ(one(*db, "SELECT count(*) FROM saved_views"), "0");

  // Rebuilt and widened tables record their current columns at once.
  expect_captured(*db, "supertags");
  // The pages triggers must name is_system, parent_id and sort_order, which the fixture's table
  // does not have.
  expect_captured(*db, "pages");
  // Repeats the soundness check after this test's own inserts, update and delete; the one inside
  // upgrade() ran before them.
  expect_clean(*db);
}

// A file whose supertags were already rebuilt by an upgrade that let the
// rename rewrite the dependent tables' references to the temporary name.
constexpr const char* kLegacySupertagReferences = R"sql(
CREATE TABLE pages (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', icon TEXT DEFAULT '',
  is_journal INTEGER DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE supertags (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT DEFAULT '',
  color TEXT DEFAULT '#6366f1', icon TEXT DEFAULT '', config TEXT DEFAULT '{}',
  parent_id TEXT REFERENCES supertags(id) ON DELETE SET NULL, pinned INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
CREATE TABLE field_definitions (id TEXT PRIMARY KEY,
  supertag_id TEXT NOT NULL REFERENCES "supertags_legacy_global_name"(id) ON DELETE CASCADE,
  name TEXT NOT NULL, field_type TEXT NOT NULL, config TEXT DEFAULT '{}', position INTEGER NOT NULL DEFAULT 0,
  UNIQUE(supertag_id, name));
CREATE TABLE blocks (id TEXT PRIMARY KEY, page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  parent_id TEXT REFERENCES blocks(id) ON DELETE CASCADE, left_pos REAL NOT NULL, content TEXT NOT NULL DEFAULT '',
  collapsed INTEGER DEFAULT 0, heading INTEGER DEFAULT 0, meta TEXT DEFAULT '{}',
  supertag_id TEXT REFERENCES "supertags_legacy_global_name"(id), created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE block_supertags (block_id TEXT NOT NULL, supertag_id TEXT NOT NULL
  REFERENCES "supertags_legacy_global_name"(id) ON DELETE CASCADE);
CREATE TABLE supertag_views (id TEXT PRIMARY KEY,
  supertag_id TEXT NOT NULL REFERENCES "supertags_legacy_global_name"(id) ON DELETE CASCADE,
  name TEXT NOT NULL, config TEXT NOT NULL DEFAULT '{}', sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE VIRTUAL TABLE blocks_fts USING fts5(content, content='blocks', content_rowid='rowid', tokenize='trigram');

INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p1', 'Home', 't', 't');
INSERT INTO supertags (id, name, created_at) VALUES ('s1', 'Task', 't');
INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('f1', 's1', 'Due', 'date');
INSERT INTO blocks (id, page_id, left_pos, content, supertag_id, created_at, updated_at) VALUES
  ('b1', 'p1', 1, 'write the report', 's1', 't', 't'), ('b2', 'p1', 2, 'call the bank', NULL, 't', 't');
INSERT INTO block_supertags VALUES ('b1', 's1'), ('b1', 's1');
INSERT INTO supertag_views (id, supertag_id, name, created_at, updated_at) VALUES ('v1', 's1', 'Board', 't', 't');
)sql";

// The fixture refers to a parent table that does not exist, which SQLite refuses on insert while
// foreign keys are enforced, so its rows depend on being written with enforcement off. Its
// blocks_fts has the current tokenizer but neither triggers nor a rebuild command, so the index
// starts empty and the search for 'report' below succeeds only if the upgrade fills it.
TEST_F(UpgradeTest, TablesReferencingTheTemporarySupertagTable) {
  build_fixture(kLegacySupertagReferences);
  auto db = upgrade();
  ASSERT_TRUE(db);
  for (const char* t : {"field_definitions", "blocks", "block_supertags", "supertag_views"}) {
    SCOPED_TRACE(t);
    // Looks at the stored CREATE text, where the wrong name stands in quotes in the fixture. Any
    // trace left there would make instr return a position above zero.
    EXPECT_EQ(
        one(*db, std::string("SELECT instr(sql, 'supertags_legacy_global_name') FROM sqlite_master WHERE name = '") +
                     t + "'"),
        "0");
    // Asks SQLite how it reads the reference, which the text search above cannot show: the key
    // must still exist and point to supertags. Filtering on the child column matters for blocks,
    // which also has keys on page_id and parent_id. Both quoted names are SQL keywords.
    EXPECT_EQ(one(*db, std::string("SELECT \"table\" FROM pragma_foreign_key_list('") + t +
                           "') WHERE \"from\" = 'supertag_id'"),
              "supertags");
    // Dropping a table also drops its triggers, so a rebuilt table needs its capture triggers
    // created again afterwards.
    expect_captured(*db, t);
  }
  EXPECT_EQ(one(*db, "SELECT count(*) FROM field_definitions"), "1");
  // b1 must keep its supertag through the rebuild. b2 has NULL there and is filtered out, so a
  // rebuild that filled in a value for it would add a second row and fail.
  EXPECT_EQ(rows(*db, "SELECT id, content, supertag_id FROM blocks WHERE supertag_id IS NOT NULL"),
            std::vector<std::string>{"b1|write the report|s1"});
  // The fixture's table has no key and holds the pair b1, s1 twice. The upgrade has to merge the
  // two rows into one.
  EXPECT_EQ(rows(*db, "SELECT block_id, supertag_id FROM block_supertags"), std::vector<std::string>{"b1|s1"});
  EXPECT_EQ(one(*db, "SELECT name FROM supertag_views"), "Board");
  // The rebuilt blocks are searchable, and edits reach the index.
  EXPECT_EQ(one(*db, "SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH 'report'"), "1");
  // b2 was never indexed by the fixture, so this edit tests both steps at once: its old text must
  // have been indexed by the upgrade and is then removed, and the new text is added. 'bank' has to
  // vanish and 'bill' has to appear.
  SCHEMA_ASSERT_OK(db->exec("UPDATE blocks SET content = 'pay the bill' WHERE id = 'b2'"));
  EXPECT_EQ(one(*db, "SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH 'bank'"), "0");
  EXPECT_EQ(one(*db, "SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH 'bill'"), "1");
  // An index disappears together with its table, so it must exist once the rebuild is over. The
  // fixture does not create it, so it can only come from the upgrade.
  EXPECT_EQ(one(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_field_definitions_supertag'"), "1");
}

// Chains from before template versions: edges with the older three-column
// key (and no edge_type), nodes without rule columns, templates without
// versions, and chains made from a template without template ids.
constexpr const char* kOlderChains = R"sql(
CREATE TABLE chains (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', description TEXT DEFAULT '',
  template_id TEXT, current_node_id TEXT, sort_order REAL NOT NULL DEFAULT 0, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE chain_nodes (id TEXT PRIMARY KEY, chain_id TEXT NOT NULL REFERENCES chains(id) ON DELETE CASCADE,
  block_id TEXT, role TEXT NOT NULL DEFAULT 'step', status TEXT NOT NULL DEFAULT 'pending',
  sort_order REAL NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, UNIQUE(chain_id, block_id));
CREATE TABLE chain_edges (id TEXT PRIMARY KEY, chain_id TEXT NOT NULL REFERENCES chains(id) ON DELETE CASCADE,
  from_node_id TEXT NOT NULL REFERENCES chain_nodes(id) ON DELETE CASCADE,
  to_node_id TEXT NOT NULL REFERENCES chain_nodes(id) ON DELETE CASCADE, label TEXT DEFAULT '',
  created_at TEXT NOT NULL, UNIQUE(chain_id, from_node_id, to_node_id));
CREATE TABLE chain_templates (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', description TEXT DEFAULT '',
  config TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);

INSERT INTO chain_templates (id, name, config, created_at, updated_at) VALUES ('tpl', 'Review',
  '{"nodes":[{"key":"a"},{"key":"b","id":"B"},{"key":"c"}],"edges":[{"from":"a","to":"b"},{"from":"b","to":"c","id":"E2"}]}',
  '2024-01-01', '2024-01-01');
INSERT INTO chains (id, name, template_id, created_at, updated_at) VALUES
  ('c1', 'Fits', 'tpl', 't', 't'), ('c2', 'Short', 'tpl', 't', 't'), ('c3', 'Manual', NULL, 't', 't');
INSERT INTO chain_nodes (id, chain_id, sort_order, created_at, updated_at) VALUES
  ('n3', 'c1', 3, 't', 't'), ('n1', 'c1', 1, 't', 't'), ('n2', 'c1', 2, 't', 't'),
  ('m1', 'c2', 1, 't', 't'), ('m2', 'c2', 2, 't', 't'), ('k1', 'c3', 1, 't', 't');
INSERT INTO chain_edges (id, chain_id, from_node_id, to_node_id, label, created_at) VALUES
  ('e1', 'c1', 'n1', 'n2', 'first', 't'), ('e2', 'c1', 'n2', 'n3', '', 't'), ('x1', 'c2', 'm1', 'm2', '', 't');
)sql";

// Template tpl has nodes a, b and c, where b also has the id B. Chain c1 has three nodes and can
// be matched to it; c2 has two and cannot; c3 has no template. The nodes of c1 are inserted as n3,
// n1, n2, so mapping them in insertion order would give n3 the id a, while sort_order gives the
// expected a, B, c for n1, n2, n3.
TEST_F(UpgradeTest, OlderChainsAndTemplates) {
  build_fixture(kOlderChains);
  auto db = upgrade();
  ASSERT_TRUE(db);

  // Edges: the four-column key, every row with its values, every column.
  EXPECT_EQ(column_list(*db, "chain_edges"),
            "id,chain_id,from_node_id,to_node_id,edge_type,label,created_at,template_edge_id,origin,condition_json,"
            "priority,is_default");
  EXPECT_NE(one(*db, "SELECT sql FROM sqlite_master WHERE name = 'chain_edges'")
                .find("UNIQUE(chain_id, from_node_id, to_node_id, edge_type)"),
            std::string::npos);
  // A matched edge takes the template edge's own id, or one made from its place in the list when
  // it has none. n1 to n2 corresponds to a to b, the edge at index 0 without an id, hence
  // legacy-edge:0; n2 to n3 corresponds to b to c, hence E2. x1 belongs to the unmatched chain c2
  // and stays manual with no template edge.
  EXPECT_EQ(
      rows(*db, "SELECT id, edge_type, label, IFNULL(template_edge_id, '<null>'), origin FROM chain_edges ORDER BY id"),
      (std::vector<std::string>{"e1|next|first|legacy-edge:0|template", "e2|next||E2|template",
                                "x1|next||<null>|manual"}));
  // These three indexes are not in the fixture and would be lost if they were created before the
  // edge table was replaced.
  for (const char* idx : {"idx_chain_edges_chain", "idx_chain_edges_from", "idx_chain_edges_to"}) {
    EXPECT_EQ(one(*db, std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + idx + "'"), "1") << idx;
  }
  // A second edge of another type between the same nodes is now allowed.
  SCHEMA_ASSERT_OK(
      db->exec("INSERT INTO chain_edges (id, chain_id, from_node_id, to_node_id, edge_type, created_at) "
               "VALUES ('e3', 'c1', 'n1', 'n2', 'branch', 't')"));

  // Nodes: rule columns with defaults; the fitting chain mapped by position.
  EXPECT_EQ(rows(*db,
                 "SELECT id, required, skippable, allowed_supertags, IFNULL(template_node_id, '<null>'), origin "
                 "FROM chain_nodes ORDER BY id"),
            (std::vector<std::string>{"k1|0|0|[]|<null>|manual", "m1|0|0|[]|<null>|manual", "m2|0|0|[]|<null>|manual",
                                      "n1|0|0|[]|a|template", "n2|0|0|[]|B|template", "n3|0|0|[]|c|template"}));

  // Templates: one migrated first version each, the blank one included.
  EXPECT_EQ(rows(*db,
                 "SELECT id, template_id, version, change_note, created_by, created_at FROM chain_template_versions "
                 "WHERE template_id = 'tpl'"),
            std::vector<std::string>{"template-version:tpl:1|tpl|1|Migrated initial version|system|2024-01-01"});
  // Version ids are built from the template's id and the number 1, so they can be predicted here.
  // builtin-blank is not in the fixture; opening the file adds it, and it needs a current version
  // like the migrated template.
  EXPECT_EQ(rows(*db, "SELECT id, current_version_id FROM chain_templates ORDER BY id"),
            (std::vector<std::string>{"builtin-blank|template-version:builtin-blank:1", "tpl|template-version:tpl:1"}));
  // c1 and c2 both point to the migrated version, and only the status tells them apart: c2 is
  // legacy_unmapped because its nodes did not fit. A chain without a template counts as mapped
  // with a NULL version, so the status alone does not say that a template is present.
  EXPECT_EQ(rows(*db,
                 "SELECT id, IFNULL(template_version_id, '<null>'), template_mapping_status, page_id FROM chains "
                 "ORDER BY id"),
            (std::vector<std::string>{"c1|template-version:tpl:1|mapped|chainpage:c1",
                                      "c2|template-version:tpl:1|legacy_unmapped|chainpage:c2",
                                      "c3|<null>|mapped|chainpage:c3"}));
  // Every chain got its hidden page.
  EXPECT_EQ(rows(*db, "SELECT id, title, is_system FROM pages ORDER BY id"),
            (std::vector<std::string>{"chainpage:c1|Fits|1", "chainpage:c2|Short|1", "chainpage:c3|Manual|1"}));
  expect_captured(*db, "chain_edges");
  expect_captured(*db, "chains");
}

// Boards and time from older files: an editor-mode table without mindmap,
// two whiteboards on one page and references without ref_type, citation
// sources without page_id, pomodoro without app_settings, and sync devices
// from before the bootstrap state.
constexpr const char* kOlderBoards = R"sql(
CREATE TABLE pages (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', icon TEXT DEFAULT '',
  is_journal INTEGER DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE page_editor_view_configs (id TEXT PRIMARY KEY, page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  mode TEXT NOT NULL DEFAULT 'outline' CHECK(mode IN ('outline', 'prose')), created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, UNIQUE(page_id));
CREATE TABLE whiteboards (id TEXT PRIMARY KEY, page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE whiteboard_refs (id TEXT PRIMARY KEY,
  whiteboard_id TEXT NOT NULL REFERENCES whiteboards(id) ON DELETE CASCADE, element_id TEXT NOT NULL);
CREATE TABLE ai_conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '新对话', context_block_id TEXT,
  page_id TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE ai_citation_sources (conversation_id TEXT NOT NULL REFERENCES ai_conversations(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL, block_id TEXT NOT NULL, preview TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL,
  PRIMARY KEY (conversation_id, ordinal));
CREATE TABLE pomodoro_sessions (id TEXT PRIMARY KEY, kind TEXT NOT NULL, status TEXT NOT NULL,
  planned_sec INTEGER NOT NULL, elapsed_sec INTEGER NOT NULL DEFAULT 0, block_id TEXT, page_id TEXT,
  label TEXT NOT NULL DEFAULT '', interruptions INTEGER NOT NULL DEFAULT 0, cycle_index INTEGER NOT NULL DEFAULT 0,
  started_at TEXT NOT NULL, ended_at TEXT, created_at TEXT NOT NULL);
CREATE TABLE sync_devices (device_id TEXT PRIMARY KEY, device_name TEXT NOT NULL, platform TEXT NOT NULL,
  created_at TEXT NOT NULL, last_seen_at TEXT NOT NULL);

INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p1', 'One', 't', 't'), ('p2', 'Two', 't', 't');
INSERT INTO page_editor_view_configs VALUES ('m1', 'p1', 'prose', 't', 't'), ('m2', 'p2', 'outline', 't', 't');
INSERT INTO whiteboards VALUES ('w-old', 'p1', '2024-01-01', '2024-01-01'), ('w-new', 'p1', '2024-01-01', '2024-03-01'),
  ('w-two', 'p2', '2024-01-01', '2024-01-01');
INSERT INTO whiteboard_refs VALUES ('r-old', 'w-old', 'el1'), ('r-new', 'w-new', 'el2');
INSERT INTO ai_conversations (id, created_at, updated_at) VALUES ('conv', 't', 't');
INSERT INTO ai_citation_sources VALUES ('conv', 1, 'gone-block', 'quoted', 't');
INSERT INTO pomodoro_sessions (id, kind, status, planned_sec, started_at, created_at) VALUES
  ('ps', 'focus', 'completed', 1500, 't', 't');
INSERT INTO sync_devices VALUES ('dev', 'Desk', 'windows', '2023-01-01', '2023-01-01');
)sql";

// Checks tables whose constraints get wider or stricter, and tables whose mere presence tells the
// upgrade something about the file's past. The fixture creates no blocks table, so the upgrade
// must also cope with a file holding just some of the older tables.
TEST_F(UpgradeTest, OlderBoardsTimeAndSync) {
  build_fixture(kOlderBoards);
  auto db = upgrade();
  ASSERT_TRUE(db);

  // Both rows must survive the replacement of the table, which is needed because the list of
  // allowed modes is a CHECK inside its definition.
  EXPECT_EQ(rows(*db, "SELECT id, page_id, mode FROM page_editor_view_configs ORDER BY id"),
            (std::vector<std::string>{"m1|p1|prose", "m2|p2|outline"}));
  SCHEMA_ASSERT_OK(db->exec("UPDATE page_editor_view_configs SET mode = 'mindmap' WHERE id = 'm1'"));
  // The CHECK must be widened and not lost: 'mindmap' is accepted just above, while a mode outside
  // the list is still refused.
  EXPECT_FALSE(db->exec("UPDATE page_editor_view_configs SET mode = 'kanban' WHERE id = 'm2'").ok());
  expect_captured(*db, "page_editor_view_configs");

  // One board per page: the later one stays, the other leaves with its refs.
  EXPECT_EQ(rows(*db, "SELECT id, page_id, scene_json FROM whiteboards ORDER BY id"),
            (std::vector<std::string>{"w-new|p1|", "w-two|p2|"}));
  // w-old and w-new share a created_at, but w-new has the later updated_at, March against January,
  // and is kept. r-old therefore goes with w-old, while r-new stays and gets the defaults of its
  // two added columns.
  EXPECT_EQ(rows(*db, "SELECT id, ref_type, config FROM whiteboard_refs"), std::vector<std::string>{"r-new|block|{}"});
  // p2 already has w-two. The id w3 is new, so the refusal comes from the rule of one board per
  // page, which can be enforced only after the extra boards are gone.
  EXPECT_FALSE(
      db->exec("INSERT INTO whiteboards (id, page_id, created_at, updated_at) VALUES ('w3', 'p2', 't', 't')").ok());

  // page_id stands last because SQLite appends an added column at the end, unlike in a table that
  // is rebuilt.
  EXPECT_EQ(column_list(*db, "ai_citation_sources"), "conversation_id,ordinal,block_id,preview,created_at,page_id");
  // The source names a block that does not exist. The row must be kept all the same, with its
  // preview text.
  EXPECT_EQ(one(*db, "SELECT preview FROM ai_citation_sources"), "quoted");

  // Pomodoro was already there: its companion tables are not created here.
  EXPECT_EQ(one(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'app_settings'"), "0");
  EXPECT_EQ(one(*db, "SELECT count(*) FROM pomodoro_sessions"), "1");

  // Sync devices from before the bootstrap state: the file counts as bootstrapped.
  EXPECT_EQ(rows(*db, "SELECT singleton, state, completed_at IS NOT NULL FROM sync_bootstrap_state"),
            std::vector<std::string>{"1|completed|1"});
  // The older device row stays in place next to the new bootstrap row.
  EXPECT_EQ(one(*db, "SELECT device_id FROM sync_devices"), "dev");
}

// Automation from older files: rule statistics with one row per rule, runs
// without their late columns, and rules that name events with singular
// prefixes, one of them with conditions that do not parse.
constexpr const char* kOlderAutomation = R"sql(
CREATE TABLE automation_rules (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1, trigger_event TEXT NOT NULL, conditions_json TEXT NOT NULL DEFAULT '[]',
  actions_json TEXT NOT NULL DEFAULT '[]', scope TEXT NOT NULL DEFAULT 'global', scope_id TEXT,
  run_mode TEXT NOT NULL DEFAULT 'immediate', require_confirmation INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE automation_rule_stats (rule_id TEXT PRIMARY KEY REFERENCES automation_rules(id) ON DELETE CASCADE,
  success_count INTEGER NOT NULL DEFAULT 0, failure_count INTEGER NOT NULL DEFAULT 0, last_triggered_at TEXT,
  last_success_at TEXT, last_failure_at TEXT, last_error TEXT);
CREATE TABLE automation_rule_runs (id TEXT PRIMARY KEY, rule_id TEXT NOT NULL, event_id TEXT NOT NULL,
  status TEXT NOT NULL, actions_executed INTEGER NOT NULL DEFAULT 0, changed_json TEXT NOT NULL DEFAULT '[]',
  error_message TEXT, started_at TEXT NOT NULL, finished_at TEXT);

INSERT INTO automation_rules (id, name, trigger_event, conditions_json, created_at, updated_at) VALUES
  ('r1', 'a', 'page.created, block.updated', '[{"type":"all","conditions":[{"type":"event_type_is","value":"chain.node.entered"}]}]', 't', 'u1'),
  ('r2', 'b', 'pages.created', '[]', 't', 'u2'),
  ('r3', 'c', 'Page.created', '{not json', 't', 'u3'),
  ('r4', 'd', 'a,,b', '[{"type":"event_type_is","value":7,"eventType":"view.x"},{"type":"other","value":"page.x"}]', 't', 'u4');
INSERT INTO automation_rule_stats VALUES ('r1', 4, 1, 'x', 'y', 'z', 'boom'), ('r2', 0, 0, NULL, NULL, NULL, NULL);
INSERT INTO automation_rule_runs (id, rule_id, event_id, status, started_at) VALUES ('run', 'r1', 'ev', 'ok', 't');
)sql";

TEST_F(UpgradeTest, OlderAutomation) {
  build_fixture(kOlderAutomation);
  auto db = upgrade();
  ASSERT_TRUE(db);
  // Event prefixes become plural in the trigger list and in event_type_is conditions, nested ones
  // included. In r1 the space after the comma goes too, and the rewritten JSON has its keys in
  // sorted order. r3 shows that the prefix match is case-sensitive. r4 shows what stays: the empty
  // entry in 'a,,b', the number 7, and the value of a condition of another type; its eventType
  // does change. updated_at keeps its old value throughout, so the rewrite does not look like a
  // user's edit.
  EXPECT_EQ(
      rows(*db, "SELECT id, trigger_event, conditions_json, updated_at FROM automation_rules ORDER BY id"),
      (std::vector<std::string>{
          R"(r1|pages.created,blocks.updated|[{"conditions":[{"type":"event_type_is","value":"chains.node.entered"}],"type":"all"}]|u1)",
          "r2|pages.created|[]|u2",
          // Conditions that do not parse stay as they were stored.
          "r3|Page.created|{not json|u3",
          R"(r4|a,,b|[{"eventType":"views.x","type":"event_type_is","value":7},{"type":"other","value":"page.x"}]|u4)",
      }));
  // device_id stands second, not last, so the table was rebuilt and not just extended. Statistics
  // are now kept per rule and device, which a primary key on rule_id alone could not hold.
  EXPECT_EQ(
      column_list(*db, "automation_rule_stats"),
      "rule_id,device_id,success_count,failure_count,last_triggered_at,last_success_at,last_failure_at,last_error");
  // Older counts belong to no known device and are filed under 'legacy'. r2 has only zeros and
  // NULLs but keeps its row as well.
  EXPECT_EQ(rows(*db,
                 "SELECT rule_id, device_id, success_count, failure_count, IFNULL(last_error, '<null>') FROM "
                 "automation_rule_stats ORDER BY rule_id"),
            (std::vector<std::string>{"r1|legacy|4|1|boom", "r2|legacy|0|0|<null>"}));
  // The name the older table might carry during the rebuild must not be left in the finished file.
  EXPECT_EQ(one(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'automation_rule_stats_legacy'"), "0");
  // The run was written without these columns, so the values are the defaults that older rows
  // receive: no rendered actions, immediate mode, and one occurrence.
  EXPECT_EQ(rows(*db, "SELECT id, rendered_actions_json, run_mode, occurrence_count FROM automation_rule_runs"),
            std::vector<std::string>{"run|[]|immediate|1"});
  expect_captured(*db, "automation_rule_stats");
}

// Workbenches written before memory entries and thought profiles existed.
constexpr const char* kOlderWorkbench = R"sql(
CREATE TABLE workbenches (id TEXT PRIMARY KEY, title TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
  goal TEXT NOT NULL DEFAULT '', definition_of_done TEXT NOT NULL DEFAULT '', next_action TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'active', active_item_id TEXT,
  ai_scope TEXT NOT NULL DEFAULT 'workbench', allow_workspace_search INTEGER NOT NULL DEFAULT 1,
  allow_mutations INTEGER NOT NULL DEFAULT 1, is_temporary INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, archived_at TEXT);
CREATE TABLE workbench_items (id TEXT PRIMARY KEY, workbench_id TEXT NOT NULL REFERENCES workbenches(id) ON DELETE CASCADE,
  target_type TEXT NOT NULL, target_id TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'reference',
  state TEXT NOT NULL DEFAULT 'open', lane TEXT NOT NULL DEFAULT 'context', scope TEXT NOT NULL DEFAULT 'exact',
  note TEXT NOT NULL DEFAULT '', position REAL NOT NULL DEFAULT 0, pinned INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT 'user', target_updated_at TEXT, last_seen_at TEXT, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, UNIQUE(workbench_id, target_type, target_id));
CREATE TABLE workbench_notes (id TEXT PRIMARY KEY, workbench_id TEXT NOT NULL REFERENCES workbenches(id) ON DELETE CASCADE,
  item_id TEXT, note_type TEXT NOT NULL, content TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'open',
  position REAL NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, resolved_at TEXT);

INSERT INTO workbenches (id, title, next_action, summary, created_at, updated_at) VALUES
  ('w1', 'Launch', '  ship it  ', '   ', 'c', 'u');
INSERT INTO workbench_items (id, workbench_id, target_type, target_id, created_at, updated_at) VALUES
  ('i1', 'w1', 'page', 'p', 'ic', 'iu');
INSERT INTO workbench_notes (id, workbench_id, note_type, content, created_at, updated_at) VALUES
  ('n1', 'w1', 'todo', 'a', 'nc', 'nu'), ('n2', 'w1', 'note', 'b', 'nc', 'nu');
)sql";

// The derived rows have ids built from their source rows, so they can be compared exactly. The
// repeated opens in upgrade() would also reveal a second set of them.
TEST_F(UpgradeTest, OlderWorkbenchGetsItsDerivedRows) {
  build_fixture(kOlderWorkbench);
  auto db = upgrade();
  ASSERT_TRUE(db);
  // The text is trimmed, so '  ship it  ' is stored as 'ship it', and the summary of three spaces
  // becomes empty and gives no entry. Goal and definition_of_done are empty by default and give
  // none either. The entry's created_at is 'u', the workbench's updated_at, not its created_at
  // 'c'.
  EXPECT_EQ(rows(*db, "SELECT id, entry_type, content, created_at FROM workbench_memory_entries"),
            std::vector<std::string>{"memory:next:w1|next_action|ship it|u"});
  EXPECT_EQ(rows(*db,
                 "SELECT id, IFNULL(item_id, '-'), IFNULL(note_id, '-'), IFNULL(content_type, '<null>'), "
                 "thinking_state, impact_scope, created_at FROM workbench_thought_profiles ORDER BY id"),
            (std::vector<std::string>{"thought:item:i1|i1|-|<null>|capturing|current_task|ic",
                                      "thought:note:n1|-|n1|action|capturing|current_task|nc",
                                      "thought:note:n2|-|n2|idea|capturing|current_task|nc"}));
  // The added title column is empty for older notes; the content is not copied into it.
  EXPECT_EQ(one(*db, "SELECT title FROM workbench_notes WHERE id = 'n1'"), "");
}

TEST_F(UpgradeTest, EdgeTablesWithTheOlderKey) {
  // The type fields are pieces of SQL spliced into one fixture text, so the column and value
  // pieces must be both empty or both filled. Otherwise the insert would have a different number
  // of columns and values. Each filled piece brings its own trailing comma.
  struct Case {
    std::string name, type_column, type_value, want_type;
  } cases[] = {
      {"without edge_type", "", "", "next"},
      {"with edge_type", "edge_type TEXT NOT NULL DEFAULT 'next',", "'branch',", "branch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a new file, or CREATE TABLE would fail on the tables of the case before.
    // The -wal and -shm files go too, since a leftover log does not belong to the new database.
    // The earlier connection closed at the end of the loop body, and removing a file that does not
    // exist is not an error.
    std::filesystem::remove(path_);
    std::filesystem::remove(path_.string() + "-wal");
    std::filesystem::remove(path_.string() + "-shm");
    build_fixture(
        "CREATE TABLE chains (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', description TEXT DEFAULT '', "
        "template_id TEXT, current_node_id TEXT, sort_order REAL NOT NULL DEFAULT 0, created_at TEXT NOT NULL, "
        "updated_at TEXT NOT NULL);"
        "CREATE TABLE chain_nodes (id TEXT PRIMARY KEY, chain_id TEXT NOT NULL, block_id TEXT, role TEXT NOT NULL "
        "DEFAULT 'step', status TEXT NOT NULL DEFAULT 'pending', sort_order REAL NOT NULL DEFAULT 0, created_at TEXT "
        "NOT NULL, updated_at TEXT NOT NULL);"
        "CREATE TABLE chain_edges (id TEXT PRIMARY KEY, chain_id TEXT NOT NULL, from_node_id TEXT NOT NULL, "
        "to_node_id TEXT NOT NULL, " +
        c.type_column +
        " label TEXT DEFAULT '', created_at TEXT NOT NULL, "
        "UNIQUE(chain_id, from_node_id, to_node_id));"
        "INSERT INTO chains (id, created_at, updated_at) VALUES ('c', 't', 't');"
        "INSERT INTO chain_nodes (id, chain_id, created_at, updated_at) VALUES ('n1', 'c', 't', 't'), ('n2', 'c', 't', "
        "'t');"
        "INSERT INTO chain_edges (id, chain_id, from_node_id, to_node_id, " +
        (c.type_column.empty() ? "" : "edge_type, ") + "label, created_at) VALUES ('e', 'c', 'n1', 'n2', " +
        c.type_value + " 'L', 'when');");
    // A failed open ends the whole test at the assertion below, so later cases do not run.
    auto db = upgrade();
    ASSERT_TRUE(db);
    // An edge without a type becomes 'next', while a stored 'branch' must survive the copy and not
    // be replaced by that default. The chain has no template, so the origin is manual in both
    // cases.
    EXPECT_EQ(rows(*db, "SELECT id, edge_type, label, created_at, origin FROM chain_edges"),
              std::vector<std::string>{"e|" + c.want_type + "|L|when|manual"});
    // The key must be widened even if edge_type already exists, so the upgrade cannot decide by
    // the presence of that column alone.
    EXPECT_NE(one(*db, "SELECT sql FROM sqlite_master WHERE name = 'chain_edges'")
                  .find("UNIQUE(chain_id, from_node_id, to_node_id, edge_type)"),
              std::string::npos);
    expect_captured(*db, "chain_edges");
  }
}

TEST_F(UpgradeTest, FullTextIndexOfEveryOlderTokenizer) {
  struct Case {
    // tokenize is inserted straight after the last fts5 argument, so a filled value has to begin
    // with a comma. The empty value leaves the choice to FTS5, whose default is unicode61, so that
    // index needs replacing although its definition names no tokenizer.
    std::string name, tokenize;
  } cases[] = {
      {"explicit unicode61", ", tokenize='unicode61'"},
      {"no tokenizer clause", ""},
      {"unicode61 with options", ", tokenize='unicode61 remove_diacritics 2'"},
      {"already trigram", ", tokenize='trigram'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As in the edge test, the database and its side files are removed so that the next fixture
    // starts from nothing.
    std::filesystem::remove(path_);
    std::filesystem::remove(path_.string() + "-wal");
    std::filesystem::remove(path_.string() + "-shm");
    // No triggers exist when the block is inserted, so the rebuild command at the end fills the
    // index from blocks. The file then holds a working index made with the tokenizer under test.
    build_fixture(
        "CREATE TABLE pages (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', icon TEXT DEFAULT '', "
        "is_journal INTEGER DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "CREATE TABLE blocks (id TEXT PRIMARY KEY, page_id TEXT NOT NULL, parent_id TEXT, left_pos REAL NOT NULL, "
        "content TEXT NOT NULL DEFAULT '', collapsed INTEGER DEFAULT 0, heading INTEGER DEFAULT 0, meta TEXT DEFAULT "
        "'{}', supertag_id TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "CREATE VIRTUAL TABLE blocks_fts USING fts5(content, content='blocks', content_rowid='rowid'" +
        c.tokenize +
        ");"
        "INSERT INTO pages (id, created_at, updated_at) VALUES ('p', 't', 't');"
        "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES "
        "('b', 'p', 1, 'unbelievable', 't', 't');"
        "INSERT INTO blocks_fts(blocks_fts) VALUES('rebuild');");
    auto db = upgrade();
    ASSERT_TRUE(db);
    EXPECT_NE(one(*db, "SELECT sql FROM sqlite_master WHERE name = 'blocks_fts'").find("trigram"), std::string::npos);
    // 'liev' lies inside 'unbelievable', so a whole-word index cannot find it. The exact count of
    // one also covers the case that was already trigram, where the entry must be neither lost nor
    // added twice.
    EXPECT_EQ(one(*db, "SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH 'liev'"), "1");
    // The fixture has no delete trigger, so the entry goes away only if the upgrade installed one,
    // including for the index that needed no new tokenizer.
    SCHEMA_ASSERT_OK(db->exec("DELETE FROM blocks WHERE id = 'b'"));
    EXPECT_EQ(one(*db, "SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH 'liev'"), "0");
    // With the last block gone, this compares an index that should be empty with an empty table,
    // and fails if any entry is left over.
    SCHEMA_ASSERT_OK(db->exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES ('integrity-check', 1)"));
  }
}

}  // namespace
}  // namespace tavrin::db::schema::testing

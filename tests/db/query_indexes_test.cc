// The reads' local indexes of tag members, field values and page links: after
// every kind of write to the rows they are derived from, by any path a
// write may take (the note store's own statements, an import's upserts and
// out-of-order rows, foreign keys off, a replaced row), they hold exactly
// the join they stand for; a file without them, or with them damaged or
// older, gets them rebuilt when the schema is installed; and they never
// travel or get recorded.
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/query_indexes_check.h"
#include "db/schema/installer.h"
#include "db/table_classes.h"
#include "support/test_db.h"

namespace tavrin {
namespace {

// Two pages, a parent with children, two tags (one under the other), two
// definitions of one field name and one of another, values on most blocks.
constexpr std::string_view kSeed =
    "INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p1','One','t','t'),('p2','Two','t','t');"
    "INSERT INTO supertags (id, name, parent_id, created_at) VALUES ('s1','S1',NULL,'t'),('s2','S2','s1','t');"
    "INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('d1','s1','points','number'),"
    "('d2','s2','points','number'),('d3','s1','status','text');"
    "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at) VALUES "
    "('a','p1',NULL,1,'a','t','2024-01-01'),('b','p1','a',2,'b','t','2024-01-02'),"
    "('c','p1','a',3,'c','t','2024-01-02'),('d','p2',NULL,1,'d','t','2024-01-03');"
    "INSERT INTO block_supertags (block_id, supertag_id) VALUES ('a','s1'),('b','s1'),('b','s2'),('c','s2'),('d','s1');"
    "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('v1','a','d1','3'),('v2','b','d1','4'),"
    "('v3','b','d2','5'),('v4','c','d3','open'),('v5','d','d1','2.5');"
    "INSERT INTO links (id, source_block_id, target_page_id, target_block_id, link_type) VALUES "
    "('k1','a','p2',NULL,'wiki'),('k2','a','p2',NULL,'mention'),('k3','b','p2','d','block_ref'),"
    "('k4','c','p2',NULL,'wiki'),('k5','d','p1',NULL,'wiki'),('k6','d',NULL,'a','block_ref');";

// Each case runs on its own seeded database and checks the indexes before and after its write. The
// cases list no expected rows: the check derives them from the tables after the write, so whatever
// a cascade removes or keeps is counted on both sides.
TEST(QueryIndexesTest, FollowEveryWriteToTheirRows) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"a block's time changes", "UPDATE blocks SET content = 'x', updated_at = '2024-02-01' WHERE id = 'a'"},
      {"a change that keeps the time", "UPDATE blocks SET collapsed = 1 WHERE id = 'b'"},
      {"a block moved to another page, keeping its time", "UPDATE blocks SET page_id = 'p2' WHERE id = 'c'"},
      {"a block's row id changes", "UPDATE blocks SET rowid = 100 WHERE id = 'c'"},
      {"a block deleted with its children", "DELETE FROM blocks WHERE id = 'a'"},
      {"a page deleted", "DELETE FROM pages WHERE id = 'p2'"},
      {"a new block, then its tag and value",
       "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES "
       "('e','p2',2,'e','t','2024-01-05');"
       "INSERT INTO block_supertags VALUES ('e','s2');"
       "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('v6','e','d2','7')"},
      {"a tag and a value before their block, as an import writes them",
       "BEGIN; PRAGMA defer_foreign_keys = ON; INSERT INTO block_supertags VALUES ('e','s1');"
       "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('v6','e','d1','1');"
       "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES "
       "('e','p2',2,'e','t','2024-01-05');"
       "COMMIT"},
      {"an import's upsert of a block",
       "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES "
       "('b','p1',2,'b2','t','2024-03-01') "
       "ON CONFLICT(id) DO UPDATE SET content = excluded.content, updated_at = excluded.updated_at"},
      {"a block replaced whole",
       "INSERT OR REPLACE INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES "
       "('d','p2',1,'d2','t','2024-04-01')"},
      {"a block replaced whole with foreign keys off, its tags and values kept",
       "PRAGMA foreign_keys = OFF; INSERT OR REPLACE INTO blocks (id, page_id, left_pos, content, created_at, "
       "updated_at) VALUES ('b','p1',2,'b2','t','2024-04-01'); PRAGMA foreign_keys = ON"},
      {"a tag taken off and another put on",
       "DELETE FROM block_supertags WHERE block_id = 'b' AND supertag_id = 's2'; INSERT INTO block_supertags VALUES "
       "('c','s1')"},
      {"a tag row rewritten", "UPDATE block_supertags SET supertag_id = 's2' WHERE block_id = 'd'"},
      {"a supertag deleted", "DELETE FROM supertags WHERE id = 's2'"},
      {"a value changed", "UPDATE field_values SET value = '9' WHERE id = 'v1'"},
      {"a value moved to another block", "UPDATE field_values SET block_id = 'c' WHERE id = 'v2'"},
      {"a value deleted", "DELETE FROM field_values WHERE id = 'v3'"},
      {"a field renamed", "UPDATE field_definitions SET name = 'score' WHERE id = 'd1'"},
      {"a field renamed onto another's name", "UPDATE field_definitions SET name = 'status' WHERE id = 'd2'"},
      {"a field deleted with its values", "DELETE FROM field_definitions WHERE id = 'd2'"},
      {"a field deleted with foreign keys off",
       "PRAGMA foreign_keys = OFF; DELETE FROM field_definitions WHERE id = 'd1'; PRAGMA foreign_keys = ON"},
      {"a block deleted with foreign keys off",
       "PRAGMA foreign_keys = OFF; DELETE FROM blocks WHERE id = 'b'; PRAGMA foreign_keys = ON"},
      {"a link added and one removed",
       "INSERT INTO links (id, source_block_id, target_page_id, target_block_id, link_type) VALUES "
       "('k7','b','p2',NULL,'wiki'); DELETE FROM links WHERE id = 'k1'"},
      {"a link turned to a block", "UPDATE links SET target_block_id = 'd' WHERE id = 'k4'"},
      {"a block's links written again, as its text is indexed",
       "DELETE FROM links WHERE source_block_id = 'a'; INSERT INTO links (id, source_block_id, target_page_id, "
       "target_block_id, link_type) VALUES ('k8','a','p2',NULL,'wiki'),('k9','a','p1',NULL,'mention')"},
      {"two equal links, one removed",
       "INSERT INTO links (id, source_block_id, target_page_id, target_block_id, link_type) VALUES "
       "('k10','c','p2',NULL,'wiki'); DELETE FROM links WHERE id = 'k4'"},
      {"a definition made after its values",
       "PRAGMA foreign_keys = OFF; INSERT INTO field_values (id, block_id, field_def_id, value) VALUES "
       "('v7','d','d9','8'); PRAGMA foreign_keys = ON;"
       "INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('d9','s2','score','number')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so a case that deletes a page or renames a field leaves nothing
    // behind for the next one.
    testing::TestDb tdb;
    // The seed gives five tag entries, five value entries and four backlinks: k3 names a block as
    // well as a page and k6 names no page, so neither belongs in backlink_order.
    ASSERT_OK(tdb.db().exec(kSeed));
    // Checked before the case's write too, so that a difference the seed caused is not put down to
    // the write.
    EXPECT_QUERY_INDEXES_EXACT(tdb.db());
    // This has to stop the test on failure: a write that was refused could leave the rows as
    // seeded, and the check after it would pass without having tested anything.
    ASSERT_OK(tdb.db().exec(c.sql));
    EXPECT_QUERY_INDEXES_EXACT(tdb.db());
  }
}

// The damage comes after the seed, so the indexes are already filled and go stale or vanish while
// the rows they derive from stay. Installing the schema again has to bring both the entries and
// the triggers back.
TEST(QueryIndexesTest, RebuiltWhenMissingDamagedOrOlder) {
  struct Case {
    const char* name;
    const char* damage;
  };
  // Putting a trigger back is not enough where writes were missed: b keeps the time 2024-01-02 in
  // its entries while its row says 2025-01-01, so the contents must be rebuilt too. The older
  // trigger has the right name but a body that does nothing, so looking for the name alone would
  // not notice it, and the entry of a under s1 would stay.
  const Case cases[] = {
      {"a file from before them",
       "DROP TABLE query_tag_order; DROP TABLE query_field_order; DROP TABLE page_block_tags; DROP TABLE "
       "page_block_values;"
       "DROP TRIGGER query_order_block_au;"
       "DROP TRIGGER query_order_tag_ai"},
      {"a trigger gone, its writes missed",
       "DROP TRIGGER query_order_block_au; UPDATE blocks SET updated_at = '2025-01-01' WHERE id = 'b'"},
      {"an older trigger",
       "DROP TRIGGER query_order_tag_ad; CREATE TRIGGER query_order_tag_ad AFTER DELETE ON block_supertags BEGIN "
       "SELECT 1; END; DELETE FROM block_supertags WHERE block_id = 'a'"},
      {"an index gone", "DROP INDEX idx_query_field_order_number"},
      {"a link trigger gone, its writes missed",
       "DROP TRIGGER query_order_link_ad; DELETE FROM links WHERE source_block_id = 'a'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDb tdb;
    ASSERT_OK(tdb.db().exec(kSeed));
    ASSERT_OK(tdb.db().exec(c.damage));
    // This runs over a schema that is already there, whole but for the damage, so it must accept
    // existing tables and triggers.
    ASSERT_OK(db::schema::install_schema(tdb.db()));
    // Checked before any further write, so the entries compared here are what the install left and
    // not the work of a later trigger.
    EXPECT_QUERY_INDEXES_EXACT(tdb.db());
    // The triggers are back: later writes are followed again.
    ASSERT_OK(
        tdb.db().exec("UPDATE blocks SET updated_at = '2026-01-01' WHERE id = 'c'; DELETE FROM "
                      "block_supertags WHERE block_id = 'd'"));
    // The update moves c's entries under tag s2, field status and page p2 to the new time, and the
    // delete removes d's entry under s1. A block trigger still missing, or a tag trigger still
    // doing nothing, would show here as a stale entry.
    EXPECT_QUERY_INDEXES_EXACT(tdb.db());
  }
}

// Two separate things are checked: how the table catalogue classes the five tables, and what the
// change log holds after real writes. A new local index has to be added to both lists of names
// below.
TEST(QueryIndexesTest, NeverTravelNorGetRecorded) {
  testing::TestDb tdb;
  for (std::string_view table :
       {"query_tag_order", "query_field_order", "backlink_order", "page_block_tags", "page_block_values"}) {
    SCOPED_TRACE(std::string(table));
    // Asked first, so that the flags below are read for a table the catalogue really lists.
    ASSERT_TRUE(db::in_table_catalogue(table));
    const db::TableClass c = db::table_class(table);
    EXPECT_FALSE(c.synced());
    EXPECT_FALSE(c.sync_captured());
    EXPECT_FALSE(c.journal_captured());
  }
  // Writes through them log no change of theirs.
  ASSERT_OK(tdb.db().exec(kSeed));
  // The seed has put entries in all five tables by now, so a change recorded for any of them would
  // be counted here.
  db::Stmt logged = tdb.db().prepare_uncached(
      "SELECT count(*) FROM sync_changes WHERE entity_type IN ('query_tag_order', 'query_field_order', "
      "'backlink_order', 'page_block_tags', 'page_block_values')");
  // A count without grouping gives one row even when nothing matches, so a failure here means the
  // statement itself failed, not that the log is empty.
  ASSERT_OK(logged.step_row());
  EXPECT_EQ(logged.int64(0), 0);
}

}  // namespace
}  // namespace tavrin

// Applying one change to its table, the table classes, entity keys, value
// conversions and the change order.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/schema/installer.h"
#include "db/sync/apply.h"
#include "db/sync/import.h"
#include "db/sync/tables.h"
#include "sync_fixture.h"

namespace tavrin::db::sync::testing {
namespace {

// Each test gets its own fresh database holding one page, p1, and apply() hands a single change
// straight to apply_sync_change. Nothing sorts the changes or compares their versions first, so
// the tests here choose the order themselves and see what one change does to its table.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An UPDATE, so it relies on the key's row already being there: on a missing row it would
    // change nothing and raise no error. It runs before add_page so that the setting already holds
    // for the fixture's own rows.
    exec(db(), "UPDATE sync_runtime SET value='1' WHERE key='suppress_recording'");
    add_page(db(), "p1");
  }
  Database& db() { return t_.db(); }
  Status apply(const SyncChange& c) { return apply_sync_change(db(), c); }
  TestDb t_;
};

// The cases run in sequence on one database and build on each other: c2 updates the row c1
// inserted, c3 to c5 expect the "Zwei" that c2 left, c6 deletes that row, and c13 deletes what c12
// inserted. Moving or removing one changes what the later ones find.
TEST_F(ApplyTest, EachOperationOnEachTableClass) {
  const json page = {{"id", "p2"}, {"title", "Two"}, {"created_at", "t"}, {"updated_at", "t"}, {"extra", 1}};
  struct Case {
    const char* name;
    SyncChange change;
    // Reads the state after the change as one text, joining columns where two facts matter: "0 c6"
    // says both that the page is gone and that its tombstone names c6. The cases for names without
    // a table use SELECT 1, so they rest on apply returning OK.
    std::string check_sql;
    std::string want;
  } cases[] = {
      {"insert into a synced table, extra member ignored", change("c1", "x", "pages", "p2", "insert", page),
       "SELECT title FROM pages WHERE id='p2'", "Two"},
      {"update leaves missing columns alone",
       change("c2", "x", "pages", "p2", "update", {{"id", "p2"}, {"title", "Zwei"}}),
       "SELECT title || ' ' || created_at FROM pages WHERE id='p2'", "Zwei t"},
      {"update without its key does nothing", change("c3", "x", "pages", "p2", "update", {{"title", "No"}}),
       "SELECT title FROM pages WHERE id='p2'", "Zwei"},
      {"payload not an object does nothing", change("c4", "x", "pages", "p2", "update", json::array()),
       "SELECT title FROM pages WHERE id='p2'", "Zwei"},
      {"only key columns: insert or ignore", change("c5", "x", "pages", "p2", "insert", {{"id", "p2"}}),
       "SELECT title FROM pages WHERE id='p2'", "Zwei"},
      {"delete removes the row and leaves a tombstone", change("c6", "x", "pages", "p2", "delete", nullptr),
       "SELECT (SELECT COUNT(*) FROM pages WHERE id='p2') || ' ' || change_id FROM sync_tombstones WHERE "
       "entity_id='p2'",
       "0 c6"},
      {"delete of a missing row still leaves its tombstone", change("c7", "x", "pages", "nope", "delete", nullptr),
       "SELECT change_id FROM sync_tombstones WHERE entity_id='nope'", "c7"},
      {"local-only table ignored", change("c8", "x", "tags", "t1", "insert", {{"id", "t1"}, {"name", "n"}}),
       "SELECT COUNT(*) FROM tags", "0"},
      {"sync table ignored", change("c9", "x", "sync_cursors", "k", "insert", {{"key", "k"}, {"value", "v"}}),
       "SELECT COUNT(*) FROM sync_cursors WHERE key='k'", "0"},
      {"unknown table ignored", change("c10", "x", "no_such", "k", "insert", {{"id", "k"}}), "SELECT 1", "1"},
      {"name with a blank ignored", change("c11", "x", "pages x", "k", "insert", {{"id", "k"}}), "SELECT 1", "1"},
      {"composite key insert",
       change("c12", "x", "block_supertags", R"(["b1","s1"])", "insert",
              {{"block_id", "b1"}, {"supertag_id", "s1"}, {"created_at", "t"}}),
       "SELECT block_id FROM block_supertags", "b1"},
      {"composite key delete", change("c13", "x", "block_supertags", R"(["b1","s1"])", "delete", nullptr),
       "SELECT COUNT(*) FROM block_supertags", "0"},
  };
  exec(db(), "PRAGMA foreign_keys=OFF");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_OK(apply(c.change));
    EXPECT_EQ(one(db(), c.check_sql), c.want);
  }
  // Switching enforcement back on does not recheck existing rows; the pair was already removed by
  // c13.
  exec(db(), "PRAGMA foreign_keys=ON");
}

TEST_F(ApplyTest, CompositeKeyErrors) {
  // The table's key has two columns, so its entity id is a JSON array of two values. A wrong count
  // is an error with its own message, unlike an unknown table, which is skipped with OK.
  EXPECT_EQ(apply(change("c", "x", "block_supertags", R"(["b1"])", "delete", nullptr)).message(),
            "Composite entity id expected 2 values, got 1");
  // Not JSON at all; only the failure is checked, not its text.
  EXPECT_FALSE(apply(change("c", "x", "block_supertags", "word", "delete", nullptr)).ok());
}

TEST_F(ApplyTest, IntegerKeyFoundByItsText) {
  // The column stores the integer 42 while a change carries its entity id as text, so the delete
  // must match across the two types.
  exec(db(), "CREATE TABLE numbered (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO numbered VALUES (42, 'x')");
  EXPECT_OK(apply(change("c", "x", "numbered", "42", "delete", nullptr)));
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM numbered"), "0");
}

// One natural key is one row, whichever id it has: an applied change's row
// (the import applies only the greatest version) takes its id.
TEST_F(ApplyTest, NaturalKeyRowsTakeTheAppliedId) {
  add_block(db(), "b1", "p1");
  exec(db(), "INSERT INTO links (id, source_block_id, target_page_id, link_type) VALUES ('zz', 'b1', 'p1', 'wiki')");
  // target_block_id is null here and left out of the row inserted above. The match must therefore
  // count NULL as equal to NULL; with a plain SQL = the row 'aa' would land beside 'zz' instead of
  // replacing it.
  const json link = {{"id", "aa"}, {"source_block_id", "b1"}, {"target_page_id", "p1"},
                     {"target_block_id", nullptr}, {"link_type", "wiki"}};
  EXPECT_OK(apply(change("c1", "x", "links", "aa", "insert", link)));
  EXPECT_EQ(rows(db(), "SELECT id FROM links"), std::vector<std::string>{"aa"});
  // A larger id applied later is the row's id then.
  json later = link;
  later["id"] = "zz";
  EXPECT_OK(apply(change("c2", "x", "links", "zz", "insert", later)));
  EXPECT_EQ(rows(db(), "SELECT id FROM links"), std::vector<std::string>{"zz"});
  // Two rows of one natural key (NULLs repeat past the UNIQUE constraint)
  // become one.
  exec(db(), "INSERT INTO links (id, source_block_id, target_page_id, link_type) VALUES ('yy', 'b1', 'p1', 'wiki')");
  // Before this change the table holds 'zz' and 'yy'; the incoming id 'aa' is neither, yet one row
  // remains and carries it.
  EXPECT_OK(apply(change("c3", "x", "links", "aa", "update", link)));
  EXPECT_EQ(rows(db(), "SELECT id FROM links"), std::vector<std::string>{"aa"});
  // A known id under another natural key moves to the incoming one.
  add_page(db(), "p2");
  json moved = link;
  moved["target_page_id"] = "p2";
  EXPECT_OK(apply(change("c4", "x", "links", "aa", "update", moved)));
  EXPECT_EQ(rows(db(), "SELECT id || ' ' || target_page_id FROM links"), std::vector<std::string>{"aa p2"});
  // A delete takes the row of its natural key, whatever its id, and leaves
  // another natural key's row that holds its id alone.
  json gone = link;
  gone["id"] = "old";
  EXPECT_OK(apply(change("c5", "x", "links", "old", "delete", gone)));
  EXPECT_EQ(rows(db(), "SELECT id || ' ' || target_page_id FROM links"), std::vector<std::string>{"aa p2"});
  // The id matches the stored row, but the payload names target p1 while the row now points to p2,
  // so the row stays.
  EXPECT_OK(apply(change("c6", "x", "links", "aa", "delete", link)));
  EXPECT_EQ(rows(db(), "SELECT id || ' ' || target_page_id FROM links"), std::vector<std::string>{"aa p2"});
  // The reverse: no row has the id 'bb', but the payload's key with p2 is that of row 'aa', which
  // goes.
  EXPECT_OK(apply(change("c7", "x", "links", "bb", "delete", moved)));
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM links"), "0");
}

TEST_F(ApplyTest, StatisticsMerge) {
  exec(db(),
       "INSERT INTO automation_rules (id, name, trigger_event, conditions_json, actions_json, created_at, "
       "updated_at) VALUES ('r1', 'R', 'e', '{}', '[]', 't', 't');"
       "INSERT INTO automation_rule_stats (rule_id, device_id, success_count, failure_count, last_failure_at, "
       "last_error) VALUES ('r1', 'd1', 5, 1, '2025-02-01', 'old')");
  // The entity id always names r1 and d1; only the payload varies.
  auto stats = [&](json payload) {
    return apply(change("c", "x", "automation_rule_stats", R"(["r1","d1"])", "update", std::move(payload)));
  };
  // Counts merge by the greater value, not by sum or replacement: stored 5 against 3 stays 5, and
  // stored 1 against -4 stays 1. The error text, absent from the payload, is kept.
  EXPECT_OK(stats({{"rule_id", "r1"}, {"device_id", "d1"}, {"success_count", 3}, {"failure_count", -4}}));
  EXPECT_EQ(one(db(), "SELECT success_count || ' ' || failure_count || ' ' || last_error FROM automation_rule_stats "
                      "WHERE device_id='d1'"),
            "5 1 old");
  // The incoming failure is later than the stored 2025-02-01, so its time and its error text are
  // taken together.
  EXPECT_OK(stats({{"rule_id", "r1"}, {"device_id", "d1"}, {"last_failure_at", "2025-03-01"}, {"last_error", "new"}}));
  EXPECT_EQ(one(db(), "SELECT last_failure_at || ' ' || last_error FROM automation_rule_stats WHERE device_id='d1'"),
            "2025-03-01 new");
  // The row is chosen by the payload, not by the entity id, which still names d1. The count 2.5 is
  // no integer and is stored as 0, not rounded.
  EXPECT_OK(stats({{"rule_id", "r1"}, {"success_count", 2.5}}));  // no device: the legacy row
  EXPECT_EQ(one(db(), "SELECT success_count FROM automation_rule_stats WHERE device_id='legacy'"), "0");
  // A bare rule id, not a JSON array, is accepted for this table and means the legacy row;
  // block_supertags rejects such an id.
  EXPECT_OK(apply(change("c", "x", "automation_rule_stats", "r1", "delete", nullptr)));
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM automation_rule_stats WHERE device_id='legacy'"), "0");
  // Deletes of statistics leave no tombstone, unlike those of pages.
  EXPECT_EQ(one(db(), "SELECT COUNT(*) FROM sync_tombstones WHERE entity_type='automation_rule_stats'"), "0");
}

TEST(SyncTables, ClassesKeysAndValues) {
  schema::install_table_classes();  // no workspace is opened here
  EXPECT_TRUE(is_local_only_table("block_tags"));
  EXPECT_TRUE(is_local_only_table("sync_anything"));
  EXPECT_FALSE(is_local_only_table("import_sessions"));
  // The sync_ prefix is matched with its case.
  EXPECT_FALSE(is_local_only_table("Sync_odd"));
  EXPECT_TRUE(is_plain_sql_identifier("_a1"));
  EXPECT_FALSE(is_plain_sql_identifier("1a"));
  EXPECT_FALSE(is_plain_sql_identifier("pagés"));
  EXPECT_EQ(quote_sql_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(key_where_clause({"a", "b"}), "\"a\"=?1 AND \"b\"=?2");
  EXPECT_EQ(std::get<int64_t>(json_to_sql_value(json(true))), 1);
  // Objects become compact JSON text with sorted keys, so the order of members in the input does
  // not affect the stored value.
  EXPECT_EQ(std::get<std::string>(json_to_sql_value(json::parse(R"({"b":1,"a":2})"))), R"({"a":2,"b":1})");
  // This is 2^64 - 1, beyond the int64_t maximum of 9223372036854775807, so it becomes a double
  // and does not wrap to a negative integer.
  EXPECT_TRUE(std::holds_alternative<double>(json_to_sql_value(json::parse("18446744073709551615"))));
  EXPECT_TRUE(std::holds_alternative<double>(json_to_sql_value(json::parse("1.0"))));
  EXPECT_EQ(entity_id_from_values({}), "[]");
  json n = 42;
  // A single key value is its plain text without an array, the form in which the numbered table's
  // row was found above.
  EXPECT_EQ(entity_id_from_values({&n}), "42");
  EXPECT_EQ(sync_table_priority("Pages"), 500);
}

TEST(SyncTables, ChangeOrder) {
  std::vector<SyncChange> list = {
      change("1", "d", "pages", "p", "delete", nullptr, std::nullopt, "t3"),
      change("2", "d", "blocks", "b", "insert", {}, std::nullopt, "t1"),
      change("3", "d", "pages", "p", "insert", {}, std::nullopt, "t2"),
      change("4", "d", "blocks", "b", "delete", nullptr, std::nullopt, "t0"),
      change("5", "d", "pages", "q", "update", {}, std::nullopt, "t0"),
      change("6", "d", "workbench_memory_entries", "w", "insert", {}, std::nullopt, "t0"),
      change("7", "d", "agent_mutations", "a", "insert", {}, std::nullopt, "t9"),
      change("8", "d", "links", "l", "delete", nullptr, std::nullopt, "t9"),
  };
  // The kind of operation and the table outrank the time in the last argument: page insert 3 (t2)
  // goes before block insert 2 (t1), and 7 (t9) before 6 (t0). Among the deletes, block 4 precedes
  // page 1, while link delete 8 leads everything despite its t9.
  sort_changes_in_change_order(list);
  std::string order;
  for (const SyncChange& c : list) order += c.change_id;
  // Natural-key deletes first; inserts parents first; updates; deletes
  // children first.
  EXPECT_EQ(order, "83276541");
}

TEST(SyncTables, SyncedTableList) {
  TestDb t;
  auto names = list_table_names(t.db());
  // Must stop the test on failure, because the lambda below dereferences the result.
  ASSERT_OK(names);
  auto has = [&](std::string_view n) { return std::find(names->begin(), names->end(), n) != names->end(); };
  EXPECT_TRUE(has("pages"));
  EXPECT_TRUE(has("import_sessions"));
  // Agrees with the apply cases, where a change to tags is ignored; the sync_ name below falls
  // under the local-only prefix.
  EXPECT_FALSE(has("tags"));
  EXPECT_FALSE(has("sync_changes"));
  EXPECT_FALSE(has("blocks_fts"));
  EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
}

}  // namespace
}  // namespace tavrin::db::sync::testing

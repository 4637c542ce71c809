// Trees of any depth: the leaves-first deletion plan, the move checks of
// blocks and pages on chains deeper than any fixed walk limit and on rows
// that already form a cycle, and deletion of blocks and pages whatever the
// tree's shape, with the rows that refer to the deleted blocks.
#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "db/blocks/blocks.h"
#include "db/pages/pages.h"
#include "db/statement_records.h"
#include "db/tree_order.h"
#include "notes_fixture.h"

namespace tavrin::notes_test {
namespace {

// ---- The plan ----

using Links = std::vector<db::ParentLink>;

// Checks the plan's contract on `rows`; returns the number of levels.
size_t check_plan(const Links& rows, const db::DeletionPlan& plan) {
  std::map<std::string, size_t> level_of;
  size_t begin = 0;
  for (size_t level = 0; level < plan.level_ends.size(); ++level) {
    EXPECT_LT(begin, plan.level_ends[level]) << "empty level " << level;
    for (size_t k = begin; k < plan.level_ends[level]; ++k) {
      EXPECT_TRUE(level_of.emplace(rows[plan.order[k]].id, level).second) << "twice: " << rows[plan.order[k]].id;
    }
    begin = plan.level_ends[level];
  }
  EXPECT_EQ(begin, plan.order.size());
  EXPECT_EQ(level_of.size(), rows.size());
  std::set<std::string> cut;
  for (size_t i : plan.detach) cut.insert(rows[i].id);
  // A child goes in an earlier level than its parent, unless the link
  // between them is cut.
  for (const db::ParentLink& r : rows) {
    if (!r.parent_id || !level_of.count(*r.parent_id) || cut.count(r.id)) continue;
    EXPECT_LT(level_of[r.id], level_of[*r.parent_id]) << r.id << " under " << *r.parent_id;
  }
  return plan.level_ends.size();
}

Links chain_links(int n, const std::string& prefix = "c") {
  Links rows;
  for (int i = 0; i < n; ++i) {
    rows.push_back({prefix + std::to_string(i), i == 0 ? std::nullopt : std::optional(prefix + std::to_string(i - 1))});
  }
  return rows;
}

TEST(DeletionPlanTest, LevelsPutEveryRowAfterItsDescendants) {
  Links wide = {{"r", std::nullopt}};
  for (int i = 0; i < 50; ++i) wide.push_back({"w" + std::to_string(i), "r"});
  Links reversed = chain_links(6);
  std::reverse(reversed.begin(), reversed.end());
  Links forest = chain_links(3, "a");
  for (const auto& r : chain_links(5, "b")) forest.push_back(r);
  forest.push_back({"x", "outside"});  // a parent not in the set makes a root
  Links cycle_with_tail = {{"p", "r"}, {"q", "p"}, {"r", "q"}, {"t1", "q"}, {"t2", "t1"}};
  Links two_cycles = {{"s", "s"}, {"u", "v"}, {"v", "u"}, {"k", "v"}};
  struct Case {
    const char* name;
    Links rows;
    size_t want_levels;
    size_t want_cuts;
  };
  const Case cases[] = {
      {"nothing", {}, 0, 0},
      {"one row", {{"a", std::nullopt}}, 1, 0},
      {"a chain of 1,100", chain_links(1100), 1100, 0},
      {"a chain listed leaf first", reversed, 6, 0},
      {"wide: one level under the root", wide, 2, 0},
      {"a forest: levels shared by its trees", forest, 5, 0},
      {"a cycle of three with a tail of two", cycle_with_tail, 4, 1},
      {"a self-loop and a cycle of two", two_cycles, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::DeletionPlan plan = db::plan_leaves_first_deletion(c.rows);
    EXPECT_EQ(check_plan(c.rows, plan), c.want_levels);
    EXPECT_EQ(plan.detach.size(), c.want_cuts);
  }
}

// ---- The store ----

constexpr char kRefused[] = "Cannot move a block under itself or one of its descendants";
constexpr char kPageRefused[] = "Cannot move a page under itself or one of its descendants";

class DeepTreeTest : public NotesTest {
 protected:
  void SetUp() override {
    page_ = page("P");
    other_ = page("Q");
  }
  // `n` blocks "<prefix><i>" on `page_id`, inserted directly (scaffolding)
  // in one statement, so a parent may come after its child; block i hangs
  // under block `parent_expr` (an SQL expression in i; NULL: top level).
  void tree(const std::string& prefix, const std::string& page_id, int n, const std::string& parent_expr) {
    sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(n) +
        ") INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at) "
        "SELECT '" +
        prefix + "' || i, '" + page_id + "', '" + prefix + "' || (" + parent_expr +
        "), i, 'block ' || i, 't', 't' FROM n");
  }
  void chain(const std::string& prefix, const std::string& page_id, int n) { tree(prefix, page_id, n, kChain); }
  static constexpr char kChain[] = "NULLIF(i, 0) - 1";
  // The change log records nothing while off; scaffolding runs with it off.
  void recording(bool on) {
    sql(std::string("UPDATE sync_runtime SET value = '") + (on ? "0" : "1") + "' WHERE key = 'suppress_recording'");
  }
  // Removes the blocks of earlier cases but "keep", the sessions that
  // outlived them and the change log. The links to parents go first:
  // deleting a deep chain in one statement would cascade down it.
  void clear() {
    recording(false);
    sql("UPDATE blocks SET parent_id = NULL WHERE parent_id IS NOT NULL");
    sql("DELETE FROM blocks WHERE id <> 'keep'");
    sql("DELETE FROM pomodoro_sessions");
    sql("DELETE FROM sync_changes");
  }
  std::optional<std::string> parent_of(const std::string& id) {
    db::Stmt s = db().prepare_uncached("SELECT parent_id FROM blocks WHERE id = '" + id + "'");
    EXPECT_TRUE(s.step_row().ok()) << id;
    return s.opt_text(0);
  }
  std::optional<std::string> page_parent_of(const std::string& id) {
    db::Stmt s = db().prepare_uncached("SELECT parent_id FROM pages WHERE id = '" + id + "'");
    EXPECT_TRUE(s.step_row().ok()) << id;
    return s.opt_text(0);
  }
  // Every fourth block whose id starts with `prefix` gets one row in each
  // kind of dependent table: a supertag, a field value, a plain tag, an
  // annotation, a link from it and a link to it (both cascade) and a focus
  // session naming it (set to NULL).
  void dependents(const std::string& prefix) {
    const std::string of = "FROM blocks WHERE id LIKE '" + prefix + "%' AND left_pos % 4 = 0";
    sql("INSERT INTO block_supertags (block_id, supertag_id) SELECT id, 'st' " + of);
    sql("INSERT INTO field_values (id, block_id, field_def_id, value) SELECT 'fv-' || id, id, 'f', 'v' " + of);
    sql("INSERT INTO block_tags (block_id, tag_id) SELECT id, 'tag' " + of);
    sql("INSERT INTO annotations (id, kind, block_id, content, created_at, updated_at) "
        "SELECT 'an-' || id, 'comment', id, 'note', 't', 't' " +
        of);
    sql("INSERT INTO links (id, source_block_id, target_page_id, link_type) SELECT 'lf-' || id, id, '" + other_ +
        "', 'wiki' " + of);
    sql("INSERT INTO links (id, source_block_id, target_block_id, link_type) SELECT 'lt-' || id, 'keep', id, "
        "'ref' " +
        of);
    sql("INSERT INTO pomodoro_sessions (id, kind, status, planned_sec, block_id, started_at, created_at) "
        "SELECT 'ps-' || id, 'focus', 'completed', 1500, id, 't', 't' " +
        of);
  }
  // Rows in the dependent tables that name a block whose id starts with
  // `prefix`, by table.
  std::map<std::string, int64_t> dependent_counts(const std::string& prefix) {
    const std::string like = " LIKE '" + prefix + "%'";
    return {
        {"block_supertags", count("SELECT COUNT(*) FROM block_supertags WHERE block_id" + like)},
        {"field_values", count("SELECT COUNT(*) FROM field_values WHERE block_id" + like)},
        {"block_tags", count("SELECT COUNT(*) FROM block_tags WHERE block_id" + like)},
        {"annotations", count("SELECT COUNT(*) FROM annotations WHERE block_id" + like)},
        {"links from", count("SELECT COUNT(*) FROM links WHERE source_block_id" + like)},
        {"links to", count("SELECT COUNT(*) FROM links WHERE target_block_id" + like)},
        {"sessions", count("SELECT COUNT(*) FROM pomodoro_sessions WHERE block_id" + like)},
        {"sessions kept", count("SELECT COUNT(*) FROM pomodoro_sessions WHERE id LIKE 'ps-" + prefix + "%'")},
    };
  }
  int64_t blocks_like(const std::string& prefix) {
    return count("SELECT COUNT(*) FROM blocks WHERE id LIKE '" + prefix + "%'");
  }
  int64_t recorded_deletes(const std::string& prefix) {
    return count(
        "SELECT COUNT(*) FROM sync_changes WHERE entity_type = 'blocks' AND op = 'delete' AND entity_id LIKE '" +
        prefix + "%'");
  }
  // The full-text index holds exactly the blocks' texts (the check with 1
  // compares it with the table), a search finds what a scan finds, and the
  // list of rows removed in bulk is empty again.
  void expect_index_exact() {
    sql("INSERT INTO blocks_fts(blocks_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_EQ(count("SELECT COUNT(*) FROM blocks_fts WHERE blocks_fts MATCH 'block'"),
              count("SELECT COUNT(*) FROM blocks WHERE content LIKE '%block%'"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM blocks_fts_bulk_removal"), 0);
  }
  void seed_dependency_targets() {
    supertag("st");
    field("f", "st");
    sql("INSERT INTO tags (id, name) VALUES ('tag', 'tag')");
    sql("INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES ('keep', '" + other_ +
        "', 1, 'refers to the tree', 't', 't')");
  }

  std::string page_;
  std::string other_;
};

TEST_F(DeepTreeTest, MovesAreRefusedUnderItselfAtAnyDepth) {
  chain("c", page_, 1100);
  sql("INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES "
      "('side', '" +
      page_ + "', 2, 'side', 't', 't')");
  tree("y", page_, 3, "(i + 2) % 3");  // y0 under y2 under y1 under y0
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> parent;
    std::string error;  // empty: allowed (and undone after the checks)
  };
  const Case cases[] = {
      {"allowed: under a block beside it", "c5", "side", ""},
      {"allowed: the bottom of the chain, walked 1,100 up", "side", "c1099", ""},
      {"allowed: to the top level", "c7", std::nullopt, ""},
      {"under itself", "c3", "c3", kRefused},
      {"under its child", "c3", "c4", kRefused},
      {"under a descendant 1,100 deep", "c0", "c1099", kRefused},
      {"allowed: under rows that already form a cycle", "side", "y0", ""},
      {"a cycle member under another", "y2", "y0", kRefused},
  };
  for (bool to_page : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (to_page ? " (move_block_to_page)" : " (move_block)"));
      const std::optional<std::string> before = parent_of(c.id);
      std::vector<blocks::Block> states;
      Status st = to_page ? blocks::move_block_to_page(db(), c.id, c.parent, page_, 9.0, states)
                          : blocks::move_block(db(), c.id, c.parent, 9.0);
      EXPECT_EQ(st.message(), c.error);
      EXPECT_EQ(parent_of(c.id), c.error.empty() ? c.parent : before);
      EXPECT_FALSE(parent_of("c0").has_value());
      EXPECT_EQ(parent_of("c1099"), std::optional<std::string>("c1098"));
      EXPECT_TRUE(db().autocommit());
      if (c.error.empty()) ASSERT_OK(blocks::move_block(db(), c.id, before, 9.0));
    }
  }
}

TEST_F(DeepTreeTest, PageMovesAreRefusedUnderItselfAtAnyDepth) {
  sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 1100) "
      "INSERT INTO pages (id, title, parent_id, created_at, updated_at) "
      "SELECT 'pg' || i, 'pg' || i, CASE WHEN i = 0 THEN NULL ELSE 'pg' || (i - 1) END, 't', 't' FROM n");
  sql("INSERT INTO pages (id, title, created_at, updated_at) VALUES ('z0', 'z0', 't', 't'), ('z1', 'z1', 't', 't')");
  sql("UPDATE pages SET parent_id = 'z1' WHERE id = 'z0'");
  sql("UPDATE pages SET parent_id = 'z0' WHERE id = 'z1'");
  struct Case {
    const char* name;
    std::string id;
    std::string parent;
    std::string error;
  };
  const Case cases[] = {
      {"under a descendant 1,100 deep", "pg0", "pg1099", kPageRefused},
      {"under its child", "pg500", "pg501", kPageRefused},
      {"under rows that already form a cycle: allowed", page_, "z0", ""},
      {"a cycle member under the other", "z0", "z1", kPageRefused},
      {"the bottom page under the top: allowed", "pg1099", "pg0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> before = page_parent_of(c.id);
    EXPECT_EQ(pages::move_page(db(), c.id, c.parent).message(), c.error);
    EXPECT_EQ(pages::update_page_position(db(), c.id, c.parent, 1.0).message(), c.error);
    EXPECT_EQ(page_parent_of(c.id), c.error.empty() ? std::optional(c.parent) : before);
  }
  EXPECT_FALSE(page_parent_of("pg0").has_value());
}

TEST_F(DeepTreeTest, DeletionRemovesTheSubtreeAndItsRowsWhateverItsShape) {
  seed_dependency_targets();
  struct Case {
    const char* name;
    int n;
    std::string parent_expr;  // of block i of the deleted tree, rooted at d0
  };
  const Case cases[] = {
      {"a chain of 1,100", 1100, kChain},
      {"a chain of 5,000", 5000, kChain},
      {"wide: 1,000 children", 1001, "CASE WHEN i > 0 THEN 0 END"},
      {"mixed: a binary tree", 1000, "CASE WHEN i > 0 THEN (i - 1) / 2 END"},
      {"mixed: a chain with a leaf at every level", 1000,
       "CASE WHEN i = 0 THEN NULL WHEN i % 2 = 1 THEN i - 1 ELSE MAX(i - 2, 0) END"},
      // d0 <- d1199 <- d1198 <- ... <- d1: the deepest block came first.
      {"a chain whose children came before their parents", 1200,
       "CASE WHEN i = 0 THEN NULL WHEN i = 1199 THEN 0 ELSE i + 1 END"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    // The tree, a tree beside it on the same page and one on the other.
    tree("d", page_, c.n, c.parent_expr);
    chain("s", page_, 50);
    chain("o", other_, 50);
    dependents("d");
    dependents("s");
    const auto beside_before = dependent_counts("s");

    recording(true);
    const int64_t cache_pages = count("PRAGMA cache_size");
    ASSERT_OK(blocks::delete_block(db(), "d0"));
    EXPECT_EQ(count("PRAGMA cache_size"), cache_pages);  // a large deletion's cache is given back
    EXPECT_EQ(blocks_like("d"), 0);
    const std::map<std::string, int64_t> none = {
        {"block_supertags", 0}, {"field_values", 0}, {"block_tags", 0}, {"annotations", 0},
        {"links from", 0},      {"links to", 0},     {"sessions", 0},   {"sessions kept", (c.n + 3) / 4}};
    EXPECT_EQ(dependent_counts("d"), none);
    EXPECT_EQ(recorded_deletes("d"), c.n);  // the change log has each block
    EXPECT_EQ(blocks_like("s"), 50);
    EXPECT_EQ(blocks_like("o"), 50);
    EXPECT_EQ(dependent_counts("s"), beside_before);
    EXPECT_EQ(get("keep").content, "refers to the tree");
    EXPECT_TRUE(db().autocommit());
    expect_index_exact();
  }
}

// The deletion runs as one statement; what it leaves (the change log in
// its order, the full-text index) must be what a statement per level left.
TEST_F(DeepTreeTest, OneStatementDeletionLeavesWhatAStatementPerLevelDid) {
  seed_dependency_targets();
  auto log = [&] {
    std::vector<std::string> out;
    db::Stmt s = db().prepare_uncached(
        "SELECT entity_type || ' ' || entity_id || ' ' || op || ' ' || payload_json FROM sync_changes ORDER BY rowid");
    EXPECT_OK(s.for_each_row([&] {
      out.push_back(s.text(0));
      return Status();
    }));
    db::Stmt fts = db().prepare_uncached("SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH 'block' ORDER BY rowid");
    EXPECT_OK(fts.for_each_row([&] {
      out.push_back("indexed " + std::to_string(fts.int64(0)));
      return Status();
    }));
    return out;
  };
  auto level_by_level = [&] {
    std::vector<db::ParentLink> rows;
    db::Stmt s = db().prepare_uncached(
        "WITH RECURSIVE sub(id, parent_id) AS (SELECT id, parent_id FROM blocks WHERE id = 'd0' "
        "UNION SELECT b.id, b.parent_id FROM blocks b JOIN sub ON b.parent_id = sub.id) SELECT id, parent_id FROM sub");
    EXPECT_OK(s.for_each_row([&] {
      rows.push_back({s.text(0), s.opt_text(1)});
      return Status();
    }));
    const db::DeletionPlan plan = db::plan_leaves_first_deletion(rows);
    for (size_t i : plan.detach) sql("UPDATE blocks SET parent_id = NULL WHERE id = '" + rows[i].id + "'");
    size_t begin = 0;
    for (size_t end : plan.level_ends) {
      std::vector<std::string> level;
      for (size_t k = begin; k < end; ++k) level.push_back(rows[plan.order[k]].id);
      begin = end;
      EXPECT_OK(db::run(db(), "DELETE FROM blocks WHERE id IN (SELECT value FROM json_each(?1))", level));
    }
  };
  struct Case {
    const char* name;
    int n;
    std::string parent_expr;
  };
  const Case cases[] = {
      {"a chain", 300, kChain},
      {"a binary tree", 300, "CASE WHEN i > 0 THEN (i - 1) / 2 END"},
      {"children before their parents", 300, "CASE WHEN i = 0 THEN NULL WHEN i = 299 THEN 0 ELSE i + 1 END"},
      {"the root on a cycle", 40, "(i + 39) % 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    tree("d", page_, c.n, c.parent_expr);
    chain("s", page_, 20);
    dependents("d");
    recording(true);
    sql("SAVEPOINT per_level");
    level_by_level();
    const std::vector<std::string> want = log();
    sql("ROLLBACK TO per_level; RELEASE per_level");
    ASSERT_OK(blocks::delete_block(db(), "d0"));
    EXPECT_EQ(log(), want);
    EXPECT_GT(want.size(), static_cast<size_t>(c.n));
    expect_index_exact();
  }
}

// Any other deletion goes through the index's own trigger, and a deletion
// that fails part way leaves the index as it found it.
TEST_F(DeepTreeTest, IndexStaysExactWhateverDeletesTheBlocks) {
  struct Case {
    const char* name;
    std::string run;  // SQL, or empty: delete_block of d0, refused at d5
    int64_t want_left;
  };
  const Case cases[] = {
      {"a plain delete of a block, its children by the cascade", "DELETE FROM blocks WHERE id = 'd3'", 3},
      {"the page row deleted, its blocks by the cascade", "DELETE FROM pages WHERE id = 'Pd'", 0},
      {"a leaf deleted alone", "DELETE FROM blocks WHERE id = 'd9'", 9},
      {"a tree deletion that fails half way", "", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    sql("DELETE FROM pages WHERE id = 'Pd'");
    sql("INSERT INTO pages (id, title, created_at, updated_at) VALUES ('Pd', 'Pd', 't', 't')");
    chain("d", "Pd", 10);
    chain("s", page_, 10);
    recording(true);
    if (c.run.empty()) {
      sql("CREATE TEMP TRIGGER refuse_d5 BEFORE DELETE ON blocks WHEN old.id = 'd5' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
      EXPECT_EQ(blocks::delete_block(db(), "d0").message(), "refused");
      sql("DROP TRIGGER temp.refuse_d5");
    } else {
      sql(c.run);
    }
    EXPECT_EQ(blocks_like("d"), c.want_left);
    EXPECT_EQ(blocks_like("s"), 10);
    EXPECT_TRUE(db().autocommit());
    expect_index_exact();
  }
}

TEST_F(DeepTreeTest, DeletionEndsOnRowsThatFormACycle) {
  struct Case {
    const char* name;
    int n;
    std::string parent_expr;  // block d0 is deleted
    int64_t want_left;
  };
  const Case cases[] = {
      {"a self-loop", 1, "0", 0},
      {"the block on a cycle longer than the trigger depth limit", 1200, "(i + 1199) % 1200", 0},
      // d1..d4 hang under d0, which hangs under the cycle d5 <- d6 <- ...
      // <- d9 <- d5: only d0 and what is under it go.
      {"under a cycle it is not on", 10, "CASE WHEN i = 0 THEN 5 WHEN i = 5 THEN 9 ELSE i - 1 END", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    tree("d", page_, c.n, c.parent_expr);
    ASSERT_OK(blocks::delete_block(db(), "d0"));
    EXPECT_EQ(blocks_like("d"), c.want_left);
    EXPECT_TRUE(db().autocommit());
  }
}

TEST_F(DeepTreeTest, UnknownBlockChangesNothing) {
  chain("c", page_, 10);
  const int64_t before = db().total_changes();
  ASSERT_OK(blocks::delete_block(db(), "missing"));
  EXPECT_EQ(db().total_changes(), before);
  EXPECT_EQ(blocks_like("c"), 10);
}

TEST_F(DeepTreeTest, PageDeletionRemovesDeepChainsAndTheirRows) {
  seed_dependency_targets();
  struct Case {
    const char* name;
    int n;
    bool cycle;     // two of the page's blocks also form a cycle of their own
    bool off_page;  // a chain on the other page, deeper than the cascade can go, hangs under
                    // d5; one of its blocks is back on this page
  };
  const Case cases[] = {
      {"a chain of 1,100", 1100, false, false},
      {"a chain of 5,000 and a cycle", 5000, true, false},
      {"a chain of 1,100 with rows under it on another page", 1100, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    const std::string doomed = page("Doomed");
    const std::string child_page = page("Child");
    ASSERT_OK(pages::move_page(db(), child_page, doomed));
    chain("d", doomed, c.n);
    tree("w", doomed, 20, "CASE WHEN i > 0 THEN 0 END");  // a second tree on the page
    if (c.cycle) tree("y", doomed, 2, "1 - i");
    if (c.off_page) {
      chain("x", other_, 1100);
      sql("UPDATE blocks SET parent_id = 'd5' WHERE id = 'x0'; UPDATE blocks SET page_id = '" + doomed +
          "' WHERE id = 'x10'");
    }
    chain("o", other_, 50);
    dependents("d");
    sql("INSERT INTO links (id, source_block_id, target_page_id, link_type) VALUES ('to-page', 'keep', '" + doomed +
        "', 'wiki')");

    recording(true);
    ASSERT_OK(pages::delete_page(db(), doomed));
    EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE page_id = '" + doomed + "'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id = '" + doomed + "'"), 0);
    EXPECT_EQ(dependent_counts("d")["annotations"], 0);
    EXPECT_EQ(dependent_counts("d")["links to"], 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM links WHERE id = 'to-page'"), 0);
    EXPECT_EQ(recorded_deletes("d"), c.n);
    EXPECT_FALSE(page_parent_of(child_page).has_value());  // child pages go to the top level
    EXPECT_EQ(blocks_like("o"), 50);
    EXPECT_EQ(blocks_like("x"), 0);
    EXPECT_EQ(recorded_deletes("x"), c.off_page ? 1100 : 0);
    EXPECT_TRUE(db().autocommit());
    expect_index_exact();
  }
  const int64_t before = db().total_changes();
  ASSERT_OK(pages::delete_page(db(), "never-existed"));
  EXPECT_EQ(db().total_changes(), before);
}

}  // namespace
}  // namespace tavrin::notes_test

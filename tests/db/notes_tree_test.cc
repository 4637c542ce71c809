// Tree reads: page order, subtree document order and ties, the depth
// limits of the walks, levels, ancestors and the capped outline.
#include <gtest/gtest.h>

#include "db/blocks/blocks.h"
#include "notes_fixture.h"

namespace tavrin::notes_test {
namespace {

// Checks the reads that walk the block tree: a whole page, a subtree, a subtree with levels, the
// ancestors of a block and the page outline. Each test builds a small tree with block(), or a long
// one with chain(), and compares the order, levels and flags of the rows returned. Order differs
// between the reads: the page read sorts by position alone, the subtree read keeps descendants
// behind their parent, and the levels read goes level by level.
class TreeTest : public NotesTest {
 protected:
  void SetUp() override { page_ = page("P"); }
  // A chain of `n` blocks, each the only child of the one before; returns
  // the ids from the root down. Inserted directly: the chain is scaffolding.
  std::vector<std::string> chain(int n) {
    std::vector<std::string> ids;
    // For n = 3 this inserts c0 without a parent, c1 under c0 and c2 under c1. The recursion stops
    // at i = n - 1, so the ids built below match the rows.
    std::string sql_text = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                           std::to_string(n) +
                           ") INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at) "
                           "SELECT 'c' || i, '" +
                           page_ +
                           "', CASE WHEN i = 0 THEN NULL ELSE 'c' || (i - 1) END, "
                           "1.0, 'depth ' || i, 't', 't' FROM n";
    sql(sql_text);
    for (int i = 0; i < n; ++i) ids.push_back("c" + std::to_string(i));
    return ids;
  }
  std::string page_;
};

// C is a child of A but comes last, because its 3.0 is compared with the positions of A and B
// directly. Document order would give A, C, B.
TEST_F(TreeTest, PageBlocksComeInPositionOrderOnly) {
  std::string a = block(page_, std::nullopt, "A", 1.0);
  block(page_, std::nullopt, "B", 2.0);
  block(page_, a, "C", 3.0);
  auto got = blocks::get_page_blocks(db(), page_);
  ASSERT_OK(got);
  EXPECT_EQ(contents_of(*got), std::vector<std::string>({"A", "B", "C"}));
}

TEST_F(TreeTest, SubtreeIsInDocumentOrder) {
  struct Case {
    const char* name;
    double first, second;  // positions of two children, created in this order
    std::vector<std::string> want;
  };
  // In the first case y at 1.5 goes before x at 2.0 although x was created first.
  const Case cases[] = {
      {"lower position first, its descendants right after it", 2.0, 1.5, {"root", "y", "y1", "x", "x1"}},
      {"five decimals tell them apart", 1.25, 1.5, {"root", "x", "x1", "y", "y1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's tree; the page row stays and is used again.
    sql("DELETE FROM blocks");
    std::string root = block(page_, std::nullopt, "root", 1.0);
    std::string x = block(page_, root, "x", c.first);
    std::string y = block(page_, root, "y", c.second);
    block(page_, x, "x1", 9.0);  // a large position must not pull x1 after y
    // The lowest position in the tree must still not lift y1 above its parent y: positions count
    // among siblings only.
    block(page_, y, "y1", 0.5);
    auto got = blocks::get_block_subtree(db(), root);
    ASSERT_OK(got);
    EXPECT_EQ(contents_of(*got), c.want);
  }
}

// An unknown root is a successful read with no rows, not an error.
TEST_F(TreeTest, SubtreeOfUnknownBlockIsEmpty) {
  auto got = blocks::get_block_subtree(db(), "missing");
  ASSERT_OK(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(TreeTest, SubtreeCarriesSupertagsAndFieldValues) {
  supertag("st");
  field("f", "st");
  std::string root = block(page_, std::nullopt, "root", 1.0);
  std::string child = block(page_, root, "child", 1.0);
  tag_block(child, "st");
  value(child, "f", "v");
  auto got = blocks::get_block_subtree(db(), root);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  // The two kinds of absence differ: a block without supertags has an empty list, one without
  // field values has no map at all.
  EXPECT_TRUE((*got)[0].supertag_ids.empty());
  EXPECT_FALSE((*got)[0].field_values.has_value());
  EXPECT_EQ((*got)[1].supertag_ids, std::vector<std::string>({"st"}));
  ASSERT_TRUE((*got)[1].field_values.has_value());
  EXPECT_EQ((*got)[1].field_values->at("f"), "v");
}

// Depth limits: the subtree walk shows depths 0..1024, the ancestor walk
// levels 0..256; both also stop a walk on a corrupt cyclic chain.
TEST_F(TreeTest, WalksStopAtTheirDepthLimits) {
  // Longer than both limits, so each walk has to cut the chain off.
  std::vector<std::string> ids = chain(1100);
  auto subtree = blocks::get_block_subtree(db(), ids.front());
  ASSERT_OK(subtree);
  // Depths 0 to 1024 inclusive make 1025 rows, the last of them c1024.
  EXPECT_EQ(subtree->size(), 1025u);
  EXPECT_EQ(subtree->back().id, ids[1024]);

  auto ancestors = blocks::get_block_ancestors(db(), ids.back());
  ASSERT_OK(ancestors);
  // Levels count upwards from the block asked for, which is level 0 and comes last. The farthest
  // ancestor kept, level 256, comes first: 1099 - 256 is c843.
  ASSERT_EQ(ancestors->size(), 257u);
  EXPECT_EQ(ancestors->front().level, 256u);
  EXPECT_EQ(ancestors->front().block.id, ids[ids.size() - 1 - 256]);
  EXPECT_EQ(ancestors->back().level, 0u);
  EXPECT_EQ(ancestors->back().block.id, ids.back());

  // c0 under the last block closes the chain into a loop; the walk still ends.
  sql("UPDATE blocks SET parent_id = 'c1099' WHERE id = 'c0'");
  // The walk from c0 would meet c0 again at depth 1100; it ends at 1024, so the count is the same
  // as before.
  auto looped = blocks::get_block_subtree(db(), "c0");
  ASSERT_OK(looped);
  EXPECT_EQ(looped->size(), 1025u);
}

TEST_F(TreeTest, LevelsAndAncestors) {
  std::string root = block(page_, std::nullopt, "root", 1.0);
  std::string a = block(page_, root, "a", 2.0);
  std::string b = block(page_, root, "b", 1.0);
  std::string a1 = block(page_, a, "a1", 0.5);
  std::string b1 = block(page_, b, "b1", 3.0);
  supertag("st");
  field("f", "st");
  tag_block(a, "st");
  value(a, "f", "v");

  struct Case {
    const char* name;
    uint32_t limit;
    std::vector<std::pair<std::string, uint32_t>> want;  // (content, level)
  };
  // Within a level, position decides across parents: a1 at 0.5 precedes b1 at 3.0 even though b,
  // the parent of b1, precedes a.
  const Case cases[] = {
      {"limit 0 is the block alone", 0, {{"root", 0}}},
      {"limit 1 adds the children", 1, {{"root", 0}, {"b", 1}, {"a", 1}}},
      {"levels interleave parents by position", 5, {{"root", 0}, {"b", 1}, {"a", 1}, {"a1", 2}, {"b1", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = blocks::get_block_subtree_levels(db(), root, c.limit);
    ASSERT_OK(got);
    std::vector<std::pair<std::string, uint32_t>> seen;
    for (const auto& r : *got) {
      seen.emplace_back(r.block.content, r.level);
      EXPECT_FALSE(r.block.field_values.has_value());  // never loaded here
      if (r.block.id == a) EXPECT_EQ(r.block.supertag_ids, std::vector<std::string>({"st"}));
    }
    EXPECT_EQ(seen, c.want);
  }

  // The root comes first with the highest level, so the list reads from the top of the tree down
  // to the block itself.
  auto chain_up = blocks::get_block_ancestors(db(), a1);
  ASSERT_OK(chain_up);
  std::vector<std::pair<std::string, uint32_t>> seen;
  for (const auto& r : *chain_up) seen.emplace_back(r.block.content, r.level);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint32_t>>{{"root", 2}, {"a", 1}, {"a1", 0}}));
}

// The tree is t1 > c1 > (g1, g2) and t2 > c2, so only g1 and g2 lie below level 1, where the cap
// applies.
TEST_F(TreeTest, OutlineHonoursDepthAndCap) {
  std::string t1 = block(page_, std::nullopt, "t1", 1.0);
  std::string t2 = block(page_, std::nullopt, "t2", 2.0);
  std::string c1 = block(page_, t1, "c1", 1.0);
  block(page_, c1, "g1", 1.0);
  block(page_, c1, "g2", 2.0);
  block(page_, t2, "c2", 1.0);

  struct Row {
    std::string content;
    uint32_t level;
    // Expected children_hidden: set when at least one child of the row is left out, whether by the
    // limit or by the cap.
    bool hidden;
  };
  struct Case {
    const char* name;
    uint32_t limit, cap;
    std::vector<Row> want;
    bool truncated;
  };
  // With cap one, g1 uses up the allowance and g2 is dropped, so c1 is marked hidden although one
  // of its children is shown. Limit 0 hides children as well but leaves truncated false: that flag
  // reports the cap, not the depth limit.
  const Case cases[] = {
      {"limit 0 keeps the top rows", 0, 10, {{"t1", 0, true}, {"t2", 0, true}}, false},
      {"deep enough shows all",
       5,
       10,
       {{"t1", 0, false}, {"c1", 1, false}, {"g1", 2, false}, {"g2", 2, false}, {"t2", 0, false}, {"c2", 1, false}},
       false},
      {"cap one drops the second deep row",
       5,
       1,
       {{"t1", 0, false}, {"c1", 1, true}, {"g1", 2, false}, {"t2", 0, false}, {"c2", 1, false}},
       true},
      {"cap zero keeps levels 0 and 1",
       5,
       0,
       {{"t1", 0, false}, {"c1", 1, true}, {"t2", 0, false}, {"c2", 1, false}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = blocks::get_page_outline(db(), page_, std::nullopt, c.limit, c.cap);
    ASSERT_OK(got);
    EXPECT_EQ(got->truncated, c.truncated);
    // Fatal, because the loop below indexes the returned rows by the expected count.
    ASSERT_EQ(got->rows.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(got->rows[i].content, c.want[i].content) << i;
      EXPECT_EQ(got->rows[i].level, c.want[i].level) << i;
      EXPECT_EQ(got->rows[i].children_hidden, c.want[i].hidden) << i;
    }
  }
  // With c1 as the root, levels start again there: limit 1 gives c1 and its two children, three
  // rows.
  auto from_c1 = blocks::get_page_outline(db(), page_, c1, 1, 10);
  ASSERT_OK(from_c1);
  ASSERT_EQ(from_c1->rows.size(), 3u);
  EXPECT_EQ(from_c1->rows[0].child_count, 2u);
  EXPECT_TRUE(from_c1->rows[0].has_children);
}

}  // namespace
}  // namespace tavrin::notes_test

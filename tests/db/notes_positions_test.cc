// Fractional positions: appending, inserting between neighbours, ignored
// anchors and the renumbering of a crowded sibling group.
#include <cmath>

#include <gtest/gtest.h>

#include "db/blocks/blocks.h"
#include "notes_fixture.h"

namespace tavrin::notes_test {
namespace {

// Checks how blocks::compute_insert_position chooses a left_pos: one past the largest sibling for
// an append, the midpoint of the gap after an anchor, and a renumbering to 1, 2, 3 and so on when
// that gap is too small. The function returns a number and inserts nothing, so a test that wants
// the new block in place inserts it itself. The fixture's database holds the siblings, and
// top_positions reads them back to show what moved.
class PositionsTest : public NotesTest {
 protected:
  void SetUp() override { page_ = page("P"); }
  // Drops the siblings' earlier states; tests that check those call the blocks functions directly.
  Result<double> position(const std::optional<std::string>& parent, const std::optional<std::string>& anchor) {
    std::vector<blocks::Block> states;
    return blocks::compute_insert_position(db(), parent, anchor, page_, states);
  }
  // Has no page filter, so top-level blocks of other pages are listed too.
  std::vector<double> top_positions() {
    std::vector<double> out;
    db::Stmt s = db().prepare_uncached("SELECT left_pos FROM blocks WHERE parent_id IS NULL ORDER BY left_pos");
    while (*s.step()) out.push_back(s.real(0));
    return out;
  }
  std::string page_;
};

TEST_F(PositionsTest, ComputesAppendAndMidpointPositions) {
  struct Case {
    const char* name;
    std::vector<double> top;  // top-level siblings on the page
    int anchor;               // index into `top`, -1 for none
    bool under_parent;        // ask for the children of top[0] instead
    double want;
  };
  // An append takes the maximum, not the last created: 1, 3, 2 gives 3 + 1 = 4. A gap of 1e-10
  // still yields its midpoint 5e-11, so the limit itself does not renumber.
  const Case cases[] = {
      {"empty page appends at one", {}, -1, false, 1.0},
      {"append after the largest", {1.0, 3.0, 2.0}, -1, false, 4.0},
      {"after the last sibling", {1.0, 2.0, 3.0}, 2, false, 4.0},
      {"between two siblings", {1.0, 2.0}, 0, false, 1.5},
      {"gap of exactly the threshold still splits", {0.0, 1e-10}, 0, false, 5e-11},
      {"empty child group appends at one", {1.0}, -1, true, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Siblings left from the previous case would change the maximum and the gaps.
    sql("DELETE FROM blocks");
    std::vector<std::string> ids;
    for (double p : c.top) ids.push_back(block(page_, std::nullopt, "b", p));
    std::optional<std::string> parent;
    if (c.under_parent) parent = ids[0];
    std::optional<std::string> anchor;
    if (c.anchor >= 0) anchor = ids[c.anchor];
    auto got = position(parent, anchor);
    ASSERT_OK(got);
    EXPECT_DOUBLE_EQ(*got, c.want);
  }
}

// b is not a child of a, so it cannot mark a place there: the result is 5.0 + 1, not a position
// next to b.
TEST_F(PositionsTest, TopLevelAnchorUnderAParentAppendsToTheChildren) {
  std::string a = block(page_, std::nullopt, "a", 1.0);
  block(page_, a, "child", 5.0);
  std::string b = block(page_, std::nullopt, "b", 2.0);
  auto got = position(a, b);
  ASSERT_OK(got);
  EXPECT_DOUBLE_EQ(*got, 6.0);
}

TEST_F(PositionsTest, UnknownAnchorFailsAndChangesNothing) {
  block(page_, std::nullopt, "a", 1.0);
  auto got = position(std::nullopt, std::string("no-such-block"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "Query returned no rows");
  EXPECT_EQ(top_positions(), std::vector<double>({1.0}));
}

// Halving the gap after one block: the 34th insert still splits a gap of
// 2^-33; the 35th meets 2^-34 < 1e-10 and renumbers the group first.
TEST_F(PositionsTest, CrowdedGapRenumbersTheGroup) {
  std::string a = block(page_, std::nullopt, "a", 1.0);
  block(page_, std::nullopt, "b", 2.0);
  // The anchor stays a, so each new block becomes its next neighbour and halves the gap: 1.5,
  // 1.25, 1.125.
  for (int k = 1; k <= 34; ++k) {
    auto got = position(std::nullopt, a);
    ASSERT_OK(got);
    ASSERT_DOUBLE_EQ(*got, 1.0 + std::ldexp(1.0, -k)) << "insert " << k;
    block(page_, std::nullopt, "i", *got);
  }
  // Sorted by id, which renumbering leaves alone, so both strings list the rows in the same order.
  const std::string updated_before =
      text("SELECT group_concat(updated_at, '|') FROM (SELECT updated_at FROM blocks ORDER BY id)");
  const int64_t rows = count("SELECT COUNT(*) FROM blocks");

  std::vector<blocks::Block> states;
  auto got = blocks::compute_insert_position(db(), std::nullopt, a, page_, states);
  ASSERT_OK(got);
  // After renumbering, a is at 1 and its neighbour at 2, hence 1.5.
  EXPECT_DOUBLE_EQ(*got, 1.5);
  // Every sibling, as it was before, in its old order.
  ASSERT_EQ(static_cast<int64_t>(states.size()), rows);
  EXPECT_EQ(states.front().id, a);
  EXPECT_DOUBLE_EQ(states.front().left_pos, 1.0);
  EXPECT_DOUBLE_EQ(states[1].left_pos, 1.0 + std::ldexp(1.0, -34));
  EXPECT_DOUBLE_EQ(states.back().left_pos, 2.0);
  std::vector<double> want;
  for (int64_t i = 1; i <= rows; ++i) want.push_back(static_cast<double>(i));
  EXPECT_EQ(top_positions(), want);
  EXPECT_EQ(text("SELECT group_concat(updated_at, '|') FROM (SELECT updated_at FROM blocks ORDER BY id)"),
            updated_before);
}

TEST_F(PositionsTest, RenumberingTouchesOnlyItsGroup) {
  // q at 0.5 lies between a and b, so a renumbering that ignored the page would move it.
  std::string a = block(page_, std::nullopt, "a", 0.25);
  std::string child = block(page_, a, "child", 7.5);
  std::string other_page = page("Q");
  std::string elsewhere = block(other_page, std::nullopt, "q", 0.5);
  block(page_, std::nullopt, "b", 0.75);
  std::vector<blocks::Block> states;
  ASSERT_OK(blocks::renumber_sibling_positions(db(), std::nullopt, page_, states));
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(top_positions(), std::vector<double>({0.5, 1.0, 2.0}));  // q on Q is untouched
  EXPECT_DOUBLE_EQ(get(child).left_pos, 7.5);
  EXPECT_DOUBLE_EQ(get(elsewhere).left_pos, 0.5);
}

}  // namespace
}  // namespace tavrin::notes_test

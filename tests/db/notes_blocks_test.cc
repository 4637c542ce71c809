// Block reads and writes: creation, batch reads, edits, moves (with the
// tree rules), deletion and restoring.
#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "db/blocks/blocks.h"
#include "db/links/links.h"
#include "notes_fixture.h"

namespace tavrin::notes_test {
namespace {

using blocks::Block;

// Exercises the block functions on a database with two pages, one for the blocks under test and
// one for cross-page cases. Tests build small trees with the fixture's helpers, call an operation,
// and check its status, the block read again and, for side effects on links, tags, values or
// annotations, the tables through raw counts. Refusals are matched by their exact message, often
// followed by a check that nothing changed. Some trees are created out of position order, so that
// position and creation order can't be confused.
class BlocksTest : public NotesTest {
 protected:
  void SetUp() override {
    page_ = page("P");
    other_ = page("Q");
  }
  // Counts blocks on all pages, so a stray write shows up wherever it lands.
  int64_t blocks_count() { return count("SELECT COUNT(*) FROM blocks"); }
  std::string page_;
  std::string other_;
};

TEST_F(BlocksTest, CreateStoresDefaultsAndReadsBack) {
  auto b = blocks::create_block(db(), page_, std::nullopt, "hello", 1.0, std::nullopt);
  ASSERT_OK(b);
  // Passing no meta stores an empty JSON object, not NULL.
  EXPECT_EQ(b->meta, "{}");
  EXPECT_EQ(b->heading, 0);
  EXPECT_FALSE(b->collapsed);
  EXPECT_EQ(b->created_at, b->updated_at);
  EXPECT_TRUE(b->supertag_ids.empty());
  // A block without values has no map at all, while one without tags has an empty list; the page
  // reads keep the same distinction.
  EXPECT_FALSE(b->field_values.has_value());
  // Comparing the whole record shows that what creation returns is exactly what a later read
  // gives.
  EXPECT_EQ(*b, get(b->id));
}

TEST_F(BlocksTest, CreateRefusesBadInputAndWritesNothing) {
  std::string parent_elsewhere = block(other_, std::nullopt, "q", 1.0);
  // Taken after the parent on the other page exists, so the count covers the setup and any
  // difference comes from a refused create.
  const int64_t before = blocks_count();
  struct Case {
    const char* name;
    std::string page_id;
    std::optional<std::string> parent;
    std::string content;
    std::optional<std::string> meta;
    const char* error;
  };
  // The strings with a NUL are built with an explicit length, since a plain literal would stop at
  // the NUL and "a\0b" would arrive as "a". The byte 0xFF can't occur anywhere in UTF-8.
  const Case cases[] = {
      {"unknown page", "no-page", std::nullopt, "x", std::nullopt, "FOREIGN KEY constraint failed"},
      {"unknown parent", page_, std::string("no-block"), "x", std::nullopt, "FOREIGN KEY constraint failed"},
      {"parent on another page", page_, parent_elsewhere, "x", std::nullopt, "Parent block is on another page"},
      {"invalid UTF-8", page_, std::nullopt, "bad \xFF", std::nullopt, "Block content is not valid UTF-8"},
      {"NUL in content", page_, std::nullopt, std::string("a\0b", 3), std::nullopt,
       "Block content contains a NUL character"},
      {"NUL in meta", page_, std::nullopt, "x", std::string("{\0}", 3), "Block meta contains a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = blocks::create_block(db(), c.page_id, c.parent, c.content, 1.0, c.meta);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.error);
    EXPECT_EQ(blocks_count(), before);
    // A refused create must not leave a transaction open, or the following cases would run inside
    // it.
    EXPECT_TRUE(db().autocommit());
  }
}

TEST_F(BlocksTest, ReadsLoadSupertagsAndFieldValues) {
  supertag("st1");
  supertag("st2");
  field("f1", "st1");
  std::string a = block(page_, std::nullopt, "a", 1.0);
  std::string b = block(page_, std::nullopt, "b", 2.0);
  tag_block(a, "st1");
  tag_block(a, "st2");
  value(a, "f1", "one");

  Block got_a = get(a);
  std::vector<std::string> tags = got_a.supertag_ids;
  // Sorted before comparing, so this check doesn't depend on the order in which a single-block
  // read lists tags.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, std::vector<std::string>({"st1", "st2"}));
  ASSERT_TRUE(got_a.field_values.has_value());
  EXPECT_EQ(*got_a.field_values, (std::map<std::string, std::string>{{"f1", "one"}}));
  EXPECT_FALSE(get(b).field_values.has_value());

  auto page_blocks = blocks::get_page_blocks(db(), page_);
  ASSERT_OK(page_blocks);
  ASSERT_EQ(page_blocks->size(), 2u);
  // The page read must agree with the single-block read; a comes first because its position is 1.0
  // against 2.0 for b.
  EXPECT_EQ((*page_blocks)[0].field_values, got_a.field_values);
  EXPECT_TRUE((*page_blocks)[1].supertag_ids.empty());

  auto missing = blocks::get_block(db(), "missing");
  // An unknown id is an error here, unlike in the batch read, which drops it.
  EXPECT_EQ(missing.status().message(), "Query returned no rows");
}

// A page read's tags and values (read by page from local indexes) are what
// joining the page's blocks to their tag and value rows finds, a block's
// tags in tag id order, before and after blocks move, retime, get replaced
// and lose or gain tags and values.
TEST_F(BlocksTest, PageReadsTagsAndValuesAsJoiningTheirRowsWould) {
  // Tags are created as t3, t1, t2 and attached below as t2, t3, t1, so neither order can pass for
  // the tag id order the page read must give.
  for (const char* t : {"t3", "t1", "t2"}) supertag(t);
  for (const char* f : {"f2", "f1"}) field(f, "t1");
  const std::vector<std::string> pages = {page_, other_};
  // A fixed seed makes mt19937 give the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(61);
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) {
    ids.push_back(block(pages[rng() % 2], std::nullopt, "x" + std::to_string(i), i));
    for (const char* t : {"t2", "t3", "t1"}) {
      // Each tag is attached with a chance of about one in three, and values likewise, which mixes
      // blocks that have none, some or all of them.
      if (rng() % 3 == 0) tag_block(ids.back(), t);
    }
    for (const char* f : {"f1", "f2"}) {
      if (rng() % 3 == 0) value(ids.back(), f, std::to_string(rng() % 100));
    }
  }
  // Works out the expected tags and values from the tables at the moment of the call, so the same
  // check serves before and after the changes.
  auto expect_as_joined = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const std::string& p : pages) {
      std::map<std::string, std::vector<std::string>> want_tags;
      std::map<std::string, std::map<std::string, std::string>> want_values;
      db::Stmt t = db().prepare_uncached(
          "SELECT bs.block_id, bs.supertag_id FROM blocks b JOIN block_supertags bs ON bs.block_id = b.id "
          "WHERE b.page_id = ?1 ORDER BY b.rowid, bs.supertag_id");
      t.bind(1, p);
      while (*t.step()) want_tags[t.text(0)].push_back(t.text(1));
      db::Stmt v = db().prepare_uncached(
          "SELECT fv.block_id, fv.field_def_id, fv.value FROM blocks b JOIN field_values fv ON fv.block_id = b.id "
          "WHERE b.page_id = ?1");
      v.bind(1, p);
      while (*v.step()) want_values[v.text(0)][v.text(1)] = v.text(2);
      auto got = blocks::get_page_blocks(db(), p);
      ASSERT_OK(got);
      // The loop below looks only at blocks that were returned, so the size is needed to notice
      // one that is missing.
      ASSERT_EQ(static_cast<int64_t>(got->size()),
                count("SELECT COUNT(*) FROM blocks WHERE page_id = '" + p + "'"));
      for (const Block& b : *got) {
        SCOPED_TRACE(b.id);
        // For an untagged block, operator[] adds an empty list, which is just what the read should
        // hold.
        EXPECT_EQ(b.supertag_ids, want_tags[b.id]);
        // Looked up with count first, because operator[] would add an empty map, whereas a block
        // without values must read as no map at all.
        if (want_values.count(b.id)) {
          EXPECT_EQ(b.field_values, want_values[b.id]);
        } else {
          EXPECT_FALSE(b.field_values.has_value());
        }
      }
    }
  };
  expect_as_joined("as written");
  std::string later;
  // Sixty rounds over six kinds of change give ten of each, on blocks picked at random; the same
  // block may be hit more than once and by different kinds.
  for (int k = 0; k < 60; ++k) {
    const std::string id = "'" + ids[rng() % ids.size()] + "'";
    switch (k % 6) {
      // The target page is also random, so some of these updates keep the block where it is.
      case 0: later += "UPDATE blocks SET page_id = '" + pages[rng() % 2] + "' WHERE id = " + id + ";"; break;
      case 1: later += "UPDATE blocks SET updated_at = 'later' WHERE id = " + id + ";"; break;
      case 2: later += "DELETE FROM block_supertags WHERE block_id = " + id + ";"; break;
      case 3:
        later += "INSERT OR IGNORE INTO block_supertags (block_id, supertag_id) VALUES (" + id + ", 't2');" +
                 "DELETE FROM field_values WHERE block_id = " + id + " AND field_def_id = 'f1';";
        break;
      case 4:
        // A block without an f2 value gains 'v', and one that already has it changes to 'w', so
        // both the insert and the update path are covered.
        later += "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES (" + id + " || 'f9', " + id +
                 ", 'f2', 'v') ON CONFLICT(block_id, field_def_id) DO UPDATE SET value = 'w';";
        break;
      default:
        later += "PRAGMA foreign_keys = OFF; INSERT OR REPLACE INTO blocks (id, page_id, left_pos, content, "
                 "created_at, updated_at) VALUES (" +
                 id + ", '" + pages[rng() % 2] + "', 500, 'r', 't', 't'); PRAGMA foreign_keys = ON;";
    }
  }
  sql(later);
  expect_as_joined("after blocks moved, retimed and were replaced, and tags and values changed");
}

TEST_F(BlocksTest, RowMappingAcceptsAndRefusesStoredValues) {
  std::string id = block(page_, std::nullopt, "x", 1.0);
  struct Case {
    const char* name;
    const char* set;    // SET clause applied to the block
    const char* error;  // "" when the read succeeds
  };
  // 4294967296 is 2 to the power of 32; cut down to 32 bits it would become 0 and pass for an
  // ordinary heading, so the read must report it instead.
  const Case cases[] = {
      {"collapsed 2 reads as true", "collapsed = 2, left_pos = 3", ""},
      {"NULL heading", "heading = NULL", "Invalid column type Null at index: 6, name: heading"},
      {"NULL meta", "meta = NULL", "Invalid column type Null at index: 7, name: meta"},
      {"heading beyond 32 bits", "heading = 4294967296", "Integer 4294967296 out of range at index 6"},
      {"text in collapsed", "collapsed = 'yes'", "Invalid column type Text at index: 5, name: collapsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round first restores the columns, or a NULL from one case would make the next one fail.
    // When a column is set twice, SQLite uses the rightmost assignment, so the case's own clause
    // has to come last.
    sql(std::string("UPDATE blocks SET collapsed = 0, heading = 0, meta = '{}', left_pos = 1.0, ") + c.set +
        " WHERE id = '" + id + "'");
    auto got = blocks::get_block(db(), id);
    if (*c.error == '\0') {
      ASSERT_OK(got);
      // Only the case with collapsed = 2 and left_pos = 3 expects success, so its values are
      // checked directly.
      EXPECT_TRUE(got->collapsed);
      EXPECT_DOUBLE_EQ(got->left_pos, 3.0);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
    }
  }
}

TEST_F(BlocksTest, ChildSupertagsGroupChildrenInPositionOrder) {
  supertag("a");
  supertag("b");
  std::string parent = block(page_, std::nullopt, "p", 1.0);
  // Created before "early" but placed after it, so that the expected order can come only from the
  // positions.
  std::string late = block(page_, parent, "late", 2.0);
  std::string early = block(page_, parent, "early", 1.0);
  std::string grandchild = block(page_, early, "g", 1.0);
  block(page_, parent, "untagged", 3.0);
  tag_block(late, "a");
  tag_block(early, "a");
  tag_block(early, "b");
  // The grandchild carries tag b to show that only direct children count: group b below holds
  // "early" alone.
  tag_block(grandchild, "b");
  auto got = blocks::get_child_supertags(db(), parent);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].supertag_id, "a");
  EXPECT_EQ((*got)[0].block_ids, std::vector<std::string>({early, late}));
  EXPECT_EQ((*got)[1].block_ids, std::vector<std::string>({early}));
  auto none = blocks::get_child_supertags(db(), late);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  // Numbering starts at the counter's value and moves it on: from 4, three ids take ?4, ?5 and ?6,
  // leaving 7 as the next free number for a caller that adds more parameters.
  int32_t counter = 4;
  EXPECT_EQ(blocks::number_sql_placeholders({"x", "y", "z"}, counter), std::vector<std::string>({"?4", "?5", "?6"}));
  EXPECT_EQ(counter, 7);
}

TEST_F(BlocksTest, BatchReadsKeepTheRequestedOrder) {
  std::string a = block(page_, std::nullopt, "a", 1.0);
  std::string b = block(page_, std::nullopt, "b", 2.0);
  std::string q = block(other_, std::nullopt, "q", 1.0);
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> want;
  };
  // A repeated id is returned once, at its first place, and an unknown one is dropped without an
  // error: b, a, b, "nope" gives b, a.
  const Case cases[] = {
      {"none", {}, {}},
      {"reverse order, a repeat and an unknown id", {b, a, b, "nope"}, {b, a}},
      {"across pages", {q, a}, {q, a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = blocks::get_blocks_by_ids(db(), c.ids);
    ASSERT_OK(got);
    EXPECT_EQ(ids_of(*got), c.want);
  }
  std::vector<std::string> many(40000, a);  // beyond any SQL parameter limit
  many.push_back(b);
  auto got = blocks::get_blocks_by_ids(db(), many);
  ASSERT_OK(got);
  // The 40000 repeats shrink to one record and b, the very last id, is still found, so neither the
  // length nor the repeats may cut the list short.
  EXPECT_EQ(ids_of(*got), std::vector<std::string>({a, b}));

  auto for_pages = blocks::get_blocks_for_pages(db(), {other_, page_});
  ASSERT_OK(for_pages);
  ASSERT_EQ(for_pages->size(), 3u);
  // The order is by page id and then by position, whatever order the pages were asked for in.
  EXPECT_TRUE(std::is_sorted(for_pages->begin(), for_pages->end(), [](const Block& x, const Block& y) {
    return x.page_id != y.page_id ? x.page_id < y.page_id : x.left_pos < y.left_pos;
  }));
}

TEST_F(BlocksTest, UpdateWritesEachGivenPart) {
  std::string id = block(page_, std::nullopt, "old [[Linked]]", 1.0);
  // One annotation covers characters 0 to 3 and the other has no range, to show that a content
  // change marks only the ranged one as outdated.
  sql("INSERT INTO annotations (id, kind, block_id, range_start, range_end, created_at, updated_at) VALUES "
      "('ranged', 'comment', '" +
      id + "', 0, 3, 't', 't'), ('whole', 'comment', '" + id + "', NULL, NULL, 't', 't')");
  ::testing::internal::CaptureStderr();
  ASSERT_OK(blocks::update_block(db(), id, std::string("new text"), 2, true, std::string("{\"a\":1}")));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The line written to stderr is part of what is checked, so rewording or removing it breaks this
  // test.
  EXPECT_NE(err.find("#[DEBUG] update_block meta affected 1 rows for id " + id), std::string::npos) << err;

  Block b = get(id);
  EXPECT_EQ(b.content, "new text");
  EXPECT_EQ(b.heading, 2);
  EXPECT_TRUE(b.collapsed);
  EXPECT_EQ(b.meta, "{\"a\":1}");
  EXPECT_EQ(count("SELECT outdated FROM annotations WHERE id = 'ranged'"), 1);
  EXPECT_EQ(count("SELECT outdated FROM annotations WHERE id = 'whole'"), 0);
  // The new text has no [[...]] reference, so no link row may remain from the old one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM links WHERE source_block_id = '" + id + "'"), 0);

  // Unknown ids: content and meta fail, heading and collapsed change nothing.
  EXPECT_EQ(blocks::update_block(db(), "nope", std::string("x"), std::nullopt, std::nullopt, std::nullopt).message(),
            "Query returned no rows");
  EXPECT_EQ(blocks::update_block(db(), "nope", std::nullopt, std::nullopt, std::nullopt, std::string("{}")).message(),
            "Query returned no rows");
  // Succeeds because an update that matches no row isn't an error for these two parts.
  EXPECT_OK(blocks::update_block(db(), "nope", std::nullopt, 3, false, std::nullopt));
  // A bad part refuses the whole call before anything is written.
  EXPECT_EQ(blocks::update_block(db(), id, std::string("\xC0"), 5, std::nullopt, std::nullopt).message(),
            "Block content is not valid UTF-8");
  // The refused call also asked for heading 5; still finding 2 shows that the content was checked
  // before the heading was written.
  EXPECT_EQ(get(id).heading, 2);
}

TEST_F(BlocksTest, ContentUpdateDoesNotCreatePages) {
  std::string id = block(page_, std::nullopt, "plain", 1.0);
  ASSERT_OK(blocks::update_block_content(db(), id, "now [[Nowhere]]"));
  // The reference is stored as text, but no page with that title comes into being.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE title = 'Nowhere'"), 0);
  EXPECT_EQ(get(id).content, "now [[Nowhere]]");
}

TEST_F(BlocksTest, ToggleCollapseLeavesUpdatedAt) {
  std::string id = block(page_, std::nullopt, "x", 1.0);
  const std::string stamp = get(id).updated_at;
  ASSERT_OK(blocks::toggle_collapse(db(), id));
  EXPECT_TRUE(get(id).collapsed);
  // Any non-zero value counts as collapsed, so toggling 2 must give false. Plain arithmetic such
  // as 1 - 2 would leave -1, which is still non-zero.
  sql("UPDATE blocks SET collapsed = 2 WHERE id = '" + id + "'");
  ASSERT_OK(blocks::toggle_collapse(db(), id));
  EXPECT_FALSE(get(id).collapsed);
  EXPECT_EQ(get(id).updated_at, stamp);
  EXPECT_OK(blocks::toggle_collapse(db(), "nope"));
}

TEST_F(BlocksTest, MoveRefusesTreeBreakingParents) {
  std::string a = block(page_, std::nullopt, "a", 1.0);
  std::string a1 = block(page_, a, "a1", 1.0);
  std::string a11 = block(page_, a1, "a11", 1.0);
  std::string b = block(page_, std::nullopt, "b", 2.0);
  std::string q = block(other_, std::nullopt, "q", 1.0);
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> parent;
    const char* error;  // "" for success
  };
  // The cases share one tree and run in order. The refused moves come first and must leave it as
  // it was; then a goes under b, and the last case takes it from there back to the top level.
  const Case cases[] = {
      {"under itself", a, a, "Cannot move a block under itself or one of its descendants"},
      {"under its grandchild", a, a11, "Cannot move a block under itself or one of its descendants"},
      {"under a block of another page", a, q, "Parent block is on another page"},
      {"under a missing block", a, std::string("nope"), "FOREIGN KEY constraint failed"},
      {"unknown block changes nothing", "nope", b, ""},
      {"a subtree under a sibling", a, b, ""},
      {"back to the top level", a, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Block before = get(a);
    Status st = blocks::move_block(db(), c.id, c.parent, 7.0);
    EXPECT_EQ(st.message(), c.error);
    // For a refused move, or one aimed at another id, the complete record of a must be unchanged,
    // its update time included.
    if (*c.error != '\0' || c.id != a) {
      EXPECT_EQ(get(a), before);
    } else {
      EXPECT_EQ(get(a).parent_id, c.parent);
      EXPECT_DOUBLE_EQ(get(a).left_pos, 7.0);
      EXPECT_EQ(get(a11).parent_id, std::optional<std::string>(a1));  // descendants travel along
    }
  }
}

TEST_F(BlocksTest, MoveToPageCarriesTheSubtree) {
  std::string a = block(page_, std::nullopt, "a", 1.0);
  // a1 is created first but sits at position 2.0, after a2 at 1.0, so creation order and document
  // order differ.
  std::string a1 = block(page_, a, "a1", 2.0);
  std::string a2 = block(page_, a, "a2", 1.0);
  std::string a21 = block(page_, a2, "a21", 1.0);
  std::string q = block(other_, std::nullopt, "q", 1.0);

  std::vector<Block> states;
  // The parent is checked against the destination: q lives on other_, while the move asks for
  // page_.
  EXPECT_EQ(blocks::move_block_to_page(db(), a, q, page_, 1.0, states).message(), "Parent block is on another page");
  EXPECT_EQ(blocks::move_block_to_page(db(), a, a21, page_, 1.0, states).message(),
            "Cannot move a block under itself or one of its descendants");
  EXPECT_EQ(blocks::move_block_to_page(db(), "nope", std::nullopt, page_, 1.0, states).message(),
            "Query returned no rows");
  // None of the three refused moves may add to the list of states.
  EXPECT_TRUE(states.empty());

  ASSERT_OK(blocks::move_block_to_page(db(), a, q, other_, 5.0, states));
  // Depth first with siblings by position: a, then a2 at 1.0 with its child a21, then a1 at 2.0.
  EXPECT_EQ(ids_of(states), std::vector<std::string>({a, a2, a21, a1}));  // document order
  // The states describe the blocks before the move, so a still shows its old page here although
  // the database already has it on other_.
  EXPECT_EQ(states.front().page_id, page_);
  for (const std::string& id : {a, a1, a2, a21}) EXPECT_EQ(get(id).page_id, other_) << id;
  EXPECT_EQ(get(a).parent_id, std::optional<std::string>(q));
  EXPECT_EQ(get(a21).parent_id, std::optional<std::string>(a2));
  // Descendants change page but keep their own parents and positions; the new position 5.0 was
  // meant for a alone.
  EXPECT_DOUBLE_EQ(get(a1).left_pos, 2.0);

  // Emptied so that the size below counts only the second move.
  states.clear();
  ASSERT_OK(blocks::move_block_to_page(db(), a2, std::nullopt, other_, 9.0, states));
  EXPECT_EQ(states.size(), 1u);  // same page: only the block's own row
}

TEST_F(BlocksTest, DeleteRemovesTheSubtreeAndItsRows) {
  supertag("st");
  field("f", "st");
  std::string a = block(page_, std::nullopt, "a", 1.0);
  std::string a1 = block(page_, a, "a1 [[Q]]", 1.0);
  tag_block(a1, "st");
  value(a1, "f", "v");
  std::string keep = block(page_, std::nullopt, "keep ((" + a1 + "))", 2.0);
  // One link leads from a1 to page Q and one from "keep" to a1, so the deletion has to remove
  // links leaving the subtree as well as links into it.
  ASSERT_EQ(count("SELECT COUNT(*) FROM links"), 2);
  ASSERT_OK(blocks::delete_block(db(), a));
  // The tag, the value and one link hang on the child a1, so the zero counts below show that the
  // clean-up reaches descendants and not just the block named.
  EXPECT_EQ(blocks_count(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM links"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM block_supertags"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM field_values"), 0);
  // Deleting a block that is already gone succeeds.
  EXPECT_OK(blocks::delete_block(db(), a));
  // Only the link row goes: the reference in the remaining block's text is left as written.
  EXPECT_EQ(get(keep).content, "keep ((" + a1 + "))");
}

TEST_F(BlocksTest, RestoreReinsertsAllOrNothing) {
  supertag("st");
  field("f", "st");
  std::string a = block(page_, std::nullopt, "a", 1.0);
  std::string a1 = block(page_, a, "a1", 1.0);
  // The subtree lists the parent before its child, which is the order that restoring needs.
  auto subtree = blocks::get_block_subtree(db(), a);
  ASSERT_OK(subtree);
  ASSERT_OK(blocks::delete_block(db(), a));

  // Parent after child fails the whole list.
  std::vector<Block> reversed = {(*subtree)[1], (*subtree)[0]};
  EXPECT_EQ(blocks::restore_blocks(db(), reversed).message(), "FOREIGN KEY constraint failed");
  // Reversed, a1 names a parent that isn't there yet; nothing of the list may stay behind,
  // including a, which would be valid by itself.
  EXPECT_EQ(blocks_count(), 0);

  std::vector<Block> records = *subtree;
  // The block had no tags or values when it was read, so finding them afterwards shows that they
  // come from the record.
  records[1].supertag_ids = {"st"};
  records[1].field_values = std::map<std::string, std::string>{{"f", "v"}};
  ASSERT_OK(blocks::restore_blocks(db(), records));
  // The creation time is taken from the record instead of being set to the time of the restore.
  EXPECT_EQ(get(a).created_at, (*subtree)[0].created_at);
  EXPECT_EQ(get(a1).parent_id, std::optional<std::string>(a));
  EXPECT_EQ(get(a1).supertag_ids, std::vector<std::string>({"st"}));

  // An existing block keeps its row but takes the record's values.
  records[1].content = "changed";
  records[1].field_values = std::map<std::string, std::string>{{"f", "w"}};
  // The child can be sent alone because its parent a is already stored. Its new content is
  // ignored, but the value of f goes from "v" to "w".
  ASSERT_OK(blocks::restore_blocks(db(), {records[1]}));
  EXPECT_EQ(get(a1).content, "a1");
  EXPECT_EQ(get(a1).field_values->at("f"), "w");

  // A record under a parent on another page is refused.
  Block stray = records[1];
  // The copy keeps a1's parent, which is on page_, while claiming other_ as its own page; the new
  // id makes it an insert rather than an existing block.
  stray.id = "stray";
  stray.page_id = other_;
  EXPECT_EQ(blocks::restore_blocks(db(), {stray}).message(), "Parent block is on another page");
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE id = 'stray'"), 0);
}

}  // namespace
}  // namespace tavrin::notes_test

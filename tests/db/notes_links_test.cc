// Link indexing of block text and the backlink reads.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "db/links/links.h"
#include "notes_fixture.h"

namespace tavrin::notes_test {
namespace {

// Checks that markup in block text becomes rows in the links table and that those rows can be read
// from the target's side. SetUp lays out a source block on Notes, a target block on Alpha and a
// hidden page titled Secret. Indexing tests pass text to reindex_block_links and read the rows
// with rows_of; backlink tests ask get_backlinks and get_block_backlinks. Blocks made through the
// fixture's block builder have their links indexed on creation, while blocks inserted by SQL need
// an explicit reindex call or link rows of their own.
class LinksTest : public NotesTest {
 protected:
  void SetUp() override {
    notes_ = page("Notes");
    alpha_ = page("Alpha");
    target_ = block(alpha_, std::nullopt, "target", 1.0);
    // Written as SQL because the tests need this fixed id and is_system = 1, neither of which the
    // page builder takes.
    sql("INSERT INTO pages (id, title, created_at, updated_at, is_system) VALUES ('chainpage:x', 'Secret', 't', 't', "
        "1)");
    source_ = block(notes_, std::nullopt, "", 1.0);
  }
  // The block's link rows as "type:title" (pages) or "block_ref:content".
  std::vector<std::string> rows_of(const std::string& block_id) {
    std::vector<std::string> out;
    // A link with a target block is shown by that block's content, any other by its page title.
    // The left joins keep rows that have only one of the two.
    db::Stmt s = db().prepare_uncached(
        "SELECT l.link_type, CASE WHEN l.target_block_id IS NULL THEN p.title ELSE b.content END "
        "FROM links l LEFT JOIN pages p ON p.id = l.target_page_id LEFT JOIN blocks b ON b.id = l.target_block_id "
        "WHERE l.source_block_id = ?1");
    s.bind(1, block_id);
    while (*s.step()) out.push_back(s.text(0) + ":" + s.text(1));
    // The query sets no order, so the rows are sorted, and expected lists must be written in that
    // order: "block_ref:target" before "wiki:Alpha".
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string notes_, alpha_, target_, source_;
};

TEST_F(LinksTest, IndexesTheMarkupOfTheText) {
  struct Case {
    const char* name;
    std::string text;
    bool create;
    std::vector<std::string> rows;
    std::vector<std::string> created;
  };
  const std::string t = target_;
  // Wiki links are kept one row per occurrence, while references to the same block fold into one.
  // Titles are trimmed before lookup, so "[[ New ]]" and "@[New]" lead to the same page. A mention
  // counts only at the start or after white space, which is why "mail@[Alpha]" gives nothing.
  const std::vector<Case> cases = {
      {"two wiki links give two rows", "[[Alpha]] and [[Alpha]]", false, {"wiki:Alpha", "wiki:Alpha"}, {}},
      {"two references to one block fold", "((" + t + ")) ((block:" + t + "))", false, {"block_ref:target"}, {}},
      {"lenticular and full-width forms",
       "【【Alpha】】 （（" + t + "））",
       false,
       {"block_ref:target", "wiki:Alpha"},
       {}},
      {"blank and asset targets are no links", "[[  ]] [[asset:a.png]] [[tavrin://asset/b]]", true, {}, {}},
      {"unknown title without creation", "[[Ghost]] @[Ghost]", false, {}, {}},
      {"created once, found by a later mention", "[[ New ]] then @[New]", true, {"mention:New", "wiki:New"}, {"New"}},
      {"a hidden page's title counts as unknown", "[[Secret]]", true, {"wiki:Secret"}, {"Secret"}},
      {"mention at the start", "@[Alpha] hi", false, {"mention:Alpha"}, {}},
      {"mention after a line break", "hi\n@[Alpha]", false, {"mention:Alpha"}, {}},
      {"mention after an ideographic space", "hi\xE3\x80\x80@[Alpha]", false, {"mention:Alpha"}, {}},
      {"no mention right after a letter", "mail@[Alpha]", false, {}, {}},
      {"upper-case ids and unknown blocks are skipped", "((ABC123)) ((abc123))", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases reuse one source block, so each relies on the call dropping the rows of the case
    // before it.
    auto created = links::reindex_block_links(db(), source_, c.text, c.create);
    ASSERT_OK(created);
    EXPECT_EQ(rows_of(source_), c.rows);
    std::vector<std::string> titles;
    for (const auto& p : *created) titles.push_back(p.title);
    EXPECT_EQ(titles, c.created);
    // Pages made by a case are removed so that their titles are unknown again for the next one.
    // The is_system = 0 condition spares the hidden Secret page from SetUp.
    sql("DELETE FROM pages WHERE title IN ('New', 'Ghost') OR (title = 'Secret' AND is_system = 0)");
  }
}

TEST_F(LinksTest, ReindexReplacesEarlierRows) {
  ASSERT_OK(links::reindex_block_links(db(), source_, "[[Alpha]]", false));
  // The tag row is put in by hand to show that a reindex clears the block's rows in block_tags as
  // well as its links.
  sql("INSERT INTO tags (id, name) VALUES ('t1', 'old')");
  sql("INSERT INTO block_tags (block_id, tag_id) VALUES ('" + source_ + "', 't1')");
  ASSERT_OK(links::reindex_block_links(db(), source_, "no links now", false));
  EXPECT_TRUE(rows_of(source_).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM block_tags"), 0);
}

TEST_F(LinksTest, ResolvingForAMissingBlockKeepsNothing) {
  // The text asks for a new page, but the link row can't be stored because its source block
  // doesn't exist. The page must go away along with the failed link.
  auto got = links::resolve_block_links(db(), "no-such-block", "[[Brand New]]", true);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE title = 'Brand New'"), 0);
  // Autocommit being on again shows that the failed call left no transaction open, which would
  // otherwise catch later statements.
  EXPECT_TRUE(db().autocommit());
  // Without links there is nothing to refuse.
  EXPECT_OK(links::resolve_block_links(db(), "no-such-block", "plain", true));
}

TEST_F(LinksTest, BacklinksOfPagesAndBlocks) {
  // Two links from one block to Alpha must still come back as a single backlink.
  std::string both = block(notes_, std::nullopt, "[[Alpha]] and @[Alpha]", 2.0);
  std::string ref = block(notes_, std::nullopt, "see ((" + target_ + "))", 3.0);
  std::string own = block(alpha_, std::nullopt, "self [[Alpha]]", 2.0);
  sql("INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) "
      "VALUES ('hidden-src', 'chainpage:x', 1.0, '[[Alpha]]', 't', 't')");
  // The block above was inserted by SQL, so its links are indexed here. It sits on a hidden page
  // and must not appear in the answers below.
  ASSERT_OK(links::reindex_block_links(db(), "hidden-src", "[[Alpha]] ((" + target_ + "))", false));
  // Distinct update times, newest last created.
  sql("UPDATE blocks SET updated_at = '2024-01-0' || (CASE id WHEN '" + both + "' THEN 1 WHEN '" + ref +
      "' THEN 2 WHEN '" + own + "' THEN 3 ELSE 4 END)");

  struct Case {
    const char* name;
    bool include_blocks;
    uint32_t limit;
    std::vector<std::string> want;
  };
  // A page's link to itself counts, as own shows. ref links only to a block on Alpha, so it
  // appears once blocks are included. The limit applies after sorting: two of own, ref and both
  // leave out both, the oldest.
  const Case cases[] = {
      {"links to the page itself", false, 50, {own, both}},
      {"with links to its blocks", true, 50, {own, ref, both}},
      {"limited", true, 2, {own, ref}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = links::get_backlinks(db(), alpha_, c.include_blocks, c.limit);
    ASSERT_OK(got);
    std::vector<std::string> ids;
    for (const auto& b : *got) ids.push_back(b.source_block_id);
    EXPECT_EQ(ids, c.want);
  }
  auto got = links::get_backlinks(db(), alpha_, false, 50);
  ASSERT_OK(got);
  // Index 1 is the block held in both, the older of the two direct links to Alpha.
  EXPECT_EQ((*got)[1].source_page_title, "Notes");
  EXPECT_EQ((*got)[1].source_content, "[[Alpha]] and @[Alpha]");

  auto to_block = links::get_block_backlinks(db(), target_);
  ASSERT_OK(to_block);
  ASSERT_EQ(to_block->size(), 1u);
  EXPECT_EQ((*to_block)[0].source_block_id, ref);
  EXPECT_EQ((*to_block)[0].link_type, "block_ref");
}

// A page's backlinks read from their index in answer order against the
// statement that reads every link and sorts (the answer before the index):
// random links of every kind to pages and blocks, from hidden pages too,
// with many equal times, before and after blocks are deleted, retimed and
// their links written again, for every page and several limits.
TEST_F(LinksTest, PageBacklinksAnswerAsReadingEveryLinkWould) {
  // GROUP BY folds several links from one block into one row, and MAX picks the alphabetically
  // last type, so a block with a mention and a wiki link reports wiki. The lists are compared in
  // order, so get_backlinks also has to match how this statement places blocks with equal times.
  constexpr std::string_view kEveryLink =
      "WITH hits(source_block_id, link_type) AS (SELECT source_block_id, link_type FROM links WHERE "
      "target_page_id = ?1 AND target_block_id IS NULL) SELECT b.id, b.page_id, p.title, b.content, "
      "MAX(h.link_type) FROM hits h JOIN blocks b ON b.id = h.source_block_id JOIN pages p ON p.id = b.page_id "
      "WHERE p.is_system = 0 GROUP BY b.id ORDER BY b.updated_at DESC LIMIT ?2";
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(61);
  const std::vector<std::string> pages = {notes_, alpha_, "chainpage:x"};
  const char* kTypes[] = {"wiki", "mention", "block_ref"};
  std::string seed;
  for (int i = 0; i < 300; ++i) {
    const std::string id = "s" + std::to_string(i);
    // Only four different times are drawn for 300 blocks, about 75 blocks each, so most places in
    // the order are decided among equals.
    seed += "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES ('" + id + "','" +
            pages[rng() % 3] + "'," + std::to_string(i) + ",'" + id + "','t','2024-01-0" + std::to_string(rng() % 4) +
            "');";
    for (int k = 0; k < 3; ++k) {
      // Each of the three slots is skipped about half the time, so a block ends up with none to
      // three links.
      if (rng() % 2) continue;
      // About a quarter of the links name the target block. With include_blocks false these must
      // not count, just as the reference statement demands a NULL target_block_id.
      const std::string to_block = rng() % 4 == 0 ? "'" + target_ + "'" : "NULL";
      seed +=
          "INSERT OR IGNORE INTO links (id, source_block_id, target_page_id, target_block_id, link_type) VALUES ('" +
          id + "-" + std::to_string(k) + "','" + id + "','" + pages[rng() % 3] + "'," + to_block + ",'" +
          kTypes[rng() % 3] + "');";
    }
  }
  sql(seed);
  auto expect_same = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const std::string& target : pages) {
      // A limit of 7 cuts inside a group of equal times, and 1000 is above the 300 blocks, so that
      // round compares the complete answer.
      for (uint32_t limit : {50u, 7u, 1000u}) {
        SCOPED_TRACE(target + " limit " + std::to_string(limit));
        auto got = links::get_backlinks(db(), target, false, limit);
        ASSERT_OK(got);
        db::Stmt want_stmt = db().prepare_uncached(kEveryLink);
        want_stmt.bind(1, target).bind(2, limit);
        std::vector<std::string> want, have;
        while (*want_stmt.step()) {
          want.push_back(want_stmt.text(0) + "|" + want_stmt.text(1) + "|" + want_stmt.text(2) + "|" +
                         want_stmt.text(3) + "|" + want_stmt.text(4));
        }
        for (const links::Backlink& b : *got) {
          have.push_back(b.source_block_id + "|" + b.source_page_id + "|" + b.source_page_title + "|" +
                         b.source_content + "|" + b.link_type);
        }
        EXPECT_EQ(have, want);
        // Guards the test data: with more than 50 sources for Alpha, the limit of 50 really cuts
        // something off.
        if (limit == 1000u && target == alpha_) EXPECT_GT(want.size(), 50u);
      }
    }
  };
  expect_same("seeded");
  std::string later;
  for (int k = 0; k < 40; ++k) {
    const std::string id = "'s" + std::to_string(rng() % 300) + "'";
    // Forty rounds give ten of each change. The new time is later than the seeded ones, so a
    // retimed block moves to the front, and a block moved to the hidden page has to drop out.
    switch (k % 4) {
      case 0: later += "DELETE FROM blocks WHERE id = " + id + ";"; break;
      case 1: later += "UPDATE blocks SET updated_at = '2024-01-09' WHERE id = " + id + ";"; break;
      case 2: later += "UPDATE blocks SET page_id = 'chainpage:x' WHERE id = " + id + ";"; break;
      default:
        // An id may be drawn again after its block was deleted. Inserting through a SELECT on
        // blocks then adds no row, where plain VALUES would name a missing source block.
        later += "DELETE FROM links WHERE source_block_id = " + id +
                 "; INSERT OR IGNORE INTO links (id, source_block_id, target_page_id, target_block_id, link_type) "
                 "SELECT id || '-again', id, '" +
                 alpha_ + "', NULL, 'mention' FROM blocks WHERE id = " + id + ";";
    }
  }
  sql(later);
  expect_same("after blocks were deleted, retimed, moved and relinked");
}

TEST_F(LinksTest, BlockBacklinksStopAtFifty) {
  // Five more than the expected cap. get_block_backlinks takes no limit argument, so the 50 comes
  // from the function itself.
  for (int i = 0; i < 55; ++i) block(notes_, std::nullopt, "((" + target_ + "))", i);
  auto got = links::get_block_backlinks(db(), target_);
  ASSERT_OK(got);
  EXPECT_EQ(got->size(), 50u);
}

}  // namespace
}  // namespace tavrin::notes_test

// Pages: the exact-title lookup and its precedence, the page lists,
// journal pages, the page tree and renaming with its link texts.
#include <gtest/gtest.h>

#include "db/links/links.h"
#include "db/pages/pages.h"
#include "notes_fixture.h"

namespace tavrin::notes_test {
namespace {

using pages::PageSummary;

// Checks how pages are found, listed, searched, nested and renamed. Tests that depend on special
// ids, update times or the hidden flag insert rows through page_with_id; the others create pages
// through the store and work with the ids it returns. Most list checks compare ids in order, so
// sorting is tested together with filtering. The rename test also covers block text, since links
// written by title have to follow the page's new name.
class PagesTest : public NotesTest {
 protected:
  void page_with_id(const std::string& id, const std::string& title, const std::string& updated_at, int is_system = 0) {
    // rfind with position 0 is a prefix test; it keeps is_journal in step with the id, so callers
    // pass only the id.
    const bool journal = id.rfind("journal:", 0) == 0;
    sql("INSERT INTO pages (id, title, created_at, updated_at, is_system, is_journal) VALUES ('" + id + "', '" + title +
        "', 't', '" + updated_at + "', " + std::to_string(is_system) + ", " + (journal ? "1" : "0") + ")");
  }
  std::vector<std::string> listed() {
    auto got = pages::list_pages(db());
    // A failed read is recorded and yields an empty list, which then also fails the caller's
    // comparison.
    EXPECT_TRUE(got.ok());
    std::vector<std::string> ids;
    if (got.ok()) {
      for (const auto& p : *got) ids.push_back(p.id);
    }
    return ids;
  }
};

TEST_F(PagesTest, TitleLookupFollowsPageKindPrecedence) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> pages;  // (id, updated_at), all titled Plan
    const char* want;                                        // id, or "" for none
  };
  // Where kinds differ in rank, the expected page has the older time, so picking the newest would
  // give the wrong answer. Time decides only within a rank: a reserve page of 2024-01 loses to a
  // source page of 2024-05, as does the older of two user pages.
  const Case cases[] = {
      {"no page has the title", {}, ""},
      {"dashboard before a user page", {{"u1", "2024-09"}, {"dashpage:d", "2024-01"}}, "dashpage:d"},
      {"supertag page before its template", {{"sttpl:s", "2024-09"}, {"stpage:s", "2024-01"}}, "stpage:s"},
      {"template before field template", {{"stfieldtpl:f", "2024-09"}, {"sttpl:s", "2024-01"}}, "sttpl:s"},
      {"reserve and source tie, newer wins", {{"streserve:s", "2024-01"}, {"source:x", "2024-05"}}, "source:x"},
      {"field template before reserve", {{"streserve:s", "2024-09"}, {"stfieldtpl:f", "2024-01"}}, "stfieldtpl:f"},
      {"chain page before the inbox", {{"time-calendar-inbox", "2024-09"}, {"chainpage:c", "2024-01"}}, "chainpage:c"},
      {"inbox before journals and user pages",
       {{"journal:2024-01-01", "2024-09"}, {"time-calendar-inbox", "2024-01"}},
       "time-calendar-inbox"},
      {"two user pages: the newer", {{"u1", "2024-01"}, {"u2", "2024-05"}}, "u2"},
      {"prefix letters match in any case", {{"u1", "2024-09"}, {"DASHPAGE:d", "2024-01"}}, "DASHPAGE:d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case titles its pages Plan, so leftovers from the case before would compete in the
    // lookup.
    sql("DELETE FROM pages");
    for (const auto& [id, updated] : c.pages) page_with_id(id, "Plan", updated);
    auto got = pages::find_page_by_title_including_special(db(), "Plan");
    ASSERT_OK(got);
    // No match is a successful result holding an empty optional, not an error; it is mapped to ""
    // for the comparison.
    EXPECT_EQ(got->has_value() ? (*got)->id : std::string(), std::string(c.want));
  }
}

TEST_F(PagesTest, TitleLookupIsExact) {
  page_with_id("u1", "Plan", "2024-01", /*is_system=*/1);
  // Three near misses: other letter case, a trailing space and a mere prefix.
  for (const char* asked : {"plan", "Plan ", "Pla"}) {
    SCOPED_TRACE(asked);
    auto got = pages::find_page_by_title_including_special(db(), asked);
    ASSERT_OK(got);
    EXPECT_FALSE(got->has_value());
  }
  auto hidden = pages::find_page_by_title_including_special(db(), "Plan");
  ASSERT_OK(hidden);
  ASSERT_TRUE(hidden->has_value());  // hidden pages count here
}

TEST_F(PagesTest, ListsLeaveOutReservedAndHiddenPages) {
  page_with_id("user", "U", "2024-03");
  page_with_id("journal:2024-01-01", "J", "2024-03");
  // These pages have the same time as the user page and a later one than the source page, so they
  // would show up near the front if the filter let them through.
  for (const char* id : {"stpage:a", "sttpl:a", "stfieldtpl:a", "streserve:a", "dashpage:a"}) {
    page_with_id(id, "R", "2024-03");
  }
  page_with_id("chainpage:c", "C", "2024-03", /*is_system=*/1);
  page_with_id("source:s", "S", "2024-02");
  EXPECT_EQ(listed(), std::vector<std::string>({"user", "source:s"}));

  auto exportable = pages::list_exportable_pages(db());
  ASSERT_OK(exportable);
  std::vector<std::string> ids;
  for (const auto& p : *exportable) ids.push_back(p.id);
  // The export list adds the journal page but still leaves out the reserved and hidden ones. The
  // journal comes last although its time is later than that of source:s, so time alone doesn't set
  // this order.
  EXPECT_EQ(ids, std::vector<std::string>({"user", "source:s", "journal:2024-01-01"}));
}

TEST_F(PagesTest, NullSortOrderListsFirstAndReadsAsNone) {
  page_with_id("a", "A", "2024-03");
  page_with_id("b", "B", "2024-01");
  // Page a is the newer one, so only the NULL sort order can put b ahead of it; SQLite sorts NULL
  // before numbers in ascending order.
  sql("UPDATE pages SET sort_order = NULL WHERE id = 'b'");
  EXPECT_EQ(listed(), std::vector<std::string>({"b", "a"}));
  auto b = pages::get_page_by_id(db(), "b");
  ASSERT_OK(b);
  EXPECT_FALSE(b->sort_order.has_value());
}

TEST_F(PagesTest, JournalPageIsCreatedOnce) {
  auto first = pages::ensure_journal(db(), "2024-03-05");
  ASSERT_OK(first);
  EXPECT_EQ(first->id, "journal:2024-03-05");
  EXPECT_EQ(first->title, "2024-03-05");
  EXPECT_EQ(first->icon, "\xF0\x9F\x93\x85");
  EXPECT_TRUE(first->is_journal);
  EXPECT_EQ(first->sort_order, std::optional<double>(0.0));
  auto second = pages::ensure_journal(db(), "2024-03-05");
  ASSERT_OK(second);
  // Comparing whole records shows that the second call returns the existing page with its times
  // unchanged.
  EXPECT_EQ(*second, *first);

  // Dates list only journal pages with blocks.
  ASSERT_OK(pages::ensure_journal(db(), "2024-03-06"));
  auto dates = pages::get_journal_dates(db());
  ASSERT_OK(dates);
  // Two journal pages exist by now, but neither has a block, so no date is listed.
  EXPECT_TRUE(dates->empty());
  block("journal:2024-03-06", std::nullopt, "note", 1.0);
  dates = pages::get_journal_dates(db());
  ASSERT_OK(dates);
  EXPECT_EQ(*dates, std::vector<std::string>({"2024-03-06"}));

  struct Range {
    const char* from;
    const char* to;
    std::vector<std::string> want;
  };
  // Both ends of the range are included, as the single-day case shows. Pages without blocks count
  // here, unlike in the date list: 2024-03-05 has none and is still returned. A start after the
  // end gives an empty list, not an error.
  const Range ranges[] = {
      {"2024-03-01", "2024-03-31", {"journal:2024-03-05", "journal:2024-03-06"}},
      {"2024-03-06", "2024-03-06", {"journal:2024-03-06"}},
      {"2024-03-10", "2024-03-01", {}},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(std::string(r.from) + ".." + r.to);
    auto ids = pages::get_journal_page_ids_in_range(db(), r.from, r.to);
    ASSERT_OK(ids);
    EXPECT_EQ(*ids, r.want);
  }
}

TEST_F(PagesTest, SearchPagesMatchesTheQueryLiterally) {
  // The titles hold the characters that are special in a LIKE pattern. Taken as a pattern, "a_c"
  // would match "abc" too, and "%" would match everything.
  page_with_id("abc", "abc", "2024-01");
  page_with_id("a_c", "x a_c", "2024-02");
  page_with_id("pct", "100% sure", "2024-03");
  page_with_id("slash", "a\\c", "2024-04");
  page_with_id("hidden", "abc hidden", "2024-05", /*is_system=*/1);
  page_with_id("upper", "ABCD", "2024-06");
  struct Case {
    const char* query;
    std::vector<std::string> want;  // newest first
  };
  const Case cases[] = {
      {"abc", {"upper", "abc"}},  // ASCII case ignored, hidden pages left out
      {"a_c", {"a_c"}},
      {"%", {"pct"}},
      {"a\\c", {"slash"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = pages::search_pages(db(), c.query);
    ASSERT_OK(got);
    std::vector<std::string> ids;
    for (const auto& p : *got) ids.push_back(p.id);
    EXPECT_EQ(ids, c.want);
  }
  auto all = pages::search_pages(db(), "");
  ASSERT_OK(all);
  // An empty query matches every visible page: six were inserted and one of them is hidden.
  EXPECT_EQ(all->size(), 5u);
}

TEST_F(PagesTest, PageTreeRefusesCycles) {
  std::string a = page("A");
  std::string b = page("B");
  std::string c = page("C");
  // Builds the chain a, b, c with a at the top, so moving a under c would close a loop through two
  // levels.
  ASSERT_OK(pages::move_page(db(), b, a));
  ASSERT_OK(pages::update_page_position(db(), c, b, 3.0));
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> parent;
    const char* error;
  };
  // The first two are refused with the store's own message, the last by the database's foreign
  // key. A caller sees the same text from move_page and update_page_position.
  const Case cases[] = {
      {"under itself", a, a, "Cannot move a page under itself or one of its descendants"},
      {"under its grandchild", a, c, "Cannot move a page under itself or one of its descendants"},
      {"under a missing page", a, std::string("nope"), "FOREIGN KEY constraint failed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Status st = pages::move_page(db(), k.id, k.parent);
    EXPECT_EQ(st.message(), k.error);
    Status st2 = pages::update_page_position(db(), k.id, k.parent, 9.0);
    EXPECT_EQ(st2.message(), k.error);
    auto page_a = pages::get_page_by_id(db(), a);
    ASSERT_OK(page_a);
    EXPECT_FALSE(page_a->parent_id.has_value());
    // The refused call asked for position 9.0; finding 0.0 shows that the position isn't saved
    // when the parent is refused.
    EXPECT_EQ(page_a->sort_order, std::optional<double>(0.0));
  }
  ASSERT_OK(pages::move_page(db(), c, std::nullopt));
  auto page_c = pages::get_page_by_id(db(), c);
  ASSERT_OK(page_c);
  EXPECT_FALSE(page_c->parent_id.has_value());
  EXPECT_EQ(page_c->sort_order, std::optional<double>(3.0));  // move_page keeps it

  ASSERT_OK(pages::delete_page(db(), a));
  auto page_b = pages::get_page_by_id(db(), b);
  ASSERT_OK(page_b);
  EXPECT_FALSE(page_b->parent_id.has_value());  // children stay, at the top
  // Deleting an unknown id succeeds, so callers needn't check first that the page exists.
  EXPECT_OK(pages::delete_page(db(), "never-existed"));
}

TEST_F(PagesTest, RenameRewritesTheFormsThatNameThePage) {
  std::string alpha = page("Alpha");
  page("Alpha Two");
  std::string notes = page("Notes");
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  // Only exact forms of the title are rewritten. "[[ Alpha ]]" links to the page because lookup
  // trims, but its text doesn't contain "[[Alpha]]" and stays as written. In "x@[Alpha]" the
  // letter before the @ means it is no mention, so it is left alone even though the wiki link
  // beside it changes.
  const Case cases[] = {
      {"both wiki forms", "see [[Alpha]] and 【【Alpha】】", "see [[Beta]] and 【【Beta】】"},
      {"mention", "ask @[Alpha] today", "ask @[Beta] today"},
      {"wiki and mention in one block", "[[Alpha]] with @[Alpha]", "[[Beta]] with @[Beta]"},
      {"wiki only leaves a non-mention @ form", "[[Alpha]] x@[Alpha]", "[[Beta]] x@[Alpha]"},
      {"spaced brackets stay linked but keep their text", "[[ Alpha ]]", "[[ Alpha ]]"},
      {"another page's longer title", "[[Alpha Two]] and [[Alpha]]", "[[Alpha Two]] and [[Beta]]"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(block(notes, std::nullopt, c.before, 1.0));
  // A block with no link to Alpha is the control: the rename must not touch its update time.
  std::string unlinked = block(notes, std::nullopt, "[[Notes]] only", 2.0);
  const std::string unlinked_updated = get(unlinked).updated_at;

  ASSERT_OK(pages::rename_page(db(), alpha, "Beta"));
  auto renamed = pages::get_page_by_id(db(), alpha);
  ASSERT_OK(renamed);
  EXPECT_EQ(renamed->title, "Beta");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    blocks::Block b = get(ids[i]);
    EXPECT_EQ(b.content, cases[i].after);
    // Blocks whose text changed carry the same time as the renamed page. The spaced-brackets case
    // has unchanged text, so its time isn't checked.
    if (b.content != cases[i].before) EXPECT_EQ(b.updated_at, renamed->updated_at);
  }
  EXPECT_EQ(get(unlinked).updated_at, unlinked_updated);
  // The links still point at the page; no page "Beta" was made.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE title = 'Beta'"), 1);

  const std::string stamp = renamed->updated_at;
  // Renaming to the current title succeeds without a write, so the update time must stay the same.
  ASSERT_OK(pages::rename_page(db(), alpha, "Beta"));
  auto again = pages::get_page_by_id(db(), alpha);
  ASSERT_OK(again);
  EXPECT_EQ(again->updated_at, stamp);
  EXPECT_EQ(pages::rename_page(db(), "missing", "X").message(), "Query returned no rows");
}

TEST_F(PagesTest, RefusesTitlesThatAreNotText) {
  struct Case {
    const char* name;
    std::string title;
    const char* error;
  };
  // The byte C3 opens a two-byte sequence, but 28 can't continue it, so the text is malformed. The
  // second title passes its length of 3 because the constructor would otherwise stop at the NUL
  // and store just "a".
  const Case cases[] = {
      {"invalid UTF-8", std::string("bad \xC3\x28"), "Page title is not valid UTF-8"},
      {"NUL", std::string("a\0b", 3), "Page title contains a NUL character"},
  };
  std::string p = page("Keep");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pages::create_page(db(), c.title).status().message(), c.error);
    EXPECT_EQ(pages::rename_page(db(), p, c.title).message(), c.error);
  }
  // Neither refused call may leave a trace: there is still one page, and it keeps its title.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), 1);
  EXPECT_EQ(text("SELECT title FROM pages"), "Keep");
}

}  // namespace
}  // namespace tavrin::notes_test

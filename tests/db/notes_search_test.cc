// Full-text search: query cleaning, long and short words, hidden pages,
// snippets and the hit limit.
#include <algorithm>

#include <gtest/gtest.h>

#include "db/search/search.h"
#include "notes_fixture.h"

namespace tavrin::notes_test {
namespace {

TEST(SearchTermsTest, CleansTheQuery) {
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"punctuation and symbols go", "hello, world! (draft) #2", {"hello", "world", "draft", "2"}},
      {"only punctuation leaves nothing", "???", {}},
      {"white space runs split, Unicode spaces too",
       "  a\t\tb\xE3\x80\x80"
       "c ",
       {"a", "b", "c"}},
      {"full-width punctuation joins its neighbours", "中文。测试，ok", {"中文测试ok"}},
      {"accents, full-width digits and case survive", "Café ２ ÉTÉ", {"Café", "２", "ÉTÉ"}},
      {"operators are plain words", "AND OR NOT", {"AND", "OR", "NOT"}},
      {"quotes and stars cannot reach the match", "\"x*\" y", {"x", "y"}},
      {"invalid bytes are dropped",
       "ab\xFF"
       "cd",
       {"abcd"}},
      {"emoji go", "fix \xF0\x9F\x90\x9B bug", {"fix", "bug"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search::search_terms(c.query), c.want);
  }
}

class SearchTest : public NotesTest {
 protected:
  void SetUp() override {
    page_ = page("Inbox");
    sql("INSERT INTO pages (id, title, created_at, updated_at, is_system) VALUES ('chainpage:h', 'H', 't', 't', 1)");
  }
  std::vector<std::string> found(const std::string& query, uint32_t limit = 50) {
    auto got = search::search_all(db(), query, limit);
    EXPECT_TRUE(got.ok()) << got.status().message();
    std::vector<std::string> out;
    if (got.ok()) {
      for (const auto& h : *got) out.push_back(h.content);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string page_;
};

TEST_F(SearchTest, MatchesLongAndShortWords) {
  block(page_, std::nullopt, "Hello world draft", 1.0);
  block(page_, std::nullopt, "another world", 2.0);
  block(page_, std::nullopt, "draft #2 notes", 3.0);
  block(page_, std::nullopt, "go to 東京 now", 4.0);
  sql("INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) "
      "VALUES ('h1', 'chainpage:h', 1.0, 'hidden world', 't', 't')");
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one word, hidden pages left out", "world", {"Hello world draft", "another world"}},
      {"all words, any order", "world hello", {"Hello world draft"}},
      {"substrings and case", "ORL", {"Hello world draft", "another world"}},
      {"a long and a short word", "draft #2", {"draft #2 notes"}},
      {"short words only", "go 東京", {"go to 東京 now"}},
      {"a short word inside another", "no", {"another world", "draft #2 notes", "go to 東京 now"}},
      {"punctuation only", "!!!", {}},
      {"no block has it", "zebra", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(c.query), c.want);
  }
}

TEST_F(SearchTest, HitsCarryPageAndSnippet) {
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += "\xC3\xA9";  // é, two bytes each
  block(page_, std::nullopt, long_text + " marker", 1.0);
  block(page_, std::nullopt, "short marker", 2.0);
  auto got = search::search_all(db(), "marker", 50);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  for (const auto& hit : *got) {
    EXPECT_EQ(hit.page_id, page_);
    EXPECT_EQ(hit.page_title, "Inbox");
    if (hit.content == "short marker") {
      EXPECT_EQ(hit.snippet, "short marker");
    } else {
      EXPECT_EQ(hit.snippet, long_text.substr(0, 400));  // 200 characters
    }
  }
}

TEST_F(SearchTest, StopsAtTheLimit) {
  sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59) "
      "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) "
      "SELECT 'b' || i, '" +
      page_ + "', i, 'common word ' || i, 't', 't' FROM n");
  EXPECT_EQ(found("common", 50).size(), 50u);
  EXPECT_EQ(found("wo", 50).size(), 50u);
  EXPECT_EQ(found("common", 5).size(), 5u);
}

// Only the first few words go to the index at once; the others are looked
// up block by block, with the same matching rules.
TEST_F(SearchTest, ManyWordsMatchAsFewDo) {
  const std::string words = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo";
  block(page_, std::nullopt, words + " lima ÉTÉ", 1.0);
  block(page_, std::nullopt, words + " mike", 2.0);
  block(page_, std::nullopt, "hotel india", 3.0);
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"every word in one block", words, {words + " lima ÉTÉ", words + " mike"}},
      {"the last word tells them apart", words + " lima", {words + " lima ÉTÉ"}},
      {"case folds past the first words too", words + " été", {words + " lima ÉTÉ"}},
      {"a short word past them", words + " mi", {words + " mike"}},
      {"repeats add nothing", words + " alpha hotel alpha lima", {words + " lima ÉTÉ"}},
      {"one word no block has", words + " zulu", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(c.query), c.want);
  }
}

// A search runs under the time budget: however many rows or words it has
// to check, it stops once the budget is spent.
TEST_F(SearchTest, ARunPastTheBudgetTimesOut) {
  sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
      "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) "
      "SELECT 'b' || i, '" +
      page_ + "', i, 'common word ' || i, 't', 't' FROM n");
  EXPECT_EQ(testing::status_text(search::search_all(db(), "common zz", 50, 0)), "Search timed out after 0ms");
  EXPECT_TRUE(found("common zz").empty());  // within the budget it runs to the end
  EXPECT_EQ(found("common 1999"), std::vector<std::string>({"common word 1999"}));
}

TEST_F(SearchTest, ContentChangesReachTheIndex) {
  std::string id = block(page_, std::nullopt, "before text", 1.0);
  ASSERT_OK(blocks::update_block_content(db(), id, "after text"));
  EXPECT_TRUE(found("before").empty());
  EXPECT_EQ(found("after"), std::vector<std::string>({"after text"}));
  ASSERT_OK(blocks::delete_block(db(), id));
  EXPECT_TRUE(found("after").empty());
}

}  // namespace
}  // namespace tavrin::notes_test

// Full-text search: query cleaning, long and short words, hidden pages,
// snippets and the hit limit.
#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "common/strings.h"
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

// The rule a search keeps, written out: a visible block is a hit when it
// holds every word of the query, a word of three or more characters as a
// substring once both are case-folded as the index folds them, a shorter
// one as LIKE folds (ASCII letters only); hits come in the order of the
// blocks' rows, at most `limit` of them.
class SearchRule {
 public:
  static std::string like_fold(std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  }
  // Only the capitals the random texts below use.
  static std::string index_fold(std::string s) {
    s = like_fold(std::move(s));
    for (auto [upper, lower] : {std::pair{"É", "é"}, std::pair{"Ü", "ü"}}) {
      for (size_t at = s.find(upper); at != std::string::npos; at = s.find(upper, at)) s.replace(at, 2, lower);
    }
    return s;
  }
  static size_t chars(std::string_view s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  }
  static bool holds(const std::string& content, const std::string& word) {
    if (chars(word) >= 3) return index_fold(content).find(index_fold(word)) != std::string::npos;
    return like_fold(content).find(like_fold(word)) != std::string::npos;
  }
};

// Random texts over a small alphabet (so that words recur across blocks),
// with accented capitals, a letter without a capital, Chinese, quotes,
// stars and punctuation; random queries of one to three words and of ten
// (past the words the match expression takes), cut from the texts with
// their case changed or made up, of one, two, three and more characters,
// dressed in the quotes and stars that cleaning removes.
TEST_F(SearchTest, AgreesWithTheRuleOnRandomTextsAndWords) {
  // Some characters twice, so that they come up more often.
  const std::vector<std::string> alphabet = split("a|b|c|d|a|b|A|B|1|2| | | |é|É|ü|Ü|ß|中|文|.|'|\"|*|-", '|');
  std::mt19937 rng(61);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto random_text = [&](size_t max_chars) {
    std::string t;
    for (size_t i = 0, n = pick(max_chars + 1); i < n; ++i) t += alphabet[pick(alphabet.size())];
    return t;
  };
  // Whole characters [from, from + n) of `s`.
  auto cut = [](const std::string& s, size_t from, size_t n) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < s.size(); ++i) {
      if ((s[i] & 0xC0) != 0x80) starts.push_back(i);
    }
    starts.push_back(s.size());
    from = std::min(from, starts.size() - 1);
    const size_t to = std::min(from + n, starts.size() - 1);
    return s.substr(starts[from], starts[to] - starts[from]);
  };
  auto change_case = [&](std::string w) {
    for (char& c : w) {
      if (pick(2) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return pick(2) == 0 ? SearchRule::index_fold(w) : w;
  };

  const std::vector<std::string> pages = {page_, page("Second"), page("Third")};
  std::vector<std::string> texts;
  for (int i = 0; i < 240; ++i) {
    texts.push_back(random_text(40));
    if (i % 12 == 11) {
      sql("INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES ('hidden" +
          std::to_string(i) + "', 'chainpage:h', 1.0, '" + replace_all(texts.back(), "'", "''") + "', 't', 't')");
    } else {
      block(pages[pick(pages.size())], std::nullopt, texts.back(), static_cast<double>(i));
    }
  }
  struct Row {
    std::string id;
    std::string content;
  };
  std::vector<Row> visible;  // in row order
  {
    db::Stmt rows = db().prepare_uncached(
        "SELECT b.id, b.content FROM blocks b JOIN pages p ON p.id = b.page_id WHERE p.is_system = 0 ORDER BY b.rowid");
    ASSERT_OK(rows.for_each_row([&] {
      visible.push_back({rows.text(0), rows.text(1)});
      return Status();
    }));
  }

  auto random_word = [&]() -> std::string {
    const size_t length = 1 + pick(6);  // 1, 2, 3 and more characters
    if (pick(4) == 0) return random_text(length);
    const std::string& source = texts[pick(texts.size())];
    return change_case(cut(source, pick(SearchRule::chars(source) + 1), length));
  };
  std::set<size_t> lengths_hit;
  int queries_with_hits = 0;
  for (int q = 0; q < 400; ++q) {
    std::string query;
    const size_t words = q % 10 == 9 ? 10 : 1 + pick(3);
    for (size_t w = 0; w < words; ++w) {
      std::string word = random_word();
      if (pick(3) == 0) word = "\"" + word + "\"*";
      query += word + (pick(2) == 0 ? " " : ", ");
    }
    std::vector<std::string> terms = search::search_terms(query);
    for (const uint32_t limit : {50u, 5u}) {
      std::vector<std::string> want;
      for (const Row& r : visible) {
        if (want.size() == limit) break;
        if (!terms.empty() && std::all_of(terms.begin(), terms.end(),
                                          [&](const std::string& t) { return SearchRule::holds(r.content, t); })) {
          want.push_back(r.id);
        }
      }
      auto got = search::search_all(db(), query, limit);
      ASSERT_OK(got);
      std::vector<std::string> ids;
      for (const auto& h : *got) ids.push_back(h.block_id);
      ASSERT_EQ(ids, want) << "query: " << query << ", limit " << limit;
      if (limit == 50 && !want.empty()) {
        ++queries_with_hits;
        for (const std::string& t : terms) lengths_hit.insert(std::min<size_t>(SearchRule::chars(t), 4));
      }
    }
  }
  // The cases that matter were met, not avoided.
  EXPECT_GE(queries_with_hits, 100);
  EXPECT_EQ(lengths_hit, (std::set<size_t>{1, 2, 3, 4}));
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

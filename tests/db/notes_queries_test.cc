// The number of statements a read or write runs does not grow with the
// number of blocks it touches (no query per block).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/blocks/blocks.h"
#include "db/search/search.h"
#include "notes_fixture.h"

namespace tavrin::notes_test {
namespace {

class QueryCountTest : public NotesTest {
 protected:
  void SetUp() override {
    sqlite3_trace_v2(
        db().raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void* sql) -> int {
          // Trigger programs report themselves as "-- TRIGGER ..."; they run
          // per changed row by design and are not statements of ours. The
          // plan lookup of a slow page read depends on timing, not size.
          std::string_view text(static_cast<const char*>(sql));
          if (text.rfind("--", 0) != 0 && text.rfind("EXPLAIN", 0) != 0) ++*static_cast<int*>(ctx);
          return 0;
        },
        &statements_);
  }
  void TearDown() override { sqlite3_trace_v2(db().raw(), 0, nullptr, nullptr); }

  // A page whose `n` blocks form a root with children and grandchildren,
  // every block tagged and with a value. Returns the root's id.
  std::string outline(const std::string& page_id, int n) {
    std::string root = block(page_id, std::nullopt, "root word", 1.0);
    std::vector<std::string> parents{root};
    for (int i = 1; i < n; ++i) {
      std::string id = block(page_id, parents[static_cast<size_t>(i) % parents.size()], "child word", i);
      if (i < 4) parents.push_back(id);
    }
    sql("INSERT INTO block_supertags (block_id, supertag_id) SELECT id, 'st' FROM blocks WHERE page_id = '" + page_id +
        "'");
    sql("INSERT INTO field_values (id, block_id, field_def_id, value) SELECT id || 'f', id, 'f', 'v' FROM blocks "
        "WHERE page_id = '" +
        page_id + "'");
    return root;
  }
  // Statements run by `op`.
  template <typename F>
  int run(F&& op) {
    statements_ = 0;
    op();
    return statements_;
  }
  int statements_ = 0;
};

TEST_F(QueryCountTest, ReadsAndMovesRunAFixedNumberOfStatements) {
  supertag("st");
  field("f", "st");
  const std::string small_page = page("small");
  const std::string large_page = page("large");
  const std::string small_root = outline(small_page, 3);
  const std::string large_root = outline(large_page, 60);
  struct Case {
    const char* name;
    std::function<void(const std::string& page, const std::string& root)> op;
  };
  const Case cases[] = {
      {"page read", [&](const std::string& p, const std::string&) { ASSERT_OK(blocks::get_page_blocks(db(), p)); }},
      {"subtree read",
       [&](const std::string&, const std::string& r) { ASSERT_OK(blocks::get_block_subtree(db(), r)); }},
      {"levels read",
       [&](const std::string&, const std::string& r) { ASSERT_OK(blocks::get_block_subtree_levels(db(), r, 9)); }},
      {"move to the same page",
       [&](const std::string& p, const std::string& r) {
         std::vector<blocks::Block> states;
         ASSERT_OK(blocks::move_block_to_page(db(), r, std::nullopt, p, 5.0, states));
       }},
      {"search", [&](const std::string&, const std::string&) { ASSERT_OK(search::search_all(db(), "word", 50)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int small = run([&] { c.op(small_page, small_root); });
    const int large = run([&] { c.op(large_page, large_root); });
    EXPECT_GT(small, 0);
    EXPECT_EQ(small, large);
  }
  // Moving a subtree to another page rewrites its pages in one statement.
  const std::string target = page("target");
  std::vector<blocks::Block> states;
  const int small =
      run([&] { ASSERT_OK(blocks::move_block_to_page(db(), small_root, std::nullopt, target, 1.0, states)); });
  const int large =
      run([&] { ASSERT_OK(blocks::move_block_to_page(db(), large_root, std::nullopt, target, 2.0, states)); });
  EXPECT_EQ(small, large);
  EXPECT_EQ(states.size(), 63u);
}

}  // namespace
}  // namespace tavrin::notes_test

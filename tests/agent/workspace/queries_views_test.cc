// The query and saved-view tools run on a real database: parse errors,
// limits, columns, and saved views stored from text or from a tree.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/workspace/workspace_tools_fixture.h"

namespace tavrin::agent_test {
namespace {

// Fills one page with five blocks that read alpha item and one that reads beta, so a query on
// alpha has five matches and one on beta has a single match. The tests then check in turn how
// query text is parsed, how limits and offsets cut the result, how columns are answered, and how
// saved views are stored and replaced. Each test gets its own freshly filled page.
class QueryViewToolsTest : public WorkspaceToolsTest {
 protected:
  void SetUp() override {
    ids_["page"] = page("Notes");
    // Five matches are needed so that a result cut at limits_.max_items can be told from an uncut
    // one. The expected sizes in the limit test are derived from this number.
    for (int i = 1; i <= 5; ++i) ids_["b" + std::to_string(i)] = block(ids_["page"], std::nullopt, "alpha item", i);
    block(ids_["page"], std::nullopt, "beta", 9);
  }
  std::vector<WorkspaceTool> family_ = agent::query_view_tools();
};

TEST_F(QueryViewToolsTest, QueryTools) {
  // The position in a parse error is an offset counted from 0. The text with the missing operand
  // is 24 characters long, so 24 is its end, and the brackets show the last ten characters before
  // that point. Two opening parentheses start a block reference, which is why that text fails at 0
  // with a message about a missing close. The canonical form reduces runs of spaces to one.
  run_cases(
      family_,
      {
          {"validate without text", "validate_query", R"({"dsl":""})", "Missing required parameter: dsl", "", false},
          {"validate a missing operand", "validate_query", R"({"dsl":"content contains \"a\" and"})",
           "Parse error at 24: Expected a condition, got Eof [ns \"a\" and]", "", false},
          {"validate gives the canonical text", "validate_query", R"({"dsl":"content   contains   \"alpha\""})", "",
           R"({"valid":true,"dsl":"content contains \"alpha\""})", false},
          {"run without text", "run_query", R"({"columns":[]})", "Missing required parameter: dsl", "", false},
          {"run a text that does not parse", "run_query", R"({"dsl":"(("})",
           "Parse error at 0: Unterminated block ref: expected )) [((]", "", false},
      });
}

TEST_F(QueryViewToolsTest, RunQueryBoundsAnExplicitLimitByTheReadLimit) {
  struct Case {
    const char* name;
    const char* args;
    size_t ids;
  };
  // The read limit bounds only a limit that the caller gives: 100000 falls to max_items, 2 stays,
  // and without a limit all five matches come back. A fractional limit or a negative offset is
  // ignored and not rounded or refused. An offset of 4 skips four of the five matches and leaves
  // 1.
  const Case cases[] = {
      {"no limit: the query's own default", R"({"dsl":"content contains \"alpha\""})", 5},
      {"a limit above the read limit", R"({"dsl":"content contains \"alpha\"","limit":100000})", limits_.max_items},
      {"a limit below it", R"({"dsl":"content contains \"alpha\"","limit":2})", 2},
      {"a fractional limit is none", R"({"dsl":"content contains \"alpha\"","limit":1.5})", 5},
      {"an offset", R"({"dsl":"content contains \"alpha\"","offset":4})", 1},
      {"a negative offset is none", R"({"dsl":"content contains \"alpha\"","offset":-1})", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(family_, "run_query", json::parse(c.args));
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ((*r)["blockIds"].size(), c.ids);
    // No columns were asked for, so rows is null and not an empty list.
    EXPECT_TRUE((*r)["rows"].is_null());
  }
}

TEST_F(QueryViewToolsTest, RunQueryAnswersTheAskedColumns) {
  auto r = call(family_, "run_query", json::parse(R"({"dsl":"content equals \"beta\"","columns":["status",7,"due"]})"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ((*r)["rows"].size(), 1u);
  // Columns come back as pairs in the order asked. The number 7 is no column name and is dropped
  // without an error, and a column for which the block has no value keeps its place with null.
  EXPECT_EQ((*r)["rows"][0]["columns"], json::parse(R"([["status",null],["due",null]])"));
  EXPECT_EQ((*r)["total"], 1);
}

TEST_F(QueryViewToolsTest, SavedViewTools) {
  // The query is checked before name and layout, and a queryAst wins over dsl, so the broken text
  // beside it is never reported. Here pinned is a number: true is stored as 0, and 1 as 1. An
  // update replaces the whole view, so v2, created with a scope id, a pin and a config, loses all
  // three when the update leaves them out. The listing by page scope has to run before that
  // update, which moves v2 to the global scope.
  run_cases(
      family_,
      {
          {"no query", "create_saved_view", R"({"name":"v","scope":"global","layout":"list"})",
           "Saved view requires dsl or queryAst", "", false},
          {"the query is checked before the name", "create_saved_view", R"({"dsl":"((","scope":"global"})",
           "Parse error at 0: Unterminated block ref: expected )) [((]", "", false},
          {"no layout", "create_saved_view", R"({"dsl":"content contains \"a\"","name":"v","scope":"global"})",
           "Missing required parameter: layout", "", false},
          {"a tree wins over bad text; pinned true is 0", "create_saved_view",
           R"({"id":"view'; DROP TABLE saved_views; --","queryAst":{"op":"all"},"dsl":"((","name":"v","scope":"global","layout":"table","pinned":true})",
           "", R"({"id":"view'; DROP TABLE saved_views; --","query_ast":{"op":"all"},"config":{},"pinned":0})", true},
          {"from text, pinned and scoped", "create_saved_view",
           R"({"id":"v2","dsl":"content contains \"a\"","name":"Mine","scope":"page","scopeId":"{page}","layout":"board","pinned":1,"config":{"c":1}})",
           "", R"({"id":"v2","scope":"page","scope_id":"{page}","pinned":1,"config":{"c":1}})", true},
          {"list by scope", "list_saved_views", R"({"scope":"page"})", "", R"([{"id":"v2"}])", false},
          {"update without id", "update_saved_view",
           R"({"queryAst":{"op":"all"},"name":"x","scope":"global","layout":"list"})", "SavedView not found: ", "",
           false},
          {"update of an unknown id", "update_saved_view",
           R"({"id":"nope","queryAst":{"op":"all"},"name":"x","scope":"global","layout":"list"})",
           "SavedView not found: nope", "", false},
          {"a full replacement", "update_saved_view",
           R"({"id":"v2","queryAst":{"op":"all"},"name":"Renamed","scope":"global","layout":"list"})", "",
           R"({"id":"v2","name":"Renamed","scope_id":null,"pinned":0,"config":{}})", true},
      });
  // A doubled quote in SQL stands for one quote, so the second id is the one that holds DROP
  // TABLE. Finding both rows shows that it was stored as plain text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_views WHERE id IN ('v2', 'view''; DROP TABLE saved_views; --')"), 2);
}

}  // namespace
}  // namespace tavrin::agent_test

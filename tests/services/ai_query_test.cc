// Plain-language queries: the rule table as cases (texts, rationales,
// confidence, layout), the fallback, and the requests whose generated
// query does not parse.
#include "services/ai_query/ai_query.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "query/query.h"
#include "support/test_db.h"

namespace tavrin::ai_query {
namespace {

// Each rule that fires adds a clause and a reason; clauses join with `and`, reasons with a
// full-width semicolon. Confidence grows with the clauses: one gives 0.8, two give 0.85 and the
// case with four gives 0.9. When none fires, the whole request becomes a text search at 0.2.
TEST(NlToQueryTest, RuleTable) {
  struct Case {
    const char* input;
    const char* dsl;
    const char* rationale;
    double confidence;
    const char* layout;
  };
  // Letter case matters by rule: tags are sought in the lower-cased request, the recent-days words
  // in the request as given. So `Recent tasks` yields `#Task` alone, while `recent tasks` adds
  // `updated_at > last_n_days(7)`. Seven is the default when no number of days is given; `最近3天`
  // gives 3.
  const Case cases[] = {
      // tags (rules 1-4), on the lower-cased request
      {"今天的任务", "#Task and due = today", "匹配到标签 #Task；日期条件：今天", 0.85, "list"},
      {"MEETING notes", "#Meeting", "匹配到标签 #Meeting", 0.8, "list"},
      {"缺陷", "#Bug", "匹配到标签 #Bug", 0.8, "list"},
      {"all projects", "#Project", "匹配到标签 #Project", 0.8, "list"},
      {"task meeting bug project", "#Task and #Meeting and #Bug and #Project",
       "匹配到标签 #Task；匹配到标签 #Meeting；匹配到标签 #Bug；匹配到标签 #Project", 0.9, "list"},
      // dates (rules 5-8)
      {"this week", "due = this_week", "日期条件：本周", 0.8, "list"},
      {"昨天", "due = yesterday", "日期条件：昨天", 0.8, "list"},
      {"今天 明天", "due = today and due = tomorrow", "日期条件：今天；日期条件：明天", 0.85, "list"},
      // recent days (rules 9, 10), on the request as given
      {"最近 30 天的 bug 看板", "#Bug and updated_at > last_n_days(30)", "匹配到标签 #Bug；最近 30 天更新", 0.85,
       "board"},
      {"最近3天", "updated_at > last_n_days(3)", "最近 3 天更新", 0.8, "list"},
      {"最近的项目", "#Project and updated_at > last_n_days(7)", "匹配到标签 #Project；最近 7 天更新", 0.85, "list"},
      {"Recent tasks", "#Task", "匹配到标签 #Task", 0.8, "list"},
      {"recent tasks", "#Task and updated_at > last_n_days(7)", "匹配到标签 #Task；最近 7 天更新", 0.85, "list"},
      // priority and status (rules 11-17)
      {"紧急", "priority in [P0, P1]", "筛选高优先级 (P0, P1)", 0.8, "list"},
      {"中优先级", "priority in [P2, P3]", "筛选中优先级 (P2, P3)", 0.8, "list"},
      {"Low Priority", "priority in [P4]", "筛选低优先级 (P4)", 0.8, "list"},
      {"blocked", "status = 阻塞", "状态：阻塞", 0.8, "list"},
      {"in progress", "status = 进行中", "状态：进行中", 0.8, "list"},
      {"completed", "status = 已完成", "状态：已完成", 0.8, "list"},
      {"todo", "status = 待开始", "状态：待开始", 0.8, "list"},
      // mentions (rules 18, 19)
      {"提到任务的会议", "#Meeting and content contains \"任务\"", "匹配到标签 #Meeting；内容包含「任务」", 0.85,
       "list"},
      {"提到发布 关于预算", "content contains \"发布\"", "内容包含「发布」", 0.8, "list"},
      {"关于预算", "content contains \"预算\"", "内容包含「预算」", 0.8, "list"},
      {"关于", "content contains \"关于\"", "未匹配到明确规则，全文搜索「关于」", 0.2, "list"},
      // owner (rule 20)
      {"@alice 的任务", "#Task and owner = alice", "匹配到标签 #Task；负责人是 @alice", 0.85, "list"},
      {"@ alice", "owner = alice", "负责人是 @alice", 0.8, "list"},
      {"@bob,carol", "owner = bob", "负责人是 @bob", 0.8, "list"},
      // page link (rule 21)
      {"[[周报]]", "links_to [[周报]]", "包含页面引用 [[周报]]", 0.8, "list"},
      {"[[]]", "content contains \"[[]]\"", "未匹配到明确规则，全文搜索「[[]]」", 0.2, "list"},
      {"see [[Plan", "content contains \"see [[Plan\"", "未匹配到明确规则，全文搜索「see [[Plan」", 0.2, "list"},
      // layouts: the last that holds wins
      {"看板 表格", "content contains \"看板 表格\"", "未匹配到明确规则，全文搜索「看板 表格」", 0.2, "table"},
      {"task calendar", "#Task", "匹配到标签 #Task", 0.8, "calendar"},
      {"dashboard outline", "content contains \"dashboard outline\"", "未匹配到明确规则，全文搜索「dashboard outline」",
       0.2, "outline"},
      {"kanban", "content contains \"kanban\"", "未匹配到明确规则，全文搜索「kanban」", 0.2, "board"},
      // the full-text fallback
      {"  \"hello world\"  ", "content contains \"hello world\"", "未匹配到明确规则，全文搜索「hello world」", 0.2,
       "list"},
      {"", "content contains \"\"", "未匹配到明确规则，全文搜索「」", 0.2, "list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = nl_to_query(c.input);
    ASSERT_OK(r);
    EXPECT_EQ(r->dsl, c.dsl);
    EXPECT_EQ(r->rationale, c.rationale);
    EXPECT_DOUBLE_EQ(r->confidence, c.confidence);
    // The layout is chosen apart from the clauses: `kanban` sets `board` yet still falls back to
    // the text search.
    EXPECT_EQ(r->layout, c.layout);
    // Parsing the expected text gives the expected tree, so each row must itself be a valid query,
    // and the tree returned must belong to the text returned.
    auto parsed = query::parse_query(c.dsl);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(r->ast, *parsed);
  }
}

// Words taken from the request enter the generated query as they stand, so some requests produce
// text that the parser refuses. `提到a"b` is one: its quote ends the string literal early. These
// must come back as errors and not as a query.
TEST(NlToQueryTest, GeneratedTextThatDoesNotParseFails) {
  const char* inputs[] = {
      "提到a\"b",      // a quote inside the mention word
      "@a.b",          // an owner name that is not one word
      "最近 ３０ 天",  // digits that are not ASCII
      "abc\\",         // the fallback text ends in a backslash
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    auto r = nl_to_query(input);
    ASSERT_FALSE(r.ok());
    // The message puts its own heading in front of the parser's reason, and the next check sees
    // that the parser's heading is not repeated inside it.
    EXPECT_TRUE(r.status().message().starts_with("生成的查询语法错误: ")) << r.status().message();
    EXPECT_EQ(r.status().message().find("Parse error at"), std::string::npos);
  }
}

TEST(NlToQueryTest, JsonForm) {
  auto r = nl_to_query("今天");
  ASSERT_OK(r);
  // Compares the exact text, so the member names and their alphabetical order, which comes from
  // the JSON library's sorted objects, are pinned. `due = today` becomes a `field` node comparing
  // `due` for equality with a date expression.
  EXPECT_EQ(json(*r).dump(),
            R"({"ast":{"cmp":"eq","id":"due","op":"field","value":{"type":"date_expr","value":{"kind":"today"}}},)"
            R"("confidence":0.8,"dsl":"due = today","layout":"list","rationale":"日期条件：今天"})");
}

}  // namespace
}  // namespace tavrin::ai_query

// End-to-end: queries, the result cache, the time-out, UTC dates, saved
// views and plain-language queries over HTTP against the real binary.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/schema/open.h"
#include "query/query.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// Runs queries through the server's commands and compares ids, counts, logged runs and error
// texts. The QueryE2eTest cases share the static server_ and its database, so each works on pages,
// tags and views with names of its own; the time-out and UTC tests start separate servers because
// they need a prefilled workspace or a chosen time zone. Ids are sorted before comparison where a
// test is about which blocks match and not about their order. Cache behaviour is read from the
// server's log on standard error, always relative to an earlier count.
std::vector<std::string> sorted_ids(const json& result) {
  auto ids = result["block_ids"].get<std::vector<std::string>>();
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Counts matches that do not overlap, since the search resumes behind each one: "aa" occurs twice
// in "aaaa". The searched text must not be empty, because the search moves on by its length.
size_t count_of(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class QueryE2eTest : public SharedServerTest {
 protected:
  static json data(std::string_view cmd, const json& args) { return server_->data(cmd, args); }
  static std::string error(std::string_view cmd, const json& args) { return server_->error(cmd, args); }
  static std::string new_page(const std::string& title) { return data("create_page", {{"title", title}})["id"]; }
  static std::string block(const std::string& page, const std::string& content) {
    return data("create_block", {{"pageId", page}, {"content", content}})["id"];
  }
  // Field values are an array of objects with fieldDefId and value. The new id sits under "block"
  // in this command's answer, while create_block has it at the top level.
  static std::string tagged(const std::string& page, const std::string& supertag, const std::string& content,
                            const json& values = json::array()) {
    return data(
        "create_block_with_meta",
        {{"pageId", page}, {"content", content}, {"supertagId", supertag}, {"fieldValues", values}})["block"]["id"];
  }
  // The "[query]" lines the server wrote so far: one per run that reached
  // the database, none for a cache hit.
  static size_t runs_logged() { return count_of(server_->stderr_text(), "[query] "); }
};

TEST_F(QueryE2eTest, RunAndExecuteQueries) {
  std::string tag = data("create_supertag", {{"name", "QTask"}})["id"];
  std::string status = data("define_field", {{"supertagId", tag}, {"name", "qstatus"}, {"fieldType", "text"}})["id"];
  std::string page = new_page("Query Inbox");
  // The braces matter: the inner pairs form one object, and the outer pair makes it an array with
  // a single element.
  std::string t1 = tagged(page, tag, "first qtask", {{{"fieldDefId", status}, {"value", "open"}}});
  std::string t2 = tagged(page, tag, "second qtask", {{{"fieldDefId", status}, {"value", "done"}}});
  std::string plain = block(page, "plain qnote");

  // The tree from parse_query goes unchanged into run_query. Only the first block passes both
  // conditions; the second has the tag, but its status is "done".
  json ast = data("parse_query", {{"dsl", "#QTask and qstatus = \"open\""}});
  json r = data("run_query", {{"ast", ast}});
  EXPECT_EQ(r["block_ids"], json::array({t1}));
  EXPECT_EQ(r["total"], 1);
  EXPECT_EQ(r["row_count"], 1);
  EXPECT_EQ(r["sql_count"], 1);
  EXPECT_TRUE(r["rows"].is_null());
  EXPECT_TRUE(r["elapsed_ms"].is_number_unsigned());
  // Pins the exact set of members: a field added to the result fails here even if the six known
  // ones are right.
  EXPECT_EQ(r.size(), 6u);

  // Asking for columns costs a second statement and fills rows, which was null without them. An
  // unknown column is no error.
  json cols = data("execute_query", {{"dsl", "page = [[Query Inbox]]"}, {"columns", {"qstatus", "other"}}});
  EXPECT_EQ(sorted_ids(cols), sorted({t1, t2, plain}));
  EXPECT_EQ(cols["sql_count"], 2);
  for (const json& row : cols["rows"]) {
    const std::string id = row["block_id"];
    // Each column is a pair of name and value, null where the block has no such field. json::array
    // is spelled out because a braced list of pairs that start with strings would turn into an
    // object.
    json want = json::array({json::array({"qstatus", id == t1   ? json("open")
                                                     : id == t2 ? json("done")
                                                                : json()}),
                             json::array({"other", nullptr})});
    EXPECT_EQ(row["columns"], want) << id;
  }
  EXPECT_EQ(data("execute_query", {{"dsl", "content contains \"qtask\""}, {"limit", 1}})["block_ids"].size(), 1u);
  // total counts what is left after paging: two blocks match, one is skipped, so it is 1 and not
  // 2.
  EXPECT_EQ(data("execute_query", {{"dsl", "content contains \"qtask\""}, {"offset", 1}, {"limit", 5}})["total"], 1);
  // Arguments that do not count: a fractional limit is no limit.
  EXPECT_EQ(data("execute_query", {{"dsl", "content contains \"qtask\""}, {"limit", 1.5}})["total"], 2);

  // One refused call: the command, its arguments and the exact error text.
  struct Bad {
    const char* command;
    json args;
    std::string want;
  };
  // The rows cover missing or mistyped arguments, malformed trees, unknown tags and bad operands.
  // The text for the unclosed string is taken from the parser in this process, so it follows the
  // parser's wording; the other texts are fixed here.
  const Bad bad[] = {
      {"run_query", json::object(), "Missing argument: ast"},
      {"run_query", {{"ast", nullptr}}, "invalid type: null, expected internally tagged enum Node"},
      {"run_query", {{"ast", {{"id", "x"}}}}, "missing field `op`"},
      {"run_query", {{"ast", ast}, {"columns", "qstatus"}}, "Missing array argument: columns"},
      {"run_query", {{"ast", ast}, {"columns", {1}}}, "Invalid string array item: columns"},
      // Only a run stopped at its budget reads as the time-out, not a text that holds the word.
      {"run_query",
       {{"ast", {{"op", "supertag"}, {"id", "interrupted"}, {"include_descendants", false}}}},
       "No supertag found for 'interrupted'. Use an exact ID, name, or path like Parent/Child."},
      {"execute_query", json::object(), "Missing string argument: dsl"},
      {"execute_query",
       {{"dsl", "content contains \"x"}},
       query::parse_query("content contains \"x").error().to_string()},
      {"execute_query",
       {{"dsl", "#NoSuchTag"}},
       "No supertag found for 'NoSuchTag'. Use an exact ID, name, or path like Parent/Child."},
      {"execute_query", {{"dsl", "content matches /(/"}}, "missing ): ("},
      {"execute_query", {{"dsl", "content matches /" + std::string(1001, 'a') + "/"}}, "Regex pattern too long"},
      {"execute_query", {{"dsl", "priority in []"}}, "IN/NOT_IN requires a non-empty array value, got Discriminant(3)"},
  };
  for (const Bad& b : bad) {
    // All rows fail at the same source line, so the trace adds the arguments that tell them apart.
    SCOPED_TRACE(b.args.dump());
    EXPECT_EQ(error(b.command, b.args), b.want);
  }
}

// Orderings of a date field against today compare days, the stored value
// a bare day or a day with a time of day; a text that is no day matches
// none of them.
TEST_F(QueryE2eTest, DateFieldOrderingsCompareDays) {
  using namespace std::chrono;
  // Flooring the system clock to days gives the UTC date. The zero padding gives the fixed form
  // 2024-03-05, ten characters that fit the buffer with their terminator.
  auto day = [](system_clock::time_point t) {
    const year_month_day d{floor<days>(t)};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return std::string(buf);
  };
  const auto now = system_clock::now();
  const std::string today = day(now);
  std::string tag = data("create_supertag", {{"name", "QDated"}})["id"];
  std::string when = data("define_field", {{"supertagId", tag}, {"name", "qwhen"}, {"fieldType", "date"}})["id"];
  std::string page = new_page("Query Dates");
  auto dated = [&](const std::string& value) { return tagged(page, tag, value, {{{"fieldDefId", when}, {"value", value}}}); };
  const std::string before = dated(day(now - days(3)));
  const std::string on = dated(today);
  // As plain text this value would sort after the bare day, being longer with the same start.
  // Compared as days it equals today, so it belongs to >= and not to >.
  const std::string on_time = dated(today + "T08:00:00Z");
  const std::string after = dated(day(now + days(1)));
  // The id is dropped because no list below may contain it. A text comparison would count it as
  // later than today, since "t" sorts after the digits.
  dated("tomorrow");
  // All three answers are fetched before the clock is read again, so the skip below is decided
  // before any of them is judged.
  json earlier = data("execute_query", {{"dsl", "qwhen < today"}});
  json later = data("execute_query", {{"dsl", "qwhen > today"}});
  json from_today = data("execute_query", {{"dsl", "qwhen >= " + today}});
  // The server's today is read per query: a run across midnight UTC proves nothing.
  if (day(system_clock::now()) != today) GTEST_SKIP() << "the UTC date changed during the test";
  EXPECT_EQ(sorted_ids(earlier), sorted({before}));
  EXPECT_EQ(sorted_ids(later), sorted({after}));
  EXPECT_EQ(sorted_ids(from_today), sorted({on, on_time, after}));
}

TEST_F(QueryE2eTest, CacheServesOnlyAnUnchangedDatabase) {
  std::string page = new_page("Cache Page");
  std::string first = block(page, "cached one");
  const json args = {{"dsl", "page = [[Cache Page]]"}};

  json miss = data("execute_query", args);
  // The shared server's log also holds runs of other tests, so later counts are taken relative to
  // this one.
  const size_t after_miss = runs_logged();
  // The whole reply is compared, elapsed_ms included: a hit returns the stored result as it was,
  // not a new measurement.
  EXPECT_EQ(miss, data("execute_query", args));
  EXPECT_EQ(runs_logged(), after_miss) << "a hit runs no statement";

  // A write whose command name keeps the cache still makes the entry stale.
  data("save_view", {{"view",
                      {{"id", ""},
                       {"name", "cache probe"},
                       {"scope", "global"},
                       {"query_ast", nullptr},
                       {"layout", "list"},
                       {"created_at", ""},
                       {"updated_at", ""}}}});
  // The answer itself is not of interest here, only that it took one more run to produce.
  data("execute_query", args);
  EXPECT_EQ(runs_logged(), after_miss + 1);

  // A clearing command, then another connection's commit.
  std::string second = block(page, "cached two");
  EXPECT_EQ(sorted_ids(data("execute_query", args)), sorted({first, second}));
  EXPECT_EQ(runs_logged(), after_miss + 2);
  {
    // This connection belongs to the test process, so the server sees no command for the write and
    // can learn of it only from the database. The block scope closes the connection before the
    // next query.
    auto other = db::Database::open(server_->data_dir() / "tavrin.db");
    ASSERT_OK(other);
    ASSERT_OK((*other)->exec(
        "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES ('outside', '" + page +
        "', 9, 'from outside', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')"));
  }
  EXPECT_EQ(sorted_ids(data("execute_query", args)), sorted({first, second, "outside"}));
  EXPECT_EQ(runs_logged(), after_miss + 3);
  const std::string err = server_->stderr_text();
  // The last run found the two blocks made by command and the one from outside, hence 3 rows.
  EXPECT_NE(err.find(" SQL, 3 rows, cache hits="), std::string::npos) << err;
}

TEST_F(QueryE2eTest, SavedViews) {
  // The five default views, seeded at start, stored through the tree
  // writer.
  json all = data("list_views", json::object());
  std::string recent_id;
  // The ids of the seeded views are not known in advance, so the view is found by its display
  // name, which means "created in the last 7 days".
  for (const json& v : all) {
    if (v["name"] == "最近7天创建") recent_id = v["id"];
  }
  ASSERT_FALSE(recent_id.empty()) << all.dump();
  json recent = data("get_view", {{"id", recent_id}});
  EXPECT_EQ(recent["query_ast"],
            json::parse(R"({"cmp":"gt","id":"created_at","op":"field",)"
                        R"("value":{"type":"date_expr","value":{"kind":"last_n_days","value":7}}})"));
  EXPECT_EQ(recent["scope"], "global");
  EXPECT_TRUE(recent["config"].is_null());
  EXPECT_EQ(recent["pinned"], 0);
  // A default view's tree runs.
  data("run_query", {{"ast", recent["query_ast"]}});

  // Members inside the view object use snake case, while the command arguments around it, such as
  // scopeId, use camel case.
  json view = {{"id", "sv-1"},
               {"name", "Mine"},
               {"scope", "supertag"},
               {"scope_id", "st-q"},
               {"query_ast", {{"op", "page"}, {"type", "is_journal"}}},
               {"layout", "board"},
               {"config", {{"group", "status"}}},
               {"pinned", 1},
               {"created_at", ""},
               {"updated_at", ""}};
  json saved = data("save_view", {{"view", view}});
  EXPECT_EQ(saved["id"], "sv-1");
  EXPECT_EQ(saved["created_at"], saved["updated_at"]);
  EXPECT_EQ(data("get_view", {{"id", "sv-1"}}), saved);
  // save_view only inserts: a second save under the same id hits the unique constraint, and
  // changes have to go through update_view.
  EXPECT_NE(error("save_view", {{"view", view}}).find("UNIQUE constraint failed"), std::string::npos);
  json by_scope_id = data("list_views", {{"scopeId", "st-q"}});
  ASSERT_EQ(by_scope_id.size(), 1u);
  EXPECT_EQ(by_scope_id[0]["id"], "sv-1");
  // Both filters must hold. The saved view has this scope but another scope id, so the list is
  // empty.
  EXPECT_EQ(data("list_views", {{"scope", "supertag"}, {"scopeId", "other"}}), json::array());

  json change = view;
  // The id argument decides which view is changed; the one inside the object has no effect.
  change["id"] = "ignored";
  change["name"] = "Renamed";
  // An update replaces the view instead of merging it: leaving config out clears the stored one.
  change.erase("config");
  json updated = data("update_view", {{"id", "sv-1"}, {"view", change}});
  EXPECT_EQ(updated["id"], "sv-1");
  EXPECT_EQ(updated["name"], "Renamed");
  EXPECT_TRUE(updated["config"].is_null());
  // The object sent carries a created_at of its own, yet the stored time stays.
  EXPECT_EQ(updated["created_at"], saved["created_at"]);

  EXPECT_EQ(error("get_view", {{"id", "nope"}}), "Query returned no rows");
  EXPECT_EQ(error("update_view", {{"id", "nope"}, {"view", change}}), "SavedView not found: nope");
  EXPECT_EQ(error("update_view", {{"id", "sv-1"}}), "Missing argument: view");
  EXPECT_EQ(error("save_view", json::object()), "Missing argument: view");
  json no_ast = view;
  no_ast.erase("query_ast");
  EXPECT_EQ(error("save_view", {{"view", no_ast}}), "missing field `query_ast`");
  EXPECT_EQ(error("save_view", {{"view", "x"}}), "invalid type: string \"x\", expected struct SavedView");
  EXPECT_EQ(data("delete_view", {{"id", "sv-1"}}), nullptr);
  // Deleting is not repeatable: the second call finds no view and reports it.
  EXPECT_EQ(error("delete_view", {{"id", "sv-1"}}), "SavedView not found: sv-1");
}

TEST_F(QueryE2eTest, PlainLanguage) {
  // The text asks for a bug board of the last 30 days. It yields the tag #Bug, the condition
  // last_n_days(30) on updated_at, and the board layout.
  json r = data("nl_to_query", {{"text", "最近 30 天的 bug 看板"}});
  EXPECT_EQ(r["dsl"], "#Bug and updated_at > last_n_days(30)");
  EXPECT_EQ(r["layout"], "board");
  EXPECT_EQ(r["confidence"], 0.85);
  EXPECT_EQ(r["rationale"], "匹配到标签 #Bug；最近 30 天更新");
  EXPECT_EQ(r["ast"], data("parse_query", {{"dsl", r["dsl"]}}));
  EXPECT_EQ(error("nl_to_query", json::object()), "Missing string argument: text");
  // The quotation mark inside the text ends up in a generated query that does not parse. Only the
  // prefix is compared, as the parser's detail follows it.
  EXPECT_TRUE(error("nl_to_query", {{"text", "提到a\"b"}}).starts_with("生成的查询语法错误: "));
}

// A server of its own over a prefilled workspace large enough that a
// regular-expression scan outlasts a short time-out many times over.
TEST(QueryTimeoutE2e, TimedOutQueryLeavesTheServerUsable) {
  TempDir dir;
  {
    // Opening through the schema code creates the tables. The enclosing scope closes the handle
    // before the server opens the same file.
    auto h = db::schema::open_database(dir.path(), dir.path() / "tavrin.db");
    ASSERT_OK(h);
    // The recursive part counts from 0 to 199999, which gives 200000 blocks named b0 to b199999.
    // The suppress_recording value is 1 only around the inserts and is back at 0 before the server
    // starts.
    ASSERT_OK(
        (*h)->connection().exec("UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording';"
                                "INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p', 'Big', 'x', 'x');"
                                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999) "
                                "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) "
                                "SELECT 'b' || i, 'p', i, 'entry ' || i || ' with some words to scan through', 'x', "
                                "printf('%08d', i) FROM n;"
                                "UPDATE sync_runtime SET value = '0' WHERE key = 'suppress_recording'"));
  }
  TestServer::Options options;
  // The server must use the prefilled directory instead of making its own. That directory object
  // is declared before the server, so it is destroyed after it.
  options.own_data_dir = false;
  options.args = {"--app-data-dir", dir.path().string()};
  auto s = TestServer::start(options);
  ASSERT_TRUE(s);
  // No block text contains a q, so the pattern never matches and every row has to be scanned.
  const json slow = {{"op", "content"}, {"cmp", "regex"}, {"value", "(x|y|z)+q$"}};
  EXPECT_EQ(s->error("run_query", {{"ast", slow}, {"timeoutMs", 5}}), "Query timed out after 5ms");
  EXPECT_EQ(s->get("/health").status, 200);
  // The same 5 ms is enough for a plain lookup, which shows that the interruption did not stick to
  // the connection. Block b1 has no children, hence 0.
  json fast = s->data("run_query", {{"ast", {{"op", "parent"}, {"block_id", "b1"}}}, {"timeoutMs", 5}});
  EXPECT_EQ(fast["total"], 0);
  // The limit of 1 cannot end the scan early, because no row ever matches. With a generous budget
  // the same query completes, so the earlier failure was due to time alone.
  json done = s->data("run_query", {{"ast", slow}, {"timeoutMs", 60000}, {"limit", 1}});
  EXPECT_EQ(done["total"], 0);
}

// Date expressions resolve against the UTC date, whatever the server's
// zone: the zone is chosen so that its local date differs from UTC's now.
TEST(QueryDatesE2e, TodayIsTheUtcDate) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // The hour decides the zone. From 10:00 UTC on, 14 hours ahead reaches the next day (10 + 14 =
  // 24); before that, 12 hours behind falls on the previous day (9:00 becomes 21:00).
  const auto utc_hours = duration_cast<hours>(now - floor<days>(now)).count();
  // POSIX zones count west of UTC: "XYZ-14" is 14 hours ahead.
  const bool ahead = utc_hours >= 10;
  TestServer::Options options;
  options.env = {{"TZ", ahead ? "XYZ-14" : "XYZ+12"}};
  auto s = TestServer::start(options);
  ASSERT_TRUE(s);
  auto date_of = [](system_clock::time_point t) {
    const year_month_day d{floor<days>(t)};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return std::string(buf);
  };
  const std::string utc_today = date_of(now);
  // Applies the same offset as the chosen zone, with the sign as ordinary arithmetic has it and
  // not as POSIX writes it.
  const std::string local_today = date_of(now + (ahead ? hours(14) : -hours(12)));
  // Guards the premise: with equal dates the query below could not tell the two zones apart.
  ASSERT_NE(utc_today, local_today);

  std::string tag = s->data("create_supertag", {{"name", "Dated"}})["id"];
  std::string due = s->data("define_field", {{"supertagId", tag}, {"name", "due"}, {"fieldType", "date"}})["id"];
  std::string page = s->data("create_page", {{"title", "Dates"}})["id"];
  auto tagged = [&](const std::string& date) {
    return s->data("create_block_with_meta",
                   {{"pageId", page},
                    {"content", date},
                    {"supertagId", tag},
                    {"fieldValues", {{{"fieldDefId", due}, {"value", date}}}}})["block"]["id"];
  };
  std::string utc_block = tagged(utc_today);
  // The decoy: a server that resolved today in its local zone would return this block instead of
  // the other.
  tagged(local_today);
  json r = s->data("execute_query", {{"dsl", "due = today"}});
  EXPECT_EQ(r["block_ids"], json::array({utc_block})) << utc_today << " / " << local_today;
}

}  // namespace
}  // namespace tavrin::testing

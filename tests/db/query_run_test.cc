// Running queries and saved views over one small workspace written row by
// row: a table of query text (or tree JSON) and the ids it must return,
// covering every node kind; the planner's statement and its refusals; date
// expressions; limits and offsets; the time budget and the watchdog; the
// result cache (hits, misses after this and another connection's writes,
// eviction); column values; and the saved-view store and record readers.
#include <algorithm>
#include <functional>
#include <future>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "commands/registry.h"
#include "common/json_reader.h"
#include "db/query/executor.h"
#include "db/query/planner.h"
#include "db/query/query_exec_json.h"
#include "db/query/watchdog.h"
#include "db/query_cache.h"
#include "db/read_pool.h"
#include "query/query.h"
#include "services/saved_views/saved_views.h"
#include "services/saved_views/saved_views_json.h"
#include "support/test_db.h"

namespace tavrin::query_exec {
namespace {

using query::CalendarDate;
using query::Cmp;
using query::Node;
using query::Value;

// Wednesday: this_week is 2024-06-10, next_week 2024-06-17.
constexpr CalendarDate kToday{2024, 6, 12};

// Blocks in order of their updated_at (a1 oldest ... l1 newest), so every
// result lists them from the end of this list.
const std::vector<std::string> kByUpdate = {"a1", "a2", "a3", "a4", "b1", "b2", "c1", "c2", "d1", "d2", "j1", "l1"};

// Page Alpha holds the tree a1 > a2 > a3 and a4; Beta holds b1 > b2 and c1,
// c2, d1, d2; the journal page holds j1, page Linked l1. Supertags: Task
// with the children Bug and Dup; Work with the children Task and Dup. The
// field name status is defined on Task and on Work. b2 links to page
// Linked, a2 to block l1; a2 supports a1 and a3 supports a2.
constexpr std::string_view kWorkspace = R"sql(
INSERT INTO pages (id, title, is_journal, created_at, updated_at) VALUES
  ('pA', 'Alpha', 0, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('pB', 'Beta', 0, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('pJ', '2024-05-01', 1, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('pL', 'Linked', 0, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, heading, created_at, updated_at) VALUES
  ('a1', 'pA', NULL, 1, 'Plan the Tavrin launch', 1, '2024-01-01T08:00:00+00:00', '2024-06-01T00:00:01+00:00'),
  ('a2', 'pA', 'a1', 1, 'draft #2 of 50% done', 0, '2024-02-01T08:00:00+00:00', '2024-06-01T00:00:02+00:00'),
  ('a3', 'pA', 'a2', 1, 'Über notes', 0, '2024-03-01T08:00:00+00:00', '2024-06-01T00:00:03+00:00'),
  ('a4', 'pA', NULL, 2, 'ends with a dot.', 0, '2024-06-11T09:00:00+00:00', '2024-06-01T00:00:04+00:00'),
  ('b1', 'pB', NULL, 1, 'meeting with Bob', 0, '2024-06-11T10:00:00+00:00', '2024-06-01T00:00:05+00:00'),
  ('b2', 'pB', 'b1', 1, 'see [[Linked]]', 0, '2024-06-12T10:00:00+00:00', '2024-06-01T00:00:06+00:00'),
  ('c1', 'pB', NULL, 2, '50% off', 0, '2024-01-01T08:00:00+00:00', '2024-06-01T00:00:07+00:00'),
  ('c2', 'pB', NULL, 3, '500 units', 0, '2024-01-01T08:00:00+00:00', '2024-06-01T00:00:08+00:00'),
  ('d1', 'pB', NULL, 4, 'x a_b \ y', 0, '2024-01-01T08:00:00+00:00', '2024-06-01T00:00:09+00:00'),
  ('d2', 'pB', NULL, 5, 'x axb y', 0, '2024-01-01T08:00:00+00:00', '2024-06-01T00:00:10+00:00'),
  ('j1', 'pJ', NULL, 1, 'journal entry ٣٤', 0, '2024-01-01T08:00:00+00:00', '2024-06-01T00:00:11+00:00'),
  ('l1', 'pL', NULL, 1, 'linked page block', 0, '2024-01-01T08:00:00+00:00', '2024-06-01T00:00:12+00:00');
INSERT INTO supertags (id, name, parent_id, created_at) VALUES
  ('st-task', 'Task', NULL, '2024-01-01T00:00:00+00:00'),
  ('st-work', 'Work', NULL, '2024-01-01T00:00:00+00:00'),
  ('st-bug', 'Bug', 'st-task', '2024-01-01T00:00:00+00:00'),
  ('st-dup1', 'Dup', 'st-task', '2024-01-01T00:00:00+00:00'),
  ('st-wtask', 'Task', 'st-work', '2024-01-01T00:00:00+00:00'),
  ('st-dup2', 'Dup', 'st-work', '2024-01-01T00:00:00+00:00');
INSERT INTO block_supertags (block_id, supertag_id) VALUES
  ('a1', 'st-task'), ('b1', 'st-bug'), ('a4', 'st-wtask'), ('c1', 'st-dup1');
INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES
  ('fd-status', 'st-task', 'status', 'text'), ('fd-due', 'st-task', 'due', 'date'),
  ('fd-prio', 'st-task', 'priority', 'select'), ('fd-points', 'st-task', 'points', 'number'),
  ('fd-wstatus', 'st-work', 'status', 'text');
INSERT INTO field_values (id, block_id, field_def_id, value) VALUES
  ('v1', 'a1', 'fd-status', 'done'), ('v2', 'a1', 'fd-due', '2024-06-12'), ('v3', 'a1', 'fd-prio', 'P1'),
  ('v4', 'a1', 'fd-points', '5'), ('v5', 'b1', 'fd-status', 'open'), ('v6', 'b1', 'fd-points', '12'),
  ('v7', 'a4', 'fd-wstatus', 'done'), ('v8', 'a4', 'fd-due', '2024-06-17'), ('v9', 'c1', 'fd-prio', 'P3'),
  ('v10', 'c1', 'fd-due', '2024-06-09');
INSERT INTO links (id, source_block_id, target_page_id, target_block_id, link_type) VALUES
  ('k1', 'b2', 'pL', NULL, 'wiki'), ('k2', 'a2', NULL, 'l1', 'block');
INSERT INTO semantic_relations (id, source_block_id, target_block_id, relation_type_id, created_at, updated_at) VALUES
  ('r1', 'a2', 'a1', 'supports', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('r2', 'a3', 'a2', 'supports', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
)sql";

// gtest builds a new fixture object, and with it a new tdb_, for each test, so the rows a test
// adds or updates are not seen by the next one. Tests go through run(), which fixes today's date,
// and compare ids with newest_first(), which puts a hand-written list into result order.
class QueryRunTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so a typo in kWorkspace shows up
  // as one setup failure and not as many wrong id lists.
  void SetUp() override { ASSERT_OK(db().exec(kWorkspace)); }
  db::Database& db() { return tdb_.db(); }
  // Pairs the handle's result cache with the mutex from the same handle. Tests that run on a read
  // connection pass this same pair, which is how the shared connection and the readers come to
  // share entries.
  QueryCacheAccess cache() { return {tdb_.handle().cache_mutex(), tdb_.handle().cache()}; }

  // A function that returns a value cannot use gtest's ASSERT macros, so a parse error is recorded
  // with EXPECT and an empty Node is returned. The caller goes on and may report a second failure;
  // the first one names the query text.
  static Node parse(std::string_view text) {
    auto tree = query::parse_query(text);
    EXPECT_TRUE(tree.ok()) << text << ": " << (tree.ok() ? "" : tree.error().to_string());
    return tree.ok() ? std::move(*tree) : Node();
  }
  // The JSON counterpart of parse(), for trees the tables write out node by node. Text that is not
  // JSON at all makes json::parse throw, which gtest reports as a failure; a well-formed value
  // that is not a query tree comes back as an error and is recorded here.
  static Node tree_json(std::string_view text) {
    auto tree = query::query_node_from_json(json::parse(text));
    EXPECT_TRUE(tree.ok()) << text << ": " << tree.status().message();
    return tree.ok() ? std::move(*tree) : Node();
  }
  Result<QueryRunResult> run(const Node& tree, QueryRunOptions options = {}) {
    // Overwrites whatever date the caller put in the options, so expressions such as today or
    // this_week resolve against 2024-06-12 and not against the clock.
    options.today = kToday;
    return run_query(db(), tree, options);
  }
  // The ids newest first, as every result orders them.
  static std::vector<std::string> newest_first(std::vector<std::string> ids) {
    // The rank is the position in kByUpdate, and sorting by descending rank puts the newest first:
    // {"a1", "b1"} has positions 0 and 4 and becomes b1, a1. An id missing from kByUpdate gets the
    // end position and would sort before the known ones, so use this only for blocks of the
    // fixture.
    auto rank = [](const std::string& id) { return std::find(kByUpdate.begin(), kByUpdate.end(), id); };
    std::sort(ids.begin(), ids.end(), [&](const auto& a, const auto& b) { return rank(a) > rank(b); });
    return ids;
  }
  // Builds the expected list for negated queries: the twelve fixture blocks minus the given ids,
  // in result order. With an empty argument it is the whole list from l1 down to a1.
  static std::vector<std::string> all_but(std::initializer_list<std::string> left_out) {
    std::vector<std::string> ids;
    for (const std::string& id : kByUpdate) {
      if (std::find(left_out.begin(), left_out.end(), id) == left_out.end()) ids.push_back(id);
    }
    return newest_first(ids);
  }

  testing::TestDb tdb_;
};

// Each row goes through the whole path from text or JSON to a tree, a statement and ids. The
// wanted ids are written in any readable order, since newest_first() sorts them before the
// comparison.
TEST_F(QueryRunTest, EveryNodeKindFindsItsBlocks) {
  struct Case {
    const char* name;
    const char* text;  // query text, or tree JSON when it starts with '{'
    std::vector<std::string> want;
  };
  // Some rows worked out: last_n_days(3) is 2024-06-09, the due day of c1. created_at > 2024-06-11
  // takes a4 because its text goes on with T09:00, and longer text sorts after its own prefix. For
  // the same reason the range on created_at ending today loses b2, written at 10:00 that day,
  // while the range on due, 2024-06-10 to 2024-06-17, keeps a4 on its last day. #Task picks the
  // tag without a parent, so a4, tagged Work/Task, needs the path.
  const Case cases[] = {
      // supertag: by name, by path, by id, with descendants
      {"tag by name", "#Task", {"a1"}},
      {"tag by path", "supertag = \"Work/Task\"", {"a4"}},
      {"tag by id", R"({"op":"supertag","id":"st-bug"})", {"b1"}},
      {"tag with descendants", "#Task*", {"a1", "b1", "c1"}},
      // field: custom fields by name on any supertag, built-in columns
      {"field eq on two definitions", "status = \"done\"", {"a1", "a4"}},
      {"neq skips blocks without a value", "status != \"done\"", {"b1"}},
      {"number eq", "points = 5", {"a1"}},
      {"ordering casts to real", "points > 6", {"b1"}},
      {"lte", "points <= 5", {"a1"}},
      {"in", "priority in [P0, P1]", {"a1"}},
      {"not_in", "priority not_in [P1]", {"c1"}},
      {"date expression resolves against today", "due = today", {"a1"}},
      {"tomorrow", "due = tomorrow", {}},
      {"date literal", "due = 2024-06-17", {"a4"}},
      {"last_n_days", "due = last_n_days(3)", {"c1"}},
      {"built-in heading", "heading = 1", {"a1"}},
      {"built-in created_at compares text", "created_at > 2024-06-11", {"a4", "b1", "b2"}},
      {"unknown field matches nothing", "colour = \"red\"", {}},
      // content
      {"contains, ASCII case folded", "content contains \"tavrin\"", {"a1"}},
      {"contains, full-text case folding", "content contains \"über\"", {"a3"}},
      {"contains a two-character term", "content contains \"#2\"", {"a2"}},
      {"contains a percent sign", "content contains \"50%\"", {"a2", "c1"}},
      {"underscore is literal", "content contains \"a_b\"", {"d1"}},
      {"backslash is literal", "content contains \"a_b \\\\ y\"", {"d1"}},
      {"starts_with 50%", "content starts_with \"50%\"", {"c1"}},
      {"ends_with", "content ends_with \"dot.\"", {"a4"}},
      {"equals", "content equals \"meeting with Bob\"", {"b1"}},
      {"regex", "content matches /^\\d+/", {"c1", "c2"}},
      {"regex digits are Unicode", "content matches /entry \\d+$/", {"j1"}},
      // page
      {"page by title", "page = [[Alpha]]", {"a1", "a2", "a3", "a4"}},
      {"page is journal", "page is journal", {"j1"}},
      {"page by id", R"({"op":"page","type":"id","value":"pL"})", {"l1"}},
      // outline
      {"ancestor", "ancestor: #Task", {"a1", "a2", "a3"}},
      {"parent", "parent = ((a1))", {"a2"}},
      {"parent with descendants", "parent+ = ((a1))", {"a2", "a3"}},
      // links
      {"links_to", "links_to [[Linked]]", {"b2"}},
      {"linked_from", "linked_from [[Alpha]]", {"l1"}},
      // semantic relations
      {"relation", "relation \"supports\" ((a1))", {"a2"}},
      {"relation by forward label", "relation \"支持\" ((a1))", {"a2"}},
      {"relation two hops", "relation+2 \"supports\" ((a1))", {"a2", "a3"}},
      {"related_by", "related_by \"supports\" ((a3))", {"a2"}},
      {"related_by two hops", "related_by+2 \"supports\" ((a3))", {"a1", "a2"}},
      {"depth 0 is one hop",
       R"({"op":"semantic_relation","relation_type":"supports","target_block_id":"a1",)"
       R"("incoming":false,"max_depth":0})",
       {"a2"}},
      // date_range
      {"date range on a field",
       R"({"op":"date_range","field_id":"due","range":{"from":{"kind":"this_week"},"to":{"kind":"next_week"}}})",
       {"a1", "a4"}},
      {"date range on created_at leaves out the last day",
       R"({"op":"date_range","field_id":"created_at","range":{"from":{"kind":"absolute","value":"2024-06-11"},)"
       R"("to":{"kind":"today"}}})",
       {"a4", "b1"}},
      // and, or, not
      {"or", "#Task or #Bug", {"a1", "b1"}},
      {"and", "page = [[Alpha]] and status = \"done\"", {"a1", "a4"}},
      {"and with not", "#Task* and not #Bug", {"a1", "c1"}},
      {"not", "not page = [[Beta]]", {"a1", "a2", "a3", "a4", "j1", "l1"}},
      {"nested", "(#Task or links_to [[Linked]]) and not content contains \"see\"", {"a1"}},
      {"one-child and", R"({"op":"and","children":[{"op":"parent","block_id":"a2"}]})", {"a3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first character picks the reader. This works because no query text in the table begins
    // with a brace.
    Node tree = c.text[0] == '{' ? tree_json(c.text) : parse(c.text);
    auto r = run(tree);
    ASSERT_OK(r);
    EXPECT_EQ(r->ids, newest_first(c.want)) << c.text;
    // The total can equal the number of ids because at most twelve blocks match, far below the
    // default limit of 500.
    EXPECT_EQ(r->total, r->ids.size());
    EXPECT_EQ(r->row_count, r->ids.size());
    // One statement and no rows, because no columns were asked for; reading column values is what
    // costs a second statement.
    EXPECT_EQ(r->sql_count, 1u);
    EXPECT_FALSE(r->rows.has_value());
  }
  // A field name that is not defined gives an empty match and not an error, so its negation has to
  // return every block, including those without any field value.
  auto everything = run(parse("not colour = \"red\""));
  ASSERT_OK(everything);
  EXPECT_EQ(everything->ids, all_but({}));
}

// An in/not_in list compares as a list of bound values would: against a
// stored text a number is its decimal text ("2.5", and "2.0" for 2), a text
// itself; against the integer column heading a text is the number it spells.
TEST_F(QueryRunTest, InListsCompareAsABoundListWould) {
  // After this insert the stored texts for points are "5" on a1, "12" on b1, "2.5" on c2 and "2.0"
  // on d1, so whole numbers occur both with and without a decimal part.
  ASSERT_OK(
      db().exec("INSERT INTO field_values (id, block_id, field_def_id, value) VALUES "
                "('v11', 'c2', 'fd-points', '2.5'), ('v12', 'd1', 'fd-points', '2.0')"));
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // The list [5] is looked up as "5.0" and misses a1, which stores "5"; the quoted "5" finds it,
  // and so does the plain points = 5 of the table above. In not_in [2, 12] the items are "2.0" and
  // "12.0", so d1 drops out while b1, stored as "12", stays. Fixture headings are 0 or 1, so
  // not_in [1, 0] leaves nothing.
  const Case cases[] = {
      {"points in [2.5]", {"c2"}},
      {"points in [2]", {"d1"}},
      {"points in [\"2\"]", {}},
      {"points in [5]", {}},
      {"points in [2.5, \"5\"]", {"a1", "c2"}},
      {"points not_in [2.5]", {"a1", "b1", "d1"}},
      {"points not_in [2, 12]", {"a1", "c2", "b1"}},
      {"heading in [\"1\"]", {"a1"}},
      {"heading not_in [1, 0]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = run(parse(c.text));
    ASSERT_OK(r);
    EXPECT_EQ(r->ids, newest_first(c.want));
  }
}

// lt/lte/gt/gte of a custom field against a date read the stored value as a
// day: a bare day or a day with a time of day, the day as written; a value
// that is no day (text, empty, a number, a day the calendar lacks, another
// layout) matches none of them, while eq, neq and orderings against
// numbers keep comparing the stored text. Today is Wednesday 2024-06-12.
TEST_F(QueryRunTest, OrderingAgainstADateComparesDays) {
  // All twelve blocks get a value for when: w1 to w6 are days, w7 to w12 are not. As no block
  // lacks a value, a block absent from an ordering result is absent because of what its text says,
  // and neq can be checked against the other eleven.
  ASSERT_OK(db().exec(R"sql(
INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('fd-when', 'st-task', 'when', 'date');
INSERT INTO field_values (id, block_id, field_def_id, value) VALUES
  ('w1', 'l1', 'fd-when', '2024-06-01'), ('w2', 'a1', 'fd-when', '2024-06-11'), ('w3', 'a2', 'fd-when', '2024-06-12'),
  ('w4', 'a4', 'fd-when', '2024-06-12T09:30:00+00:00'), ('w5', 'a3', 'fd-when', '2024-06-13'),
  ('w6', 'b1', 'fd-when', '2024-06-20 08:00'), ('w7', 'b2', 'fd-when', 'tomorrow'), ('w8', 'c1', 'fd-when', ''),
  ('w9', 'c2', 'fd-when', '2024-02-30'), ('w10', 'd1', 'fd-when', '2024-6-1'), ('w11', 'd2', 'fd-when', '2024-06-05Tnoon'),
  ('w12', 'j1', 'fd-when', '12');
)sql"));
  // The blocks whose value reads as a day, oldest day first. They are the most an ordering against
  // a date can match, whichever day it is compared with.
  const std::vector<std::string> dated = {"l1", "a1", "a2", "a4", "a3", "b1"};
  // Builds the comparison in code, for dates handed over as a CalendarDate, such as one in the
  // year 12000.
  auto field = [](Cmp cmp, Value v) { return Node(Node::Field{"when", cmp, std::move(v)}); };
  struct Case {
    const char* name;
    Node tree;
    std::vector<std::string> want;
  };
  // With today at 2024-06-12, last_n_days(2) is 2024-06-10 and last_week is 2024-06-03, so both
  // leave out only l1 among the dated blocks. One million days back is near year -714, where
  // comparing texts would go wrong because of the sign; 12000 has five digits and would sort
  // before 2024 as text. In when < 100 the cast reads "2024-06-01" as 2024 and both "tomorrow" and
  // the empty text as 0, which leaves b2, c1 and j1 with its 12.
  const Case cases[] = {
      {"lt today", parse("when < today"), {"l1", "a1"}},
      {"lte today takes a time of day on today", parse("when <= today"), {"l1", "a1", "a2", "a4"}},
      {"gt today", parse("when > today"), {"a3", "b1"}},
      {"gte today", parse("when >= today"), {"a2", "a4", "a3", "b1"}},
      {"lt an ISO date", parse("when < 2024-06-13"), {"l1", "a1", "a2", "a4"}},
      {"gte an ISO date", parse("when >= 2024-06-13"), {"a3", "b1"}},
      {"lte an ISO date", parse("when <= 2024-06-01"), {"l1"}},
      {"gt tomorrow", parse("when > tomorrow"), {"b1"}},
      {"lte yesterday", parse("when <= yesterday"), {"l1", "a1"}},
      {"lt this_week", parse("when < this_week"), {"l1"}},
      {"gte next_week", parse("when >= next_week"), {"b1"}},
      {"gt last_n_days", parse("when > last_n_days(2)"), {"a1", "a2", "a4", "a3", "b1"}},
      {"gte this_month", parse("when >= this_month"), dated},
      {"gt last_week", parse("when > last_week"), {"a1", "a2", "a4", "a3", "b1"}},
      {"lt overdue", parse("when < overdue"), {"l1", "a1"}},
      {"a day before year 0 precedes every day", parse("when > last_n_days(1000000)"), dated},
      {"a day before year 0 follows none", parse("when <= last_n_days(1000000)"), {}},
      {"a day after year 9999 follows every day", field(Cmp::kLt, Value::date({12000, 1, 1})), dated},
      {"a day after year 9999 precedes none", field(Cmp::kGte, Value::date({12000, 1, 1})), {}},
      {"a date expression tree",
       tree_json(R"({"op":"field","id":"when","cmp":"gt","value":{"type":"date_expr","value":{"kind":"yesterday"}}})"),
       {"a2", "a4", "a3", "b1"}},
      {"in an and that may walk", parse("#Task and when < today"), {"a1"}},
      {"under not", parse("not when >= today"), all_but({"a2", "a4", "a3", "b1"})},
      // Unchanged: equality compares the text, orderings against numbers the real.
      {"eq is the stored text", parse("when = today"), {"a2"}},
      {"neq is the stored text", parse("when != today"),
       {"l1", "a1", "a4", "a3", "b1", "b2", "c1", "c2", "d1", "d2", "j1"}},
      {"in is the stored text", parse("when in [2024-06-12, 2024-06-13]"), {"a2", "a3"}},
      {"lt a number casts to real", parse("when < 100"), {"b2", "c1", "j1"}},
      {"neq a text", parse("when != \"tomorrow\""), {"l1", "a1", "a2", "a4", "a3", "b1", "c1", "c2", "d1", "d2", "j1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.tree);
    ASSERT_OK(r);
    EXPECT_EQ(r->ids, newest_first(c.want));
  }
}

// The messages are compared as text because callers see them as they are, so rewording one in the
// planner or the executor has to be matched here.
TEST_F(QueryRunTest, RefusalsKeepTheirTexts) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // the whole message, or its start when it ends in '*'
  };
  // The rows cover different stages: tag lookup in the database, checks on the tree, date
  // arithmetic, SQLite's own parser and the regex compiler. In "#Task and (#Nope or #Dup)" both
  // later tags would fail, and the one that comes first in the tree is reported.
  // last_n_days(4294967295) reaches back more than eleven million years, which no CalendarDate can
  // hold.
  const Case cases[] = {
      {"unknown tag", "#Nope", "No supertag found for 'Nope'. Use an exact ID, name, or path like Parent/Child."},
      {"ambiguous tag", "#Dup",
       "Ambiguous supertag 'Dup'. Use an exact ID or full path. Candidates: Task/Dup (st-dup1), Work/Dup (st-dup2)"},
      {"first failing reference wins", "#Task and (#Nope or #Dup)", "No supertag found for 'Nope'*"},
      {"in without a list", R"({"op":"field","id":"x","cmp":"in","value":{"type":"str","value":"a"}})",
       "IN/NOT_IN requires a non-empty array value, got Discriminant(0)"},
      {"in with an empty list", "priority in []", "IN/NOT_IN requires a non-empty array value, got Discriminant(3)"},
      {"list with eq", R"({"op":"field","id":"x","cmp":"eq","value":{"type":"arr","value":[]}})",
       "Array value not expected outside IN/NOT_IN"},
      {"list in a list",
       R"({"op":"field","id":"x","cmp":"in","value":{"type":"arr","value":[{"type":"arr","value":[]}]}})",
       "Array value not expected outside IN/NOT_IN"},
      {"date underflow", "due = last_n_days(4294967295)", "date underflow"},
      {"empty and is a syntax error", R"({"op":"and","children":[]})", "*syntax error"},
      {"regex that does not compile", "content matches /(/", "missing ): ("},
      {"regex too long", nullptr, "Regex pattern too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null text stands for the pattern built in code, 1001 letters and so one byte over the
    // limit of 1000. The null test has to come first, since the next condition reads the first
    // character.
    Node tree = c.text == nullptr  ? Node(Node::Content{query::TextCmp::kRegex, std::string(1001, 'a')})
                : c.text[0] == '{' ? tree_json(c.text)
                                   : parse(c.text);
    auto r = run(tree);
    ASSERT_FALSE(r.ok());
    std::string want = c.want;
    const std::string& got = r.status().message();
    // A leading star means the rest may stand anywhere in the message, which leaves room for the
    // words around SQLite's own text. A trailing star compares only the start, and without a star
    // the whole message must be equal.
    if (want.front() == '*') {
      EXPECT_NE(got.find(want.substr(1)), std::string::npos) << got;
    } else if (want.back() == '*') {
      // Both sides are cut to the length of the wanted text without its star, so a message that is
      // too short still fails the comparison.
      EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1));
    } else {
      EXPECT_EQ(got, want);
    }
  }
  // A pattern of exactly 1000 bytes runs; 400 three-byte characters do not.
  EXPECT_OK(run(Node::Content{query::TextCmp::kRegex, std::string(1000, 'a')}));
  // 400 characters of three bytes each make 1200 bytes. The pattern is refused although it has
  // fewer than 1000 characters, so the length is counted in bytes.
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "界";
  EXPECT_EQ(run(Node::Content{query::TextCmp::kRegex, wide}).status().message(), "Regex pattern too long");
  // Nesting past the readers' limit, built in code.
  Node deep = Node::Supertag{"Task"};
  // Wraps the leaf in kMaxQueryDepth nots, which makes kMaxQueryDepth + 1 levels. Trees built in
  // code do not pass through the text or JSON readers, so the run has to check the depth itself.
  for (size_t i = 0; i < query::kMaxQueryDepth; ++i) deep = Node::make_not(std::move(deep));
  EXPECT_EQ(run(deep).status().message(), "Query nesting too deep");
}

// Planning takes no database, so these tests need no workspace. The tag T1 goes into the statement
// as the id it already is, without the lookup by name or path that a run makes.
TEST(QueryPlannerTest, StatementTextAndParameters) {
  Node tree = Node::make_and({Node::Supertag{"T1"}, Node::Page{query::PageRef{query::PageRefKind::kTitle, "Inbox"}}});
  // The options are limit, offset and today, in that order. Without an offset the statement ends
  // after LIMIT 500 and has no OFFSET clause.
  auto plan = build_query_statement(tree, {500, std::nullopt, kToday});
  ASSERT_OK(plan);
  EXPECT_EQ(plan->sql,
            "SELECT b.id FROM blocks b WHERE (b.id IN (SELECT bs.block_id FROM block_supertags bs WHERE "
            "bs.supertag_id = :p0) AND b.page_id IN (SELECT p.id FROM pages p WHERE p.title = :p1))\n"
            "ORDER BY b.updated_at DESC, b.rowid DESC\nLIMIT 500");
  // Parameters are numbered in the order the tree is read, the tag first and the page title
  // second. Values are compared with their types, so a number bound as text would not be equal.
  EXPECT_EQ(plan->parameters, (std::vector<QueryParam>{{":p0", std::string("T1")}, {":p1", std::string("Inbox")}}));
  // Planning the same tree twice must give the same text. query_cache_key() is computed from the
  // plan, so names that changed from one call to the next would keep equal requests from ever
  // sharing an entry.
  auto again = build_query_statement(tree, {500, std::nullopt, kToday});
  ASSERT_OK(again);
  EXPECT_EQ(again->sql, plan->sql);

  // The limit is capped and the offset always written; values never enter
  // the text, not even the comment of a field filter.
  auto field = query::parse_query("status = \"x\n); DROP TABLE blocks; --\"");
  ASSERT_TRUE(field.ok());
  auto paged = build_query_statement(*field, {6000, 0u, kToday});
  ASSERT_OK(paged);
  // A limit of 6000 is written as 5000, and an offset of 0 is still written because it was given;
  // only a missing offset leaves the clause out.
  EXPECT_TRUE(paged->sql.ends_with("\nLIMIT 5000 OFFSET 0")) << paged->sql;
  EXPECT_EQ(paged->sql.find("DROP"), std::string::npos);
  EXPECT_EQ(paged->sql.find("status"), std::string::npos);
  EXPECT_EQ(paged->parameters.size(), 2u);

  // A walk is a named recursive subquery; the depth is an integer
  // parameter capped at five.
  Node rel = Node::SemanticRelation{"cites", "b1", false, 9};
  auto deep = build_query_statement(rel, {500, std::nullopt, kToday});
  ASSERT_OK(deep);
  EXPECT_TRUE(deep->sql.starts_with("WITH RECURSIVE q0(id, depth) AS (")) << deep->sql;
  EXPECT_EQ(deep->parameters.back(), (QueryParam{":p2", int64_t{5}}));

  // A list is one JSON array, whatever its length.
  std::vector<Value> many;
  // 40,000 items are more than the 32,766 values SQLite binds by default, so one parameter for
  // each item could not run. As one JSON array the list leaves two parameters, the field name and
  // the array.
  for (int i = 0; i < 40000; ++i) many.push_back(Value::num(i));
  auto listed = build_query_statement(Node::Field{"points", query::Cmp::kIn, Value::arr(std::move(many))},
                                      {500, std::nullopt, kToday});
  ASSERT_OK(listed);
  EXPECT_EQ(listed->parameters.size(), 2u);
}

// A small tree also plans a walking form that tests one block at a time:
// a contains by LIKE, never reading the whole trigram set, which the plain
// form of a starts_with reads first. Where both forms would read alike, and
// for trees too large to choose for, there is one form.
TEST(QueryPlannerTest, SmallTreesAlsoPlanAWalk) {
  // A plan that fails is recorded and replaced by an empty one, so the searches below fail one by
  // one and the test does not stop at an error value.
  auto plan = [](const Node& tree) {
    auto p = build_query_statement(tree, {500, std::nullopt, kToday});
    EXPECT_TRUE(p.ok()) << p.status().message();
    return p.ok() ? *p : PlannedQuery{};
  };
  // The start of the subquery that collects the rowids of a full-text match. Finding it in a
  // statement means the set is read as a whole; its absence means the blocks are tested one by
  // one.
  constexpr std::string_view kTrigramSet = "rowid IN (SELECT rowid FROM blocks_fts";
  // A plan with a second form also carries a sample statement, so sample_sql must not be empty
  // whenever there is something to choose between.
  const PlannedQuery contains = plan(Node::Content{query::TextCmp::kContains, "plan"});
  EXPECT_NE(contains.sql.find(kTrigramSet), std::string::npos) << contains.sql;
  EXPECT_NE(contains.walk_sql.find("LIKE"), std::string::npos) << contains.walk_sql;
  EXPECT_EQ(contains.walk_sql.find(kTrigramSet), std::string::npos) << contains.walk_sql;
  EXPECT_FALSE(contains.sample_sql.empty());

  const PlannedQuery prefix = plan(Node::Content{query::TextCmp::kStartsWith, "plan"});
  EXPECT_NE(prefix.sql.find(kTrigramSet), std::string::npos) << prefix.sql;
  EXPECT_EQ(prefix.walk_sql.find(kTrigramSet), std::string::npos) << prefix.walk_sql;

  // A negated tag has no set of its own to start from, so the walking form asks for each block
  // whether the tag row exists, and the plan also sets plain_walks.
  const PlannedQuery negated = plan(Node::make_not(Node::Supertag{"T1"}));
  EXPECT_NE(negated.walk_sql.find("NOT (EXISTS"), std::string::npos) << negated.walk_sql;
  EXPECT_TRUE(negated.plain_walks);

  // Matching a page by title gets no second form, and an empty walk_sql is how a plan says so.
  EXPECT_TRUE(plan(Node::Page{query::PageRef{query::PageRefKind::kTitle, "Inbox"}}).walk_sql.empty());
  std::vector<Node> many;
  // The or node comes on top of its kMaxChoiceNodes children, so the tree is one node past the
  // limit. Each child alone would have a walking form, as the first plan here shows, so the empty
  // walk_sql comes from the size.
  for (size_t i = 0; i < kMaxChoiceNodes; ++i) many.push_back(Node::Content{query::TextCmp::kContains, "plan"});
  EXPECT_TRUE(plan(Node::make_or(std::move(many))).walk_sql.empty());
}

TEST(QueryPlannerTest, DateExpressions) {
  struct Case {
    const char* name;
    query::DateExpr expr;
    CalendarDate today;
    const char* want;
  };
  using query::DateExpr;
  using K = query::DateExprKind;
  // Weeks begin on Monday: Sunday 2024-06-16 still belongs to the week of 2024-06-10, and a Monday
  // is its own start. Going back 366 days from 2024-06-12 crosses 2024-02-29 and so lands on the
  // same day of 2023. The last two rows leave the range of CalendarDate at either end and must
  // give an error and not a wrapped date.
  const Case cases[] = {
      {"today", DateExpr::of(K::kToday), kToday, "2024-06-12"},
      {"overdue is today", DateExpr::of(K::kOverdue), kToday, "2024-06-12"},
      {"yesterday across a year", DateExpr::of(K::kYesterday), {2024, 1, 1}, "2023-12-31"},
      {"tomorrow across a leap day", DateExpr::of(K::kTomorrow), {2024, 2, 28}, "2024-02-29"},
      {"this_week on a Wednesday", DateExpr::of(K::kThisWeek), kToday, "2024-06-10"},
      {"this_week on a Monday", DateExpr::of(K::kThisWeek), {2024, 6, 10}, "2024-06-10"},
      {"this_week on a Sunday", DateExpr::of(K::kThisWeek), {2024, 6, 16}, "2024-06-10"},
      {"last_week", DateExpr::of(K::kLastWeek), kToday, "2024-06-03"},
      {"next_week", DateExpr::of(K::kNextWeek), kToday, "2024-06-17"},
      {"this_month", DateExpr::of(K::kThisMonth), kToday, "2024-06-01"},
      {"last_n_days 0", DateExpr::last_n_days(0), kToday, "2024-06-12"},
      {"last_n_days 366", DateExpr::last_n_days(366), kToday, "2023-06-12"},
      {"absolute", DateExpr::absolute({1999, 12, 31}), kToday, "1999-12-31"},
      {"underflow", DateExpr::last_n_days(4294967295u), kToday, "date underflow"},
      {"overflow", DateExpr::of(K::kTomorrow), {32767, 12, 31}, "date overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = resolve_date_expr(c.expr, c.today);
    // The formatted date and the error message share one column of the table, so a row that should
    // fail but resolves shows the date it got.
    EXPECT_EQ(d.ok() ? query::format_calendar_date(*d) : d.status().message(), c.want);
  }
}

TEST_F(QueryRunTest, LimitsOffsetsAndColumns) {
  // 6,000 more blocks, each newer than the fixture's.
  ASSERT_OK(
      db().exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5999) "
                "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) "
                "SELECT printf('m%04d', i), 'pB', 10 + i, 'many', '2024-01-01T00:00:00+00:00', "
                "printf('2024-07-01T%02d:%02d:%02d+00:00', i / 3600, (i / 60) % 60, i % 60) FROM n"));
  Node many = parse("content equals \"many\"");
  struct Case {
    const char* name;
    std::optional<uint32_t> limit, offset;
    size_t want;
    const char* first;
  };
  // Newest first, m5999 stands at offset 0 and m0009 at offset 5990, which leaves exactly ten rows
  // for the limit of ten. All 6000 blocks match, so getting 5000 for a limit of 7000 is the cap at
  // work and not a lack of rows.
  const Case cases[] = {
      {"no limit gives 500", std::nullopt, std::nullopt, 500, "m5999"},
      {"7000 is capped at 5000", 7000u, std::nullopt, 5000, "m5999"},
      {"limit 0 gives nothing", 0u, std::nullopt, 0, nullptr},
      {"offset", 10u, 5990u, 10, "m0009"},
      {"offset past the end", 10u, 6000u, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryRunOptions o;
    o.limit = c.limit;
    o.offset = c.offset;
    auto r = run(many, o);
    ASSERT_OK(r);
    EXPECT_EQ(r->ids.size(), c.want);
    // The rows that expect no ids have a null first id, which also keeps front() from being called
    // on an empty vector.
    if (c.first) EXPECT_EQ(r->ids.front(), c.first);
  }

  // Columns by field name in the order asked for; a field of that name on
  // any supertag; none where the block has no value.
  QueryRunOptions cols;
  // nope is not defined on any supertag. It still takes its place in each row with no value, so a
  // caller can match values to the list it asked for by position.
  cols.columns = std::vector<std::string>{"status", "points", "nope"};
  auto r = run(parse("#Task or #Bug or supertag = \"Work/Task\""), cols);
  ASSERT_OK(r);
  // One statement finds the ids and a second reads the column values for them.
  EXPECT_EQ(r->sql_count, 2u);
  ASSERT_TRUE(r->rows.has_value());
  using V = QueryColumnValue;
  // a4 takes status from the definition on Work and the other two from the one on Task, since a
  // column is looked up by name. a4 has no points, so that place stays empty. The rows follow the
  // order of the ids: b1, a4, a1.
  EXPECT_EQ(*r->rows, (std::vector<QueryColumnRow>{
                          {"b1", {V{"status", "open"}, V{"points", "12"}, V{"nope", std::nullopt}}},
                          {"a4", {V{"status", "done"}, V{"points", std::nullopt}, V{"nope", std::nullopt}}},
                          {"a1", {V{"status", "done"}, V{"points", "5"}, V{"nope", std::nullopt}}},
                      }));
  // elapsed_ms differs from run to run, so the value of this result is put into the expected text.
  // Only the start is compared, which covers the order of the keys and the form of a column as a
  // pair of name and value.
  const std::string text_start = R"({"block_ids":["b1","a4","a1"],"elapsed_ms":)" + std::to_string(r->elapsed_ms) +
                                 R"(,"row_count":3,"rows":[{"block_id":"b1","columns":[["status","open"],)";
  EXPECT_EQ(query_run_result_text(*r).substr(0, text_start.size()), text_start);
  // Nothing matched, or an empty list: no rows and one statement.
  auto none = run(parse("#Bug and #Task"), cols);
  ASSERT_OK(none);
  EXPECT_FALSE(none->rows.has_value());
  EXPECT_EQ(none->sql_count, 1u);
  QueryRunOptions empty;
  empty.columns = std::vector<std::string>{};
  auto no_cols = run(parse("#Task"), empty);
  ASSERT_OK(no_cols);
  EXPECT_FALSE(no_cols->rows.has_value());
  EXPECT_EQ(no_cols->sql_count, 1u);

  // The helper for callers that only want the set.
  auto ids = query_block_ids(db(), parse("parent+ = ((a1))"), 1u);
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"a3"}));
}

// Enough blocks on page Beta that a run takes well over the 1000 steps
// between two checks of the budget.
constexpr std::string_view kMoreBlocks =
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
    "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) "
    "SELECT 'x' || i, 'pB', 100 + i, 'more', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n";

TEST_F(QueryRunTest, TimeBudgetAndWatchdogLeaveTheConnectionUsable) {
  // Without these 2000 blocks the statement could finish before the budget is looked at for the
  // first time, and the run below would succeed.
  ASSERT_OK(db().exec(kMoreBlocks));
  Node tree = parse("ancestor: page = [[Alpha]] or not #Task");
  QueryRunOptions spent;
  // A budget of zero is already used up when the run starts, so the first check stops it, however
  // fast the machine is.
  spent.budget_ms = 0;
  auto r = run(tree, spent);
  ASSERT_FALSE(r.ok());
  // This is SQLite's own text for an interrupted statement, the same one the watchdog's
  // interruption gives below.
  EXPECT_EQ(r.status().message(), "interrupted");
  // The handler is gone and the statement finished with the run.
  EXPECT_OK(db().exec("SELECT count(*) FROM blocks"));
  EXPECT_OK(run(tree));

  // The watchdog interrupts a statement that would run for minutes; a
  // watchdog destroyed first interrupts nothing.
  auto run_endless = [&] {
    db::Stmt endless = db().prepare_uncached(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000000) SELECT max(x) FROM c");
    auto step = endless.step();
    return step.ok() ? std::string("finished") : step.status().message();
  };
  {
    // The watchdog lives as long as this block. Each part has a block of its own so that no
    // earlier watchdog is still watching the connection when the next part starts.
    auto dog = QueryWatchdog::start(db(), 50);
    ASSERT_OK(dog);
    EXPECT_EQ(run_endless(), "interrupted");
    EXPECT_TRUE((*dog)->fired());
  }
  {
    // Sixty seconds are far more than the run needs. The watchdog is destroyed long before its
    // deadline, and the later statements on this connection must go through.
    auto dog = QueryWatchdog::start(db(), 60000);
    ASSERT_OK(dog);
    EXPECT_OK(run(tree));
    EXPECT_FALSE((*dog)->fired());
  }
  // A deadline earlier than the one the watchdog sleeps until still fires
  // on time; the later one does not fire with it.
  {
    // The order of the two starts matters. The long deadline comes first, so the wait is already
    // set for sixty seconds when the short one arrives and has to be cut short. Started the other
    // way round, this would not test anything new.
    auto later = QueryWatchdog::start(db(), 60000);
    ASSERT_OK(later);
    auto sooner = QueryWatchdog::start(db(), 50);
    ASSERT_OK(sooner);
    EXPECT_EQ(run_endless(), "interrupted");
    EXPECT_TRUE((*sooner)->fired());
    // Both watchdogs watch the same connection, yet only the one whose deadline passed may report
    // that it fired.
    EXPECT_FALSE((*later)->fired());
  }
  EXPECT_OK(run(tree));
}

// Wide and deep trees run in one statement without reaching SQLite's limits
// on expression depth or compound selects; one with more values than a
// statement can bind is refused before anything runs.
TEST_F(QueryRunTest, WideAndDeepTreesRunOrAreRefusedClearly) {
  std::vector<Node> members;
  for (int i = 0; i < 10000; ++i) members.push_back(Node::Content{query::TextCmp::kEquals, "nope " + std::to_string(i)});
  members.push_back(Node::Content{query::TextCmp::kEquals, "50% off"});
  auto wide_or = run(Node::make_or(members));
  ASSERT_OK(wide_or);
  EXPECT_EQ(wide_or->ids, std::vector<std::string>{"c1"});

  // No block has any of these contents, so each not is true for all blocks and the page term added
  // at the end decides alone.
  std::vector<Node> terms;
  for (int i = 0; i < 10000; ++i) {
    terms.push_back(Node::make_not(Node::Content{query::TextCmp::kEquals, "nope " + std::to_string(i)}));
  }
  terms.push_back(parse("page = [[Alpha]]"));
  auto wide_and = run(Node::make_and(terms));
  ASSERT_OK(wide_and);
  EXPECT_EQ(wide_and->ids, newest_first({"a1", "a2", "a3", "a4"}));

  // An even number of nots cancels out, so the result must equal that of #Task. The depth stays
  // within the limit that RefusalsKeepTheirTexts goes past.
  Node deep = parse("#Task");
  for (int i = 0; i < 100; ++i) deep = Node::make_not(std::move(deep));
  auto not_not = run(deep);
  ASSERT_OK(not_not);
  EXPECT_EQ(not_not->ids, std::vector<std::string>{"a1"});

  // Each parent node binds its own block id, which makes 40,000 values. Unlike the items of an in
  // list they are not gathered into one array, so the planner has to refuse the tree.
  std::vector<Node> too_many;
  for (int i = 0; i < 40000; ++i) too_many.push_back(Node::Parent{"b" + std::to_string(i)});
  EXPECT_EQ(run(Node::make_and(too_many)).status().message(), "Query too large: more than 32766 values");
}

// An and of tags and fields may walk the blocks newest first (a small page
// of a dense match) or read its sets and sort them (the whole list): every
// page is that slice of the whole list.
TEST_F(QueryRunTest, PagesOfAWalkAreSlicesOfTheWholeList) {
  // The three queries differ in how many blocks match. The second leaves only c1 and b1, so some
  // of the pages below are cut short or empty; the first leaves ten, so the same pages are full.
  const char* const cases[] = {
      "not #Task and not status = \"open\"",
      "#Task* and not status = \"done\"",
      "not #Work* and not due = 2024-06-12 and not priority in [P1, P3]",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto whole = run(parse(text));
    ASSERT_OK(whole);
    // With fewer than two ids the pages would mostly be empty and would agree whatever the order
    // was.
    ASSERT_GE(whole->ids.size(), 2u);
    for (auto [limit, offset] : {std::pair<uint32_t, uint32_t>{1, 0}, {2, 1}, {3, 4}}) {
      QueryRunOptions o;
      o.limit = limit;
      o.offset = offset;
      auto page = run(parse(text), o);
      ASSERT_OK(page);
      // Both ends are held to the size of the list, because an iterator moved past the end is
      // undefined. For the list c1, b1, limit 2 at offset 1 gives b1 alone, and limit 3 at offset
      // 4 gives the empty range.
      const auto from = whole->ids.begin() + std::min<size_t>(offset, whole->ids.size());
      const auto to = whole->ids.begin() + std::min<size_t>(offset + limit, whole->ids.size());
      EXPECT_EQ(page->ids, std::vector<std::string>(from, to)) << limit << "/" << offset;
    }
  }
}

// Reading and planning come before a connection is taken: with the shared
// connection and every read connection held elsewhere, a tree the planner
// refuses is still answered.
TEST_F(QueryRunTest, RefusedLargeTreesNeedNoConnection) {
  commands::CommandRegistry registry;
  register_commands(registry);
  // The same and of 40,000 parents is written twice, as a JSON tree for one command and as query
  // text for the other, so both readers are covered. Each parent needs a value of its own, which
  // is more than a statement can bind.
  json members = json::array();
  std::string dsl;
  for (int i = 0; i < 40000; ++i) {
    members.push_back({{"op", "parent"}, {"block_id", "b" + std::to_string(i)}});
    dsl += (i == 0 ? "" : " and ") + std::string("parent = ((b") + std::to_string(i) + "))";
  }
  const struct {
    const char* command;
    json args;
  } cases[] = {
      {"run_query", {{"ast", {{"op", "and"}, {"children", members}}}}},
      {"execute_query", {{"dsl", dsl}}},
  };
  db::DatabaseHandle& handle = tdb_.handle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The leases stay in the vector, so the loop empties the pool: it takes as many connections as
    // there are. With the connection mutex held as well, a handler that asked for any connection
    // would wait.
    std::vector<db::ReadPool::Lease> leases;
    for (size_t i = 0; i < handle.readers().size(); ++i) {
      auto lease = handle.readers().acquire();
      ASSERT_OK(lease);
      leases.push_back(std::move(*lease));
    }
    std::unique_lock<std::mutex> lock(handle.connection_mutex());
    // The handler runs on a thread of its own so that this one can give up waiting. It captures
    // locals by reference, which holds because the future from std::async waits for the thread
    // before those locals are gone.
    auto reply = std::async(std::launch::async, [&] {
      commands::CommandContext context(handle, nullptr, nullptr);
      return std::get<commands::TextHandler>(registry.find(c.command)->handler)(context, c.args);
    });
    // The answer is kept in a variable and everything is released before it is asserted. The
    // future's destructor waits for the handler, so a failed assertion made while the connections
    // were still held would hang the test and never report.
    const bool answered = reply.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    lock.unlock();
    leases.clear();
    ASSERT_TRUE(answered);
    EXPECT_EQ(reply.get().status().message(), "Query too large: more than 32766 values");
  }
}

TEST_F(QueryRunTest, CacheHitsAndMisses) {
  // This local hides the fixture's method of the same name, which is why the calls below are
  // written this->cache(). It is used for the counters, while the method hands over the cache
  // together with its mutex.
  auto& cache = tdb_.handle().cache();
  QueryRunOptions o;
  o.today = kToday;
  Node tree = parse("page = [[Alpha]]");
  auto first = run_query_cached(db(), this->cache(), tree, o);
  ASSERT_OK(first);
  EXPECT_EQ(cache.hits(), 0u);
  // Nothing changed: the stored text, the first run's timings included.
  auto second = run_query_cached(db(), this->cache(), tree, o);
  ASSERT_OK(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(cache.hits(), 1u);
  // The limit as given is part of the key: none and 500 plan alike.
  QueryRunOptions limited = o;
  // The planner writes LIMIT 500 in both cases, so the SQL text alone could not tell the two
  // requests apart. The hit count has to stay at one.
  limited.limit = 500;
  ASSERT_OK(run_query_cached(db(), this->cache(), tree, limited));
  EXPECT_EQ(cache.hits(), 1u);

  auto ids_of = [](const std::string& text) { return json::parse(text)["block_ids"].get<std::vector<std::string>>(); };
  // A write on this connection, even one no command name would clear for.
  ASSERT_OK(db().exec("UPDATE blocks SET updated_at = '2024-08-01T00:00:00+00:00' WHERE id = 'a2'"));
  auto after_write = run_query_cached(db(), this->cache(), tree, o);
  ASSERT_OK(after_write);
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(ids_of(*after_write), (std::vector<std::string>{"a2", "a4", "a3", "a1"}));
  // The miss before has stored its result under the new state, so the same request hits again.
  ASSERT_OK(run_query_cached(db(), this->cache(), tree, o));
  EXPECT_EQ(cache.hits(), 2u);

  // Another connection's commit.
  auto other = db::Database::open(tdb_.handle().db_path());
  ASSERT_OK(other);
  ASSERT_OK(
      (*other)->exec("INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) "
                     "VALUES ('a5', 'pA', 9, 'new', '2024-01-01T00:00:00+00:00', '2024-09-01T00:00:00+00:00')"));
  auto after_other = run_query_cached(db(), this->cache(), tree, o);
  ASSERT_OK(after_other);
  EXPECT_EQ(cache.hits(), 2u);
  EXPECT_EQ(ids_of(*after_other), (std::vector<std::string>{"a5", "a2", "a4", "a3", "a1"}));

  // A failed run stores nothing.
  ASSERT_OK(db().exec(kMoreBlocks));
  const size_t stored = cache.size();
  // This run fails while the tag is looked up and the next one while the statement runs, so both
  // stages are shown to leave the cache as it was.
  EXPECT_FALSE(run_query_cached(db(), this->cache(), parse("#Dup"), o).ok());
  QueryRunOptions spent = o;
  spent.budget_ms = 0;
  EXPECT_FALSE(run_query_cached(db(), this->cache(), parse("not #Task"), spent).ok());
  EXPECT_EQ(cache.size(), stored);
}

// Read connections share the cache with the shared one; a commit by any
// connection, of this process or not, makes the next identical query miss.
TEST_F(QueryRunTest, CacheMissesAfterACommitOnAnyConnection) {
  auto& cache = tdb_.handle().cache();
  QueryRunOptions o;
  o.today = kToday;
  Node tree = parse("page = [[Alpha]]");
  // Takes a read connection for a single run and gives it back on return. The result is a copy of
  // the text, so nothing refers to the connection afterwards.
  auto on_reader = [&]() -> Result<std::string> {
    TAVRIN_ASSIGN_OR_RETURN(db::ReadPool::Lease lease, tdb_.handle().readers().acquire());
    return run_query_cached(lease.db(), this->cache(), tree, o);
  };
  // A failed run gives an empty list, which the loop below checks for before it looks at the first
  // id.
  auto ids_of = [](const Result<std::string>& text) {
    return text.ok() ? json::parse(*text)["block_ids"].get<std::vector<std::string>>() : std::vector<std::string>{};
  };
  // The new block goes onto page Alpha, which the query reads. Each caller passes a later time
  // than the one before, so the block of the latest commit is the first id of a fresh result.
  auto insert = [](std::string_view id, std::string_view updated_at) {
    return "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES ('" + std::string(id) +
           "', 'pA', 9, 'new', '2024-01-01T00:00:00+00:00', '" + std::string(updated_at) + "')";
  };

  // A connection's first look counts as a change (it cannot know what
  // was committed before it looked); once both have looked, the reader
  // and the shared connection read the same committed state and share
  // the entry.
  ASSERT_OK(on_reader());
  ASSERT_OK(run_query_cached(db(), this->cache(), tree, o));
  auto first = on_reader();
  ASSERT_OK(first);
  const uint64_t warm = cache.hits();
  EXPECT_EQ(*on_reader(), *first);
  EXPECT_EQ(*run_query_cached(db(), this->cache(), tree, o), *first);
  EXPECT_EQ(cache.hits(), warm + 2);

  struct Case {
    const char* name;
    std::function<Status()> commit;
    const char* new_first;
  };
  auto other = db::Database::open(tdb_.handle().db_path());
  ASSERT_OK(other);
  // Stands in for another process: it counts nothing in this one.
  sqlite3* outside = nullptr;
  // Opened with the plain SQLite call and not through db::Database, so none of this program's own
  // bookkeeping sees the commit. It can only be noticed in the database file.
  ASSERT_EQ(sqlite3_open_v2(tdb_.handle().db_path().c_str(), &outside, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Waits up to five seconds for a lock another connection may hold, so the insert does not fail
  // at once as busy.
  sqlite3_busy_timeout(outside, 5000);
  const Case cases[] = {
      {"the shared connection", [&] { return db().exec(insert("s1", "2024-09-01T00:00:00+00:00")); }, "s1"},
      {"another connection of the process",
       [&] { return (*other)->exec(insert("o1", "2024-09-02T00:00:00+00:00")); }, "o1"},
      {"a connection outside the process",
       [&] {
         const std::string sql = insert("x1", "2024-09-03T00:00:00+00:00");
         return sqlite3_exec(outside, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK
                    ? Status()
                    : Status::database(sqlite3_errmsg(outside));
       },
       "x1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hits are compared with a count taken before the commit. The first run afterwards must leave
    // it unchanged and the second must raise it by exactly one, which tells a refreshed entry from
    // a cache that has stopped storing.
    const uint64_t hits = cache.hits();
    ASSERT_OK(c.commit());
    auto after = on_reader();
    ASSERT_OK(after);
    EXPECT_EQ(cache.hits(), hits);
    ASSERT_FALSE(ids_of(after).empty());
    EXPECT_EQ(ids_of(after).front(), c.new_first);
    // Stored again, it serves the next run.
    EXPECT_EQ(*on_reader(), *after);
    EXPECT_EQ(cache.hits(), hits + 1);
  }
  sqlite3_close(outside);
}

TEST(QueryCacheTest, LeastRecentlyUsedIsEvicted) {
  // Room for three entries. The last argument of put and get is the generation of the data, which
  // stays at 0 while the order of eviction is tested.
  db::QueryResultCache cache(3);
  cache.put("a", "A", 0);
  cache.put("b", "B", 0);
  cache.put("c", "C", 0);
  // Reading counts as use. The order from oldest to newest becomes b, c, a, so the next new key
  // pushes out b and not a, although a was stored first.
  EXPECT_EQ(cache.get("a", 0), "A");  // a is now the most recent
  cache.put("d", "D", 0);             // evicts b
  EXPECT_EQ(cache.get("b", 0), std::nullopt);
  cache.put("c", "C2", 0);  // replaces and refreshes, evicts nothing
  EXPECT_EQ(cache.size(), 3u);
  // The order before this is a, d, c, because storing c again moved it to the end. Had the
  // replacement not refreshed it, c would be lost here.
  cache.put("e", "E", 0);  // evicts a (d, c more recent)
  EXPECT_EQ(cache.get("a", 0), std::nullopt);
  EXPECT_EQ(cache.get("c", 0), "C2");
  EXPECT_EQ(cache.get("d", 0), "D");
  // Stale under any other generation.
  EXPECT_EQ(cache.get("d", 1), std::nullopt);
  // A result read from an older snapshot never replaces a newer one.
  cache.put("d", "D2", 2);
  // The entry already belongs to generation 2, so the late result of generation 1 is dropped. That
  // happens when a slow reader finishes after a faster one that saw newer data, and it must not
  // undo the newer entry.
  cache.put("d", "D1", 1);
  EXPECT_EQ(cache.get("d", 2), "D2");
  EXPECT_EQ(cache.get("d", 1), std::nullopt);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.get("d", 2), std::nullopt);
}

TEST(QueryCacheKeyTest, KeepsDifferentRequestsApart) {
  // The two plans have the same SQL and the same parameter name and differ only in the type of the
  // value, the text "1" against the real 1.0. They can match different rows, so the type has to be
  // part of the key.
  PlannedQuery plan{"SELECT 1", {{":p0", std::string("1")}}};
  PlannedQuery as_real{"SELECT 1", {{":p0", 1.0}}};
  using Cols = std::optional<std::vector<std::string>>;
  auto cols = [](std::vector<std::string> v) { return Cols(std::move(v)); };
  const std::string base = query_cache_key(plan, std::nullopt, std::nullopt, std::nullopt);
  // An empty column list and no list give the same result when run, and so do offset 0 and no
  // offset, yet the key keeps them apart. That costs at most an extra miss, whereas joining
  // requests that differ would return a wrong answer.
  for (const std::string& other : {
           query_cache_key(as_real, std::nullopt, std::nullopt, std::nullopt),
           query_cache_key(plan, cols({}), std::nullopt, std::nullopt),
           query_cache_key(plan, std::nullopt, 500u, std::nullopt),
           query_cache_key(plan, std::nullopt, std::nullopt, 0u),
       }) {
    EXPECT_NE(other, base);
  }
  // One column named "a,b" and two columns a and b would look alike if the names were merely
  // joined with commas.
  EXPECT_NE(query_cache_key(plan, cols({"a,b"}), std::nullopt, std::nullopt),
            query_cache_key(plan, cols({"a", "b"}), std::nullopt, std::nullopt));
  EXPECT_EQ(query_cache_key(plan, cols({"a"}), 5u, 1u), query_cache_key(plan, cols({"a"}), 5u, 1u));
}

// ---- Saved views ----

class SavedViewsTest : public ::testing::Test {
 protected:
  db::Database& db() { return tdb_.db(); }
  // Fills in the fields a view needs and leaves config, created_at and updated_at at their
  // defaults. Tests set those three themselves where they matter.
  static saved_views::SavedView view(std::string id, std::string name, std::string scope,
                                     std::optional<std::string> scope_id, int32_t pinned) {
    saved_views::SavedView v;
    v.id = std::move(id);
    v.name = std::move(name);
    v.scope = std::move(scope);
    v.scope_id = std::move(scope_id);
    v.query_ast = json{{"op", "supertag"}, {"id", "Task"}, {"include_descendants", false}};
    v.layout = "list";
    v.pinned = pinned;
    return v;
  }
  testing::TestDb tdb_;
};

TEST_F(SavedViewsTest, StoreListReadReplaceDelete) {
  using saved_views::SavedView;
  // An empty id asks the store to make one, here 36 characters long. With no created_at given,
  // both times come from the same moment and are equal.
  auto a = saved_views::save_view(db(), view("", "A", "global", std::nullopt, 0));
  ASSERT_OK(a);
  EXPECT_EQ(a->id.size(), 36u);
  EXPECT_EQ(a->created_at, a->updated_at);
  // An id and a created_at that are given are kept as they are, which the later update relies on
  // when it looks for the year 2020.
  SavedView kept = view("v-b", "B", "supertag", "st1", 1);
  kept.created_at = "2020-01-01T00:00:00+00:00";
  kept.config = json{{"columns", {"status"}}};
  auto b = saved_views::save_view(db(), kept);
  ASSERT_OK(b);
  EXPECT_EQ(b->id, "v-b");
  EXPECT_EQ(b->created_at, "2020-01-01T00:00:00+00:00");
  // Shares the scope id st1 with view B but has another scope, so that filtering by scope id alone
  // finds two views and filtering by both finds one.
  ASSERT_OK(saved_views::save_view(db(), view("v-c", "C", "page", "st1", 0)));
  // Saving only inserts. An id that is already there is refused by the table's constraint and the
  // stored view stays as it was; changing a view is the job of update_view.
  EXPECT_NE(saved_views::save_view(db(), view("v-b", "again", "global", std::nullopt, 0))
                .status()
                .message()
                .find("UNIQUE constraint failed: saved_views.id"),
            std::string::npos);

  // Comparing the whole struct shows that save_view returned what the database holds, the times
  // and the JSON included.
  auto read = saved_views::get_view(db(), "v-b");
  ASSERT_OK(read);
  EXPECT_EQ(*read, *b);
  EXPECT_EQ(saved_views::get_view(db(), "nope").status().message(), "Query returned no rows");
  // Saved in one clock tick they could tie; list order needs distinct times.
  ASSERT_OK(
      db().exec("UPDATE saved_views SET updated_at = CASE name WHEN 'A' THEN '2024-01-01' WHEN 'B' THEN "
                "'2024-01-02' ELSE '2024-01-03' END"));

  auto names = [](const Result<std::vector<SavedView>>& r) {
    std::vector<std::string> out;
    if (r.ok()) {
      for (const auto& v : *r) out.push_back(v.name);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::optional<std::string> scope, scope_id;
    std::vector<std::string> want;
  };
  // C has the latest time, but B is pinned and comes first; among the unpinned views C precedes A.
  // A missing filter matches all views, while an empty text is a filter of its own that no view
  // here satisfies.
  const Case cases[] = {
      {"all, pinned first then newest", std::nullopt, std::nullopt, {"B", "C", "A"}},
      {"by scope", "supertag", std::nullopt, {"B"}},
      {"by scope id alone", std::nullopt, "st1", {"B", "C"}},
      {"both", "page", "st1", {"C"}},
      {"the empty text filters for itself", "", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(saved_views::list_views(db(), c.scope, c.scope_id)), c.want);
  }

  // A full replace; the view's own id and created_at are ignored.
  SavedView change = view("ignored", "B2", "global", std::nullopt, 0);
  change.created_at = "1999-01-01T00:00:00+00:00";
  auto updated = saved_views::update_view(db(), "v-b", change);
  ASSERT_OK(updated);
  EXPECT_EQ(updated->id, "v-b");
  EXPECT_EQ(updated->name, "B2");
  EXPECT_EQ(updated->created_at, "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(updated->config, json());
  EXPECT_FALSE(updated->scope_id.has_value());
  EXPECT_EQ(saved_views::update_view(db(), "nope", change).status().message(), "SavedView not found: nope");
  // The id inside the change must not have created or renamed a view; the id passed as an argument
  // alone decides which row is written.
  EXPECT_EQ(saved_views::get_view(db(), "ignored").status().message(), "Query returned no rows");

  // The first delete succeeds and the second names the id it could not find, so deleting twice is
  // an error and not a silent success.
  EXPECT_OK(saved_views::delete_view(db(), "v-b"));
  EXPECT_EQ(saved_views::delete_view(db(), "v-b").message(), "SavedView not found: v-b");
  EXPECT_EQ(names(saved_views::list_views(db(), std::nullopt, std::nullopt)), (std::vector<std::string>{"C", "A"}));
}

TEST_F(SavedViewsTest, RowsReadStoredJsonLeniently) {
  struct Case {
    const char* name;
    const char* query_ast;
    const char* config;
    const char* scope_id;  // SQL
    const char* pinned;    // SQL
    const char* want;      // the view's JSON, or the error
  };
  // Index 7 in the last message is the position of pinned in the column list, counted from zero.
  // 4294967296 is two to the power of 32 and would become 0 if it were cut to 32 bits, so it is
  // refused. Text with something after a complete JSON value counts as no JSON at all and reads as
  // null, while blanks around it are ignored.
  const Case cases[] = {
      {"text that is not JSON reads as null", "not json", "{}", "NULL", "0",
       R"({"config":{},"created_at":"c","id":"v","layout":"list","name":"n","pinned":0,"query_ast":null,)"
       R"("scope":"global","scope_id":null,"updated_at":"u"})"},
      {"blanks around a value", " {\"op\":\"and\",\"children\":[]}\n", "null", "'s1'", "1",
       R"({"config":null,"created_at":"c","id":"v","layout":"list","name":"n","pinned":1,)"
       R"("query_ast":{"children":[],"op":"and"},"scope":"global","scope_id":"s1","updated_at":"u"})"},
      {"trailing text reads as null", "{} x", "[1] 2", "NULL", "0",
       R"({"config":null,"created_at":"c","id":"v","layout":"list","name":"n","pinned":0,"query_ast":null,)"
       R"("scope":"global","scope_id":null,"updated_at":"u"})"},
      {"pinned out of range", "{}", "{}", "NULL", "4294967296", "Integer 4294967296 out of range at index 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row of the table uses the id v, which has to be unique, so the view of the row before
    // must go first.
    ASSERT_OK(db().exec("DELETE FROM saved_views"));
    // The two JSON texts are bound because they may hold any characters. scope_id and pinned are
    // pasted in as SQL, which lets the table write NULL and a number too large for an int32_t.
    db::Stmt add = db().prepare_uncached(
        std::string("INSERT INTO saved_views (id, name, scope, scope_id, query_ast, layout, config, pinned, "
                    "created_at, updated_at) VALUES ('v', 'n', 'global', ") +
        c.scope_id + ", ?1, 'list', ?2, " + c.pinned + ", 'c', 'u')");
    add.bind(1, c.query_ast).bind(2, c.config);
    ASSERT_OK(add.run());
    auto v = saved_views::get_view(db(), "v");
    // The JSON library keeps object keys sorted, so the dump can be compared as text whatever
    // order the fields were written in.
    EXPECT_EQ(v.ok() ? json(*v).dump() : v.status().message(), c.want);
  }
}

TEST(SavedViewRecordTest, ReadsObjectsAndArrays) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;  // the view's JSON, or the error
  };
  // A missing query_ast is an error but a null one is accepted, and unknown keys such as scopeId
  // are skipped. Missing fields are reported in the order of the record, so id comes first, but a
  // wrong type is reported before a missing field: name 3 fails although scope is missing too. An
  // array gives the ten fields by position: id, name, scope, scope_id, query_ast, layout, config,
  // pinned, created_at, updated_at.
  const Case cases[] = {
      {"defaults",
       R"({"id":"v","name":"n","scope":"global","query_ast":{"op":"and"},"layout":"list",)"
       R"("created_at":"c","updated_at":"u","scopeId":"x","extra":[1]})",
       R"({"config":null,"created_at":"c","id":"v","layout":"list","name":"n","pinned":0,"query_ast":{"op":"and"},)"
       R"("scope":"global","scope_id":null,"updated_at":"u"})"},
      {"null query is accepted",
       R"({"id":"v","name":"n","scope":"s","query_ast":null,"layout":"l","created_at":"c",)"
       R"("updated_at":"u","pinned":1,"scope_id":"p"})",
       R"({"config":null,"created_at":"c","id":"v","layout":"l","name":"n","pinned":1,"query_ast":null,)"
       R"("scope":"s","scope_id":"p","updated_at":"u"})"},
      {"positional", R"(["v","n","s",null,{},"l",{"a":1},0,"c","u"])",
       R"({"config":{"a":1},"created_at":"c","id":"v","layout":"l","name":"n","pinned":0,"query_ast":{},)"
       R"("scope":"s","scope_id":null,"updated_at":"u"})"},
      {"missing query_ast", R"({"id":"v","name":"n","scope":"s","layout":"l","created_at":"c","updated_at":"u"})",
       "missing field `query_ast`"},
      {"first missing in field order", R"({"query_ast":1})", "missing field `id`"},
      {"pinned true",
       R"({"id":"v","name":"n","scope":"s","query_ast":1,"layout":"l","created_at":"c",)"
       R"("updated_at":"u","pinned":true})",
       "invalid type: boolean `true`, expected i32"},
      {"pinned 1.0",
       R"({"id":"v","name":"n","scope":"s","query_ast":1,"layout":"l","created_at":"c",)"
       R"("updated_at":"u","pinned":1.0})",
       "invalid type: floating point `1.0`, expected i32"},
      {"pinned too large",
       R"({"id":"v","name":"n","scope":"s","query_ast":1,"layout":"l","created_at":"c",)"
       R"("updated_at":"u","pinned":4294967296})",
       "invalid value: integer `4294967296`, expected i32"},
      {"name not a string", R"({"id":"v","name":3})", "invalid type: integer `3`, expected a string"},
      {"short array", R"(["v","n"])", "invalid length 2, expected struct SavedView with 10 elements"},
      {"neither object nor array", R"("v")", "invalid type: string \"v\", expected struct SavedView"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input is parsed as JSON first, so the errors in the table concern the shape and the
    // types of the record and not its syntax.
    auto v = saved_views::parse_saved_view_value(json::parse(c.input));
    EXPECT_EQ(v.ok() ? json(*v).dump() : v.status().message(), c.want);
  }
}

}  // namespace
}  // namespace tavrin::query_exec

// The query planner: one query tree (supertag references already resolved
// to ids) becomes one SQLite statement over block ids with bound
// parameters.
//
// The statement reads `blocks` once, under one condition that every node
// of the tree adds to:
//   [WITH RECURSIVE <walks>] SELECT b.id FROM blocks b WHERE <condition>
//   ORDER BY b.updated_at DESC, b.rowid DESC LIMIT <limit> [OFFSET <offset>]
// and/or are AND/OR (runs of at most 256 members, grouped again above
// that, so wide groups stay shallow), not is NOT
// (IS NOT TRUE where the child can be NULL), nodes over other tables are
// "b.id IN (subquery)", and the walks over the outline, the supertag
// forest and semantic relations are named recursive subqueries "q<n>". A
// condition nested too deeply for SQLite's parser moves into a subquery
// of its own ("b.id IN (SELECT id FROM q<n>)"); a not over a not cancels.
// Thus SQLite may walk the updated_at index and stop at the limit, or start
// from a selective index, whichever its statistics favour. Most recently
// updated first, ties by row id, so offset pages never repeat or skip a
// block.
//
// Statistics only know averages, so SQLite drives an and of a common
// supertag and a common field value from one of its sets, reading every
// member and sorting them all, reads every trigram match of a common word
// and sorts them, and builds the whole set of a not before it walks. In an
// and of tags and fields with a field, the tags are looked up per block
// (EXISTS), so the field's set, read whole anyway, drives. For every small
// tree (under kMaxChoiceNodes nodes) the plan also carries a walking form
// in which each node is a test of one block: tags and fields a correlated
// EXISTS, a not of one a NOT EXISTS, a contains a LIKE (with the trigram
// index asked about that one block only where folding beyond ASCII could
// match what LIKE misses). It walks the updated_at index and stops at the
// limit. In the plain form of such a tree, starts_with, ends_with and
// equals of three characters or more read the trigram index's matches
// first and test only those. A sample counts how many of the kSampleBlocks
// most recently updated blocks the walking form matches: it is the start of
// that walk, so its hit rate says how far the walk goes. What reading the
// plain form's sets costs is the size of each, weighted by what one of its
// rows costs: a trigram set's size is estimated from the sample (its share
// of the sample, of all blocks), since counting its matches costs as much
// as reading them; the other sets are counted by a cost statement, each
// count stopped at the bound kCostCap names. The executor compares the two
// and picks the form. Both yield the same ids.
//
// A tree of one tag, one custom field or date range, or an and of such
// members and their nots, is answered from the query indexes instead
// (OrderedForm): each member that is not negated may drive, its entries read
// in answer order from the front of its index range, each entry's block
// tested against the other members (correlated EXISTS), until the page is
// full; a field's entries may instead be found by value and sorted. The
// executor counts each driver's entries (stopped at kCostCap) and drives
// from the fewest.
//
// Only fixed fragments, subquery and alias names, the built-in column
// names "heading", "created_at" and "updated_at" and the limit and offset
// as numbers are SQL text; every value of the tree is a named parameter
// ":p<n>" (an in/not_in list is one JSON array). Parameters and subqueries
// are numbered in the order planning asks for them, so two plans of one
// tree are identical.
//
// A custom field compares its stored text, as a real for lt/lte/gt/gte and
// numbers; lt/lte/gt/gte against a date (or date expression) compare the
// stored value's day instead ("YYYY-MM-DD", alone or with a time of day),
// and a stored value that is no such day matches none of them.
//
// The planner reads no database. Date expressions resolve against one UTC
// date read once per statement (weeks start on Monday).
//
// Refusals (invalid-argument, texts exact): "Array value not expected
// outside IN/NOT_IN"; "IN/NOT_IN requires a non-empty array value, got
// Discriminant(<k>)" with k the value kind's index (str 0 .. ref 6); "date
// underflow" / "date overflow"; "Query nesting too deep" past
// query::kMaxQueryDepth levels; "Query too large: more than 32766 values";
// those of regexp for a bad pattern ("Regex pattern too long", RE2's compile
// error). Names, titles and ids that match nothing simply match no block.
// An and/or without children plans into an empty group, which SQLite
// refuses as a syntax error when the statement is prepared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/status.h"
#include "query/tree.h"

namespace tavrin::query_exec {

// The largest limit a statement is given.
inline constexpr uint32_t kMaxQueryLimit = 5000;

// The most values one statement binds (the connection's variable limit).
inline constexpr size_t kMaxQueryParameters = 32766;

// The blocks the sample of a walking plan reads: enough to see a match in
// every few dozen blocks, few enough that reading them (pages that a plain
// form never needs) costs little.
inline constexpr uint32_t kSampleBlocks = 100;

// The parameter of the cost statement: where each of its counts stops.
inline constexpr std::string_view kCostCap = ":cap";

// Trees of this many nodes or more are planned in the plain form only.
inline constexpr size_t kMaxChoiceNodes = 64;

// A set the plain form reads, for the cost statement: "<tables> WHERE
// <rows>", and what one of its rows costs in units of one index row.
struct CostRows {
  std::string rows;
  uint32_t weight = 1;
  // When given, the rows are not counted: their number is estimated as the
  // share of the sample this test holds for, of all blocks.
  std::string sample_test;
};

// The member of a tree that drives an ordered form: which of the query
// indexes holds its entries, the condition that picks its index range, the
// test of each entry (a field's value), and the index of values that finds
// the entries the test holds for, where one does.
struct OrderedDriver {
  std::string_view table;  // "query_tag_order" or "query_field_order"
  std::string key;
  std::string test;
  std::string_view value_index;
  bool distinct = false;  // a block may stand in several of its entries
  uint8_t rank = 0;       // see OrderedForm
  std::string tag_tree;   // a tag with descendants: the subquery of their ids
};

// A bound value: integer, real or text.
using SqlValue = std::variant<int64_t, double, std::string>;

struct QueryParam {
  std::string name;  // ":p0", ":p1", ...
  SqlValue value;

  bool operator==(const QueryParam&) const = default;
};

// The state of planning one statement.
struct PlanContext {
  // Recursive walks: ("q<n>(columns)", SQL) in definition order.
  std::vector<std::pair<std::string, std::string>> subqueries;
  std::vector<QueryParam> parameters;                           // in creation order
  uint32_t next_param = 0;
  uint32_t next_subquery = 0;
  uint32_t next_alias = 0;  // "a<n>": the block alias inside an ancestor walk
  query::CalendarDate today;  // the UTC date date expressions resolve against
  // Tag and field members as correlated EXISTS rather than IN (the walking
  // form).
  bool correlated = false;
  // Tags alone as correlated EXISTS, so a field's set drives.
  bool tag_lookups = false;
  // The tree is planned in both forms: nodes whose forms differ take the
  // extra parameters their other form needs, so both forms have the same.
  bool choosing = false;
  std::vector<CostRows> member_rows;  // the walking form's notes of the plain form's sets
  std::vector<size_t> supertag_params;  // indices of parameters holding a supertag's id
  // The member whose entries in the query indexes drive the statement (an
  // ordered form), planned as a condition on the index's row; the others
  // test that row's block.
  const query::Node* driver = nullptr;
  OrderedDriver driven;  // what planning the driver found
};

// A tree the query indexes (src/db/schema/query_indexes.cc) can answer,
// driven by one of its members: a tag or a custom field (or date range),
// alone or in an and of such members and their nots. The member's entries
// are read in answer order and each entry's block is tested against the
// other members, up to the limit: `sql` reads them from the front of the
// member's index range, `by_value_sql` (for a field whose test an index of
// values serves) reads the entries the test holds for whole and sorts them.
struct OrderedForm {
  std::string sql;
  std::string by_value_sql;
  // "(SELECT count(*) ...)": the entries `by_value_sql` reads where there is
  // one, else those `sql` may read, counted only up to kCostCap.
  std::string count;
  // With `by_value_sql`: "(SELECT count(*) ...)" of the entries among the
  // first kSampleBlocks of the member's index range that its test holds
  // for, which tells how far `sql` would read to fill the page.
  std::string sample;
  // Among equal counts the lower drives: 0 a tag, whose entries stop at the
  // limit; 1 a field; 2 a tag with descendants, whose entries of several
  // tags are read and sorted (only each tag's first limit + offset of them
  // when the tag is the whole tree).
  uint8_t rank = 0;
};

struct PlannedQuery {
  std::string sql;
  std::vector<QueryParam> parameters;
  // The parameters that hold the tree's supertag references, in creation
  // order: planned before the references are resolved, they take the
  // resolved ids afterwards (the text does not change).
  std::vector<size_t> supertag_params;
  // For a tree that may walk (see above): the walking statement, the
  // sample and the cost statement (one count, with kCostCap bound too), all
  // with the same parameters as `sql`; otherwise empty. The sample's row:
  // the walking form's hits, the largest block rowid (about the number of
  // blocks), then the hits of each estimated set, whose rows cost
  // `estimated_weights` each. No cost statement when every set is
  // estimated.
  std::string walk_sql;
  std::string sample_sql;
  std::string cost_sql;
  std::vector<uint32_t> estimated_weights;
  // The lookups the walking form makes per block, one per set it notes.
  uint32_t walk_lookups = 0;
  // The plain form cannot start from a set: it walks the blocks as the
  // walking form does and reads its sets on top, so the walk is taken
  // whenever the sample allows.
  bool plain_walks = false;
  // For a tree the query indexes answer, one form per member that may
  // drive (in the tree's order), all with the same parameters as `sql`, and
  // the statement of their counts (one row: each form's count, then its
  // sample where it has one; with kCostCap bound too); otherwise empty.
  // These answer in place of `sql` and `walk_sql`.
  std::vector<OrderedForm> ordered;
  std::string ordered_counts_sql;
};

struct QueryPlanOptions {
  uint32_t limit = 500;  // capped at kMaxQueryLimit
  std::optional<uint32_t> offset;
  // The date expressions' today; none reads the current UTC date.
  std::optional<query::CalendarDate> today;
};

// The statement for a resolved tree, or the first planning refusal.
Result<PlannedQuery> build_query_statement(const query::Node& tree, const QueryPlanOptions& options);

// One node's condition on the block row `alias`.
struct QueryCondition {
  std::string sql;
  bool nullable = false;  // may be NULL where it does not hold
  // How deeply the text nests parentheses and how deep SQLite's
  // expression tree for it grows, both bounded by SQLite's parser.
  uint32_t parens = 3;
  uint32_t expr_depth = 4;
};

// Plans `node` (its children first) into `ctx`: the condition that holds
// for exactly the blocks the node matches.
Result<QueryCondition> plan_query_condition(const query::Node& node, PlanContext& ctx, std::string_view alias);

// ":p<n>" with the next parameter number; appends the value.
std::string add_query_param(PlanContext& ctx, SqlValue value);

// The bound form of a field value: str and ref their text, num a real,
// bool "true"/"false", date and date_expr "YYYY-MM-DD"; arr is refused.
Result<SqlValue> query_value_to_sql(const query::Value& value, const query::CalendarDate& today);

// The date an expression stands for, relative to `today`.
Result<query::CalendarDate> resolve_date_expr(const query::DateExpr& expr, const query::CalendarDate& today);

// The current calendar date in UTC.
query::CalendarDate utc_today();

}  // namespace tavrin::query_exec

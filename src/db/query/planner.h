// The query planner: one query tree (supertag references already resolved
// to ids) becomes one SQLite statement over block ids with bound
// parameters.
//
// Every node becomes a named subquery (a common table expression "q<n>")
// selecting block ids; and/or/not combine their children's subqueries with
// INTERSECT/UNION/EXCEPT, the walks over the outline, the supertag forest
// and semantic relations are recursive subqueries. The statement ends with
//   SELECT DISTINCT q.id FROM <root> q JOIN blocks b ON q.id = b.id
//   ORDER BY b.updated_at DESC
//   LIMIT <limit> [OFFSET <offset>]
// so ids of blocks that no longer exist drop out and the most recently
// updated block comes first (ties in no fixed order).
//
// Only fixed fragments, subquery names, the built-in column names
// "heading", "created_at" and "updated_at" and the limit and offset as
// numbers are SQL text; every value of the tree is a named parameter
// ":p<n>". Parameters and subqueries are numbered in the order planning
// asks for them, so two plans of one tree are identical.
//
// The planner reads no database. Date expressions resolve against one UTC
// date read once per statement (weeks start on Monday).
//
// Refusals (invalid-argument, texts exact): "Array value not expected
// outside IN/NOT_IN"; "IN/NOT_IN requires a non-empty array value, got
// Discriminant(<k>)" with k the value kind's index (str 0 .. ref 6); "date
// underflow" / "date overflow"; "Query nesting too deep" past
// query::kMaxQueryDepth levels. Names, titles and ids that match nothing
// simply give empty subqueries. An and/or without children plans into an
// empty subquery body, which SQLite refuses when the statement is prepared.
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

// A bound value: integer, real or text.
using SqlValue = std::variant<int64_t, double, std::string>;

struct QueryParam {
  std::string name;  // ":p0", ":p1", ...
  SqlValue value;

  bool operator==(const QueryParam&) const = default;
};

// The state of planning one statement.
struct PlanContext {
  std::vector<std::pair<std::string, std::string>> subqueries;  // (name, SQL) in definition order
  std::vector<QueryParam> parameters;                           // in creation order
  uint32_t next_param = 0;
  uint32_t next_subquery = 0;
  query::CalendarDate today;  // the UTC date date expressions resolve against
};

struct PlannedQuery {
  std::string sql;
  std::vector<QueryParam> parameters;
};

struct QueryPlanOptions {
  uint32_t limit = 500;  // capped at kMaxQueryLimit
  std::optional<uint32_t> offset;
  // The date expressions' today; none reads the current UTC date.
  std::optional<query::CalendarDate> today;
};

// The statement for a resolved tree, or the first planning refusal.
Result<PlannedQuery> build_query_statement(const query::Node& tree, const QueryPlanOptions& options);

// Plans `node` (its children first) into `ctx` and answers the name of the
// subquery holding its block ids.
Result<std::string> plan_query_sql(const query::Node& node, PlanContext& ctx);

// ":p<n>" with the next parameter number; appends the value.
std::string add_query_param(PlanContext& ctx, SqlValue value);
// "q<n>" with the next subquery number; appends the definition.
std::string add_query_cte(PlanContext& ctx, std::string sql);

// The bound form of a field value: str and ref their text, num a real,
// bool "true"/"false", date and date_expr "YYYY-MM-DD"; arr is refused.
Result<SqlValue> query_value_to_sql(const query::Value& value, const query::CalendarDate& today);

// The date an expression stands for, relative to `today`.
Result<query::CalendarDate> resolve_date_expr(const query::DateExpr& expr, const query::CalendarDate& today);

// The current calendar date in UTC.
query::CalendarDate utc_today();

}  // namespace tavrin::query_exec

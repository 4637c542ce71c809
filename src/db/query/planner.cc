// Query planner: node kinds to subqueries, values to parameters, dates to
// calendar days.
#include "db/query/planner.h"

#include <algorithm>
#include <chrono>

#include "common/strings.h"

namespace tavrin::query_exec {

namespace {

using query::CalendarDate;
using query::Cmp;
using query::DateExpr;
using query::DateExprKind;
using query::Node;
using query::NodeKind;
using query::TextCmp;
using query::Value;
using query::ValueKind;

// ---- Calendar arithmetic over day numbers (days since 1970-01-01) ----

// The calendar range date expressions may reach, that of std::chrono::year.
constexpr int64_t kMinYear = -32767;
constexpr int64_t kMaxYear = 32767;

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CalendarDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  return CalendarDate{static_cast<int32_t>(y), static_cast<uint8_t>(m), static_cast<uint8_t>(d)};
}

const int64_t kMinDay = days_from_civil(kMinYear, 1, 1);
const int64_t kMaxDay = days_from_civil(kMaxYear, 12, 31);

int64_t day_number(const CalendarDate& d) {
  return days_from_civil(d.year, d.month, d.day);
}

Result<CalendarDate> minus_days(const CalendarDate& d, int64_t n) {
  const int64_t z = day_number(d) - n;
  if (z < kMinDay) return Status::invalid_argument("date underflow");
  return civil_from_days(z);
}

Result<CalendarDate> plus_days(const CalendarDate& d, int64_t n) {
  const int64_t z = day_number(d) + n;
  if (z > kMaxDay) return Status::invalid_argument("date overflow");
  return civil_from_days(z);
}

// Monday 0 .. Sunday 6; 1970-01-01 was a Thursday.
int64_t days_since_monday(const CalendarDate& d) {
  const int64_t z = day_number(d);
  return ((z % 7) + 7 + 3) % 7;
}

CalendarDate monday_of(const CalendarDate& today) {
  auto monday = minus_days(today, days_since_monday(today));
  return monday.ok() ? *monday : today;
}

// ---- Fixed fragments ----

std::string_view cmp_operator(Cmp c) {
  switch (c) {
    case Cmp::kEq: return "=";
    case Cmp::kNeq: return "!=";
    case Cmp::kLt: return "<";
    case Cmp::kLte: return "<=";
    case Cmp::kGt: return ">";
    case Cmp::kGte: return ">=";
    case Cmp::kIn: return "IN";
    case Cmp::kNotIn: return "NOT IN";
  }
  return "=";
}

// The built-in block columns a field or date range may name, spliced as
// these constants, never as the tree's text.
std::optional<std::string_view> builtin_column(std::string_view name) {
  for (std::string_view c : {"heading", "created_at", "updated_at"}) {
    if (name == c) return c;
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += sep;
    out += parts[i];
  }
  return out;
}

// "<operator> <right-hand side>" with their parameters taken in order.
struct Comparison {
  std::string_view op;
  std::string rhs;
};

Result<Comparison> plan_comparison(PlanContext& ctx, Cmp cmp, const Value& value) {
  if (cmp == Cmp::kIn || cmp == Cmp::kNotIn) {
    if (value.kind() != ValueKind::kArr || value.as_arr().empty()) {
      return Status::invalid_argument("IN/NOT_IN requires a non-empty array value, got Discriminant(" +
                                      std::to_string(static_cast<int>(value.kind())) + ")");
    }
    std::vector<std::string> names;
    for (const Value& item : value.as_arr()) {
      TAVRIN_ASSIGN_OR_RETURN(SqlValue v, query_value_to_sql(item, ctx.today));
      names.push_back(add_query_param(ctx, std::move(v)));
    }
    return Comparison{cmp_operator(cmp), "(" + join(names, ", ") + ")"};
  }
  TAVRIN_ASSIGN_OR_RETURN(SqlValue v, query_value_to_sql(value, ctx.today));
  return Comparison{cmp_operator(cmp), add_query_param(ctx, std::move(v))};
}

Result<std::string> plan_field(PlanContext& ctx, const Node::Field& f) {
  if (auto column = builtin_column(f.id)) {
    TAVRIN_ASSIGN_OR_RETURN(Comparison c, plan_comparison(ctx, f.cmp, f.value));
    return add_query_cte(
        ctx, "SELECT b.id FROM blocks b WHERE b." + std::string(*column) + " " + std::string(c.op) + " " + c.rhs);
  }
  const std::string name = add_query_param(ctx, f.id);
  TAVRIN_ASSIGN_OR_RETURN(Comparison c, plan_comparison(ctx, f.cmp, f.value));
  const bool numeric = f.cmp == Cmp::kLt || f.cmp == Cmp::kLte || f.cmp == Cmp::kGt || f.cmp == Cmp::kGte ||
                       f.value.kind() == ValueKind::kNum;
  // The comment stays fixed text: the field's name and value are bound,
  // never written into the statement.
  std::string sql =
      "-- field filter: custom field by name\n"
      "SELECT fv.block_id AS id\n"
      "FROM field_values fv\n"
      "JOIN field_definitions fd ON fv.field_def_id = fd.id\n"
      "WHERE fd.name = " +
      name + "\nAND " + (numeric ? "CAST(fv.value AS REAL)" : "fv.value") + " " + std::string(c.op) + " " + c.rhs;
  return add_query_cte(ctx, std::move(sql));
}

std::string plan_content(PlanContext& ctx, const Node::Content& c) {
  switch (c.cmp) {
    case TextCmp::kContains: {
      std::string term = std::string(trim_unicode(replace_all(c.value, "\"", " ")));
      const std::string phrase = add_query_param(ctx, "\"" + term + "\"");
      const std::string pattern = add_query_param(ctx, "%" + escape_like(c.value) + "%");
      // The trigram index finds case variants beyond ASCII; LIKE finds
      // terms too short for trigrams. One scan serves both.
      return add_query_cte(ctx,
                           "SELECT b.id FROM blocks b\n"
                           "WHERE b.rowid IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH " +
                               phrase + ")\nOR b.content LIKE " + pattern + " ESCAPE '\\'");
    }
    case TextCmp::kStartsWith: {
      const std::string pattern = add_query_param(ctx, escape_like(c.value) + "%");
      return add_query_cte(ctx, "SELECT b.id FROM blocks b WHERE b.content LIKE " + pattern + " ESCAPE '\\'");
    }
    case TextCmp::kEndsWith: {
      const std::string pattern = add_query_param(ctx, "%" + escape_like(c.value));
      return add_query_cte(ctx, "SELECT b.id FROM blocks b WHERE b.content LIKE " + pattern + " ESCAPE '\\'");
    }
    case TextCmp::kRegex: {
      const std::string p = add_query_param(ctx, c.value);
      return add_query_cte(ctx, "SELECT b.id FROM blocks b WHERE regexp(" + p + ", b.content)");
    }
    case TextCmp::kEquals: {
      const std::string p = add_query_param(ctx, c.value);
      return add_query_cte(ctx, "SELECT b.id FROM blocks b WHERE b.content = " + p);
    }
  }
  return add_query_cte(ctx, "SELECT b.id FROM blocks b WHERE 0");
}

std::string next_subquery_name(PlanContext& ctx) {
  return "q" + std::to_string(ctx.next_subquery++);
}

std::string plan_semantic_relation(PlanContext& ctx, const Node::SemanticRelation& r) {
  const std::string y = add_query_param(ctx, r.relation_type);
  const std::string x = add_query_param(ctx, r.target_block_id);
  const std::string a = next_subquery_name(ctx);
  const std::string s = r.incoming ? "r.target_block_id" : "r.source_block_id";
  const std::string m = r.incoming ? "r.source_block_id" : "r.target_block_id";
  const std::string type_match =
      "(t.id=" + y + " OR t.name=" + y + " OR t.forward_label=" + y + " OR t.inverse_label=" + y + ")";
  if (r.max_depth <= 1) {
    ctx.subqueries.emplace_back(a, "SELECT " + s +
                                       " AS id FROM semantic_relations r JOIN semantic_relation_types t ON "
                                       "t.id=r.relation_type_id WHERE " +
                                       m + "=" + x + " AND " + type_match);
    return a;
  }
  const std::string d = add_query_param(ctx, static_cast<int64_t>(std::min<uint32_t>(r.max_depth, 5)));
  const std::string b = next_subquery_name(ctx);
  ctx.subqueries.emplace_back(
      b, "SELECT " + s +
             " AS id,1 AS depth FROM semantic_relations r JOIN semantic_relation_types t ON t.id=r.relation_type_id "
             "WHERE " +
             m + "=" + x + " AND " + type_match + " UNION SELECT " + s + ",path.depth+1 FROM " + b +
             " path JOIN semantic_relations r ON " + m +
             "=path.id JOIN semantic_relation_types t ON t.id=r.relation_type_id WHERE path.depth<" + d + " AND " +
             type_match);
  ctx.subqueries.emplace_back(a, "SELECT DISTINCT id FROM " + b);
  return a;
}

Result<std::string> plan_date_range(PlanContext& ctx, const Node::DateRange& r) {
  TAVRIN_ASSIGN_OR_RETURN(CalendarDate from, resolve_date_expr(r.range.from, ctx.today));
  TAVRIN_ASSIGN_OR_RETURN(CalendarDate to, resolve_date_expr(r.range.to, ctx.today));
  const std::string f = add_query_param(ctx, query::format_calendar_date(from));
  const std::string t = add_query_param(ctx, query::format_calendar_date(to));
  if (auto column = builtin_column(r.field_id)) {
    return add_query_cte(ctx,
                         "SELECT b.id FROM blocks b WHERE b." + std::string(*column) + " BETWEEN " + f + " AND " + t);
  }
  const std::string n = add_query_param(ctx, r.field_id);
  return add_query_cte(ctx,
                       "-- date_range: custom field between two dates\n"
                       "SELECT fv.block_id AS id\n"
                       "FROM field_values fv\n"
                       "JOIN field_definitions fd ON fv.field_def_id = fd.id\n"
                       "WHERE fd.name = " +
                           n + "\nAND fv.value BETWEEN " + f + " AND " + t);
}

Result<std::string> plan_group(PlanContext& ctx, const std::vector<Node>& children, std::string_view op) {
  std::vector<std::string> parts;
  parts.reserve(children.size());
  for (const Node& child : children) {
    TAVRIN_ASSIGN_OR_RETURN(std::string name, plan_query_sql(child, ctx));
    parts.push_back("SELECT id FROM " + name);
  }
  return add_query_cte(ctx, join(parts, op));
}

}  // namespace

std::string add_query_param(PlanContext& ctx, SqlValue value) {
  std::string name = ":p" + std::to_string(ctx.next_param++);
  ctx.parameters.push_back({name, std::move(value)});
  return name;
}

std::string add_query_cte(PlanContext& ctx, std::string sql) {
  std::string name = next_subquery_name(ctx);
  ctx.subqueries.emplace_back(name, std::move(sql));
  return name;
}

CalendarDate utc_today() {
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return civil_from_days(days.time_since_epoch().count());
}

Result<CalendarDate> resolve_date_expr(const DateExpr& expr, const CalendarDate& today) {
  switch (expr.kind) {
    case DateExprKind::kAbsolute: return expr.date;
    case DateExprKind::kToday: return today;
    case DateExprKind::kYesterday: return minus_days(today, 1);
    case DateExprKind::kTomorrow: return plus_days(today, 1);
    case DateExprKind::kThisWeek: return monday_of(today);
    case DateExprKind::kLastWeek: return minus_days(monday_of(today), 7);
    case DateExprKind::kNextWeek: return plus_days(monday_of(today), 7);
    case DateExprKind::kThisMonth: return CalendarDate{today.year, today.month, 1};
    case DateExprKind::kLastNDays: return minus_days(today, expr.days);
    case DateExprKind::kOverdue: return today;
  }
  return today;
}

Result<SqlValue> query_value_to_sql(const Value& value, const CalendarDate& today) {
  switch (value.kind()) {
    case ValueKind::kStr: return SqlValue(value.as_str());
    case ValueKind::kNum: return SqlValue(value.as_num());
    case ValueKind::kBool: return SqlValue(std::string(value.as_bool() ? "true" : "false"));
    case ValueKind::kArr: return Status::invalid_argument("Array value not expected outside IN/NOT_IN");
    case ValueKind::kDate: return SqlValue(query::format_calendar_date(value.as_date()));
    case ValueKind::kDateExpr: {
      TAVRIN_ASSIGN_OR_RETURN(CalendarDate d, resolve_date_expr(value.as_date_expr(), today));
      return SqlValue(query::format_calendar_date(d));
    }
    case ValueKind::kRef: return SqlValue(value.as_ref().value);
  }
  return SqlValue(std::string());
}

Result<std::string> plan_query_sql(const Node& node, PlanContext& ctx) {
  switch (node.kind()) {
    case NodeKind::kAnd: return plan_group(ctx, node.as<Node::And>().children, "\nINTERSECT\n");
    case NodeKind::kOr: return plan_group(ctx, node.as<Node::Or>().children, "\nUNION\n");
    case NodeKind::kNot: {
      TAVRIN_ASSIGN_OR_RETURN(std::string child, plan_query_sql(*node.as<Node::Not>().child, ctx));
      return add_query_cte(ctx, "SELECT b.id FROM blocks b\nEXCEPT\nSELECT id FROM " + child);
    }
    case NodeKind::kSupertag: {
      const auto& s = node.as<Node::Supertag>();
      const std::string p = add_query_param(ctx, s.id);
      if (!s.include_descendants) {
        return add_query_cte(ctx,
                             "-- supertag filter by id\n"
                             "SELECT b.id FROM blocks b\n"
                             "JOIN block_supertags bs ON b.id = bs.block_id\n"
                             "WHERE bs.supertag_id = " +
                                 p);
      }
      const std::string t = next_subquery_name(ctx);
      ctx.subqueries.emplace_back(t,
                                  "-- supertag_tree: root by id, then walk children\n"
                                  "SELECT id FROM supertags WHERE id = " +
                                      p + "\nUNION\nSELECT s.id FROM supertags s JOIN " + t +
                                      " t ON s.parent_id = t.id");
      return add_query_cte(ctx,
                           "SELECT b.id FROM blocks b JOIN block_supertags bs ON b.id = bs.block_id WHERE "
                           "bs.supertag_id IN (SELECT id FROM " +
                               t + ")");
    }
    case NodeKind::kField: return plan_field(ctx, node.as<Node::Field>());
    case NodeKind::kContent: return plan_content(ctx, node.as<Node::Content>());
    case NodeKind::kPage: {
      const query::PageRef& ref = node.as<Node::Page>().ref;
      switch (ref.kind) {
        case query::PageRefKind::kIsJournal:
          return add_query_cte(ctx,
                               "SELECT b.id FROM blocks b\n"
                               "JOIN pages p ON b.page_id = p.id\n"
                               "WHERE p.is_journal = 1");
        case query::PageRefKind::kId: {
          const std::string p = add_query_param(ctx, ref.value);
          return add_query_cte(ctx, "SELECT b.id FROM blocks b WHERE b.page_id = " + p);
        }
        case query::PageRefKind::kTitle: {
          const std::string p = add_query_param(ctx, ref.value);
          return add_query_cte(ctx,
                               "SELECT b.id FROM blocks b\n"
                               "JOIN pages p ON b.page_id = p.id\n"
                               "WHERE p.title = " +
                                   p);
        }
      }
      return add_query_cte(ctx, "SELECT b.id FROM blocks b WHERE 0");
    }
    case NodeKind::kAncestor: {
      TAVRIN_ASSIGN_OR_RETURN(std::string child, plan_query_sql(*node.as<Node::Ancestor>().child, ctx));
      const std::string t = next_subquery_name(ctx);
      ctx.subqueries.emplace_back(t,
                                  "-- ancestor_tree: walk down from ancestor blocks to all descendants\n"
                                  "SELECT id FROM " +
                                      child + "\nUNION\nSELECT b.id FROM blocks b JOIN " + t +
                                      " t ON b.parent_id = t.id");
      return add_query_cte(ctx, "SELECT id FROM " + t);
    }
    case NodeKind::kLinksTo: {
      const std::string p = add_query_param(ctx, node.as<Node::LinksTo>().id);
      return add_query_cte(ctx,
                           "-- links_to: source blocks that link to page [[name]]\n"
                           "SELECT l.source_block_id AS id\n"
                           "FROM links l\n"
                           "JOIN pages p ON l.target_page_id = p.id\n"
                           "WHERE p.title = " +
                               p);
    }
    case NodeKind::kLinkedFrom: {
      const std::string p = add_query_param(ctx, node.as<Node::LinkedFrom>().id);
      return add_query_cte(ctx,
                           "-- linked_from: target blocks linked from page [[name]]\n"
                           "SELECT l.target_block_id AS id\n"
                           "FROM links l\n"
                           "JOIN blocks src_b ON l.source_block_id = src_b.id\n"
                           "JOIN pages p ON src_b.page_id = p.id\n"
                           "WHERE p.title = " +
                               p + "\nAND l.target_block_id IS NOT NULL");
    }
    case NodeKind::kSemanticRelation: return plan_semantic_relation(ctx, node.as<Node::SemanticRelation>());
    case NodeKind::kDateRange: return plan_date_range(ctx, node.as<Node::DateRange>());
    case NodeKind::kParent: {
      const auto& p = node.as<Node::Parent>();
      const std::string id = add_query_param(ctx, p.block_id);
      if (!p.include_descendants) {
        return add_query_cte(ctx,
                             "-- parent: direct children of the given block\n"
                             "SELECT id FROM blocks WHERE parent_id = " +
                                 id);
      }
      const std::string t = next_subquery_name(ctx);
      ctx.subqueries.emplace_back(t,
                                  "-- parent_tree: all descendants of the given block\n"
                                  "SELECT id FROM blocks WHERE parent_id = " +
                                      id + "\nUNION\nSELECT b.id FROM blocks b JOIN " + t + " t ON b.parent_id = t.id");
      return add_query_cte(ctx, "SELECT id FROM " + t);
    }
  }
  return Status::internal("unknown query node kind");
}

Result<PlannedQuery> build_query_statement(const Node& tree, const QueryPlanOptions& options) {
  if (query::query_depth(tree) > query::kMaxQueryDepth) {
    return Status::invalid_argument(std::string(query::kQueryTooDeepMessage));
  }
  PlanContext ctx;
  ctx.today = options.today ? *options.today : utc_today();
  TAVRIN_ASSIGN_OR_RETURN(std::string root, plan_query_sql(tree, ctx));
  const uint32_t limit = std::min(options.limit, kMaxQueryLimit);
  std::string sql = "WITH RECURSIVE ";
  for (size_t i = 0; i < ctx.subqueries.size(); ++i) {
    if (i != 0) sql += ",\n";
    sql += ctx.subqueries[i].first;
    sql += " AS (\n";
    sql += ctx.subqueries[i].second;
    sql += "\n)";
  }
  sql += "\nSELECT DISTINCT q.id FROM " + root + " q JOIN blocks b ON q.id = b.id ORDER BY b.updated_at DESC";
  sql += "\nLIMIT " + std::to_string(limit);
  if (options.offset) sql += " OFFSET " + std::to_string(*options.offset);
  return PlannedQuery{std::move(sql), std::move(ctx.parameters)};
}

}  // namespace tavrin::query_exec

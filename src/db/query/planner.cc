// Query planner: node kinds to conditions and subqueries, values to
// parameters, wide groups into runs. Dates are planner_dates.cc, the
// statement around the condition planner_statement.cc.
#include "db/query/planner.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/json_text.h"
#include "common/strings.h"
#include "db/query/planner_internal.h"
#include "db/regexp.h"

namespace tavrin::query_exec {

namespace {

using internal::builtin_column;
using internal::code_points;
using query::CalendarDate;
using query::Cmp;
using query::Node;
using query::NodeKind;
using query::TextCmp;
using query::Value;
using query::ValueKind;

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

// "<operator> <right-hand side>" with their parameters taken in order. A
// list goes as one JSON array read by json_each, so no list runs into
// SQLite's limit on bound variables.
struct Comparison {
  std::string_view op;
  std::string rhs;
};

// One element of an in/not_in list as JSON that json_each reads back as the
// same SQL value: a real always as a real (infinities too, which the JSON
// writer would make null), texts and integers as they are.
void append_list_item(std::string& list, const SqlValue& v) {
  if (const double* d = std::get_if<double>(&v); d && std::isinf(*d)) {
    list += *d > 0 ? "9e999" : "-9e999";
    return;
  }
  std::visit([&](const auto& x) { jsontext::append(list, x); }, v);
}

Result<Comparison> plan_comparison(PlanContext& ctx, Cmp cmp, const Value& value) {
  if (cmp == Cmp::kIn || cmp == Cmp::kNotIn) {
    if (value.kind() != ValueKind::kArr || value.as_arr().empty()) {
      return Status::invalid_argument("IN/NOT_IN requires a non-empty array value, got Discriminant(" +
                                      std::to_string(static_cast<int>(value.kind())) + ")");
    }
    std::string list = "[";
    for (const Value& item : value.as_arr()) {
      TAVRIN_ASSIGN_OR_RETURN(SqlValue v, query_value_to_sql(item, ctx.today));
      if (list.size() > 1) list += ',';
      append_list_item(list, v);
    }
    list += ']';
    // The elements as texts: compared with a text column, a bound list's
    // numbers take the column's text affinity (2.5 as "2.5", 3 as "3.0"),
    // which the rows of json_each do not; CAST writes a number's text the
    // same way. Against the integer column heading a text compares as the
    // number it spells, as a bound one does.
    return Comparison{cmp_operator(cmp),
                      "(SELECT CAST(value AS TEXT) FROM json_each(" + add_query_param(ctx, list) + "))"};
  }
  TAVRIN_ASSIGN_OR_RETURN(SqlValue v, query_value_to_sql(value, ctx.today));
  return Comparison{cmp_operator(cmp), add_query_param(ctx, std::move(v))};
}

// A condition that is never NULL: a block that does not match is false.
QueryCondition sure(std::string sql) {
  return QueryCondition{std::move(sql), false};
}

// A condition over a block column, NULL where the column is (heading, a
// top-level block's parent_id).
QueryCondition maybe_null(std::string sql) {
  return QueryCondition{std::move(sql), true};
}

std::string id_in(std::string_view alias, std::string_view subquery) {
  return std::string(alias) + ".id IN (" + std::string(subquery) + ")";
}

// The block is one of the rows `column` names in `from` under `rows` (which
// picks the rows an index finds) and `test` (checked on each of them, may
// be empty): as "id IN (...)", which SQLite may read once as a set or drive
// from, or, when the statement walks the blocks, as a correlated EXISTS, one
// index lookup per block walked; the walk also notes the rows the set would
// read, for its cost.
std::string member_of(PlanContext& ctx, bool lookup, std::string_view b, std::string_view column,
                      std::string_view from, const std::string& rows, const std::string& test) {
  const std::string where = test.empty() ? rows : rows + " AND " + test;
  if (ctx.correlated) ctx.member_rows.push_back({std::string(from) + " WHERE " + rows, 1});
  if (lookup) {
    return "EXISTS (SELECT 1 FROM " + std::string(from) + " WHERE " + std::string(column) + " = " + std::string(b) +
           ".id AND " + where + ")";
  }
  return id_in(b, "SELECT " + std::string(column) + " FROM " + std::string(from) + " WHERE " + where);
}

constexpr std::string_view kFieldRows =
    "field_values fv JOIN field_definitions fd ON fv.field_def_id = fd.id";

bool is_field_ordering(Cmp c) {
  return c == Cmp::kLt || c == Cmp::kLte || c == Cmp::kGt || c == Cmp::kGte;
}

// A stored field value read as a calendar day: "YYYY-MM-DD" alone or
// followed by a time of day ("T" or a blank, then "HH:MM", anything after),
// the day taken as written, without shifting it by a zone. The "+0 days"
// modifier makes SQLite carry the day through its day count, so a day the
// calendar lacks (the 30th of February) comes back different and the value
// is no date; a value that is no date fails every ordering.
std::string value_day(std::string_view value) {
  return "substr(" + std::string(value) + ", 1, 10)";
}
std::string value_is_day(std::string_view value) {
  const std::string v(value);
  return "date(substr(" + v + ", 1, 10), '+0 days') = substr(" + v + ", 1, 10) AND (length(" + v + ") = 10 OR substr(" +
         v + ", 11) GLOB '[T ][0-9][0-9]:[0-9][0-9]*')";
}

// The bound day an ordering compares stored days with. Stored days have
// four-digit years, and their texts sort as the days do; a day beyond that
// range binds a text that sorts past every stored day on the same side.
Result<std::string> ordering_day_text(const Value& value, const CalendarDate& today) {
  CalendarDate day = value.kind() == ValueKind::kDate ? value.as_date() : CalendarDate{};
  if (value.kind() == ValueKind::kDateExpr) {
    TAVRIN_ASSIGN_OR_RETURN(day, resolve_date_expr(value.as_date_expr(), today));
  }
  if (day.year > 9999) return std::string("9999-99-99");
  if (day.year < 0) return std::string("0000-00-00");
  return query::format_calendar_date(day);
}

// The query indexes' indexes of field values (src/db/schema/query_indexes.cc).
constexpr std::string_view kValueIndex = "idx_query_field_order_value";
constexpr std::string_view kNumberIndex = "idx_query_field_order_number";

// A custom field's test of one stored value (`value`, a column holding the
// text, and `number`, the text as a real: CAST(value AS REAL) or the column
// holding it), with its parameters taken after the name's, and the index of
// values that finds the rows it holds for, where one does (none for
// neq/not_in, which hold for nearly every value, and for orderings by day).
struct FieldTest {
  std::string sql;
  std::string_view index;
};

Result<FieldTest> field_value_test(PlanContext& ctx, const Node::Field& f, std::string_view value,
                                   std::string_view number) {
  if (is_field_ordering(f.cmp) && (f.value.kind() == ValueKind::kDate || f.value.kind() == ValueKind::kDateExpr)) {
    TAVRIN_ASSIGN_OR_RETURN(std::string day, ordering_day_text(f.value, ctx.today));
    const std::string rhs = add_query_param(ctx, std::move(day));
    return FieldTest{
        value_is_day(value) + " AND " + value_day(value) + " " + std::string(cmp_operator(f.cmp)) + " " + rhs, {}};
  }
  TAVRIN_ASSIGN_OR_RETURN(Comparison c, plan_comparison(ctx, f.cmp, f.value));
  const bool numeric = is_field_ordering(f.cmp) || f.value.kind() == ValueKind::kNum;
  std::string_view index;
  if (f.cmp == Cmp::kEq || f.cmp == Cmp::kIn || is_field_ordering(f.cmp)) index = numeric ? kNumberIndex : kValueIndex;
  const std::string expr(numeric ? number : value);
  return FieldTest{expr + " " + std::string(c.op) + " " + c.rhs, index};
}

Result<QueryCondition> plan_field(PlanContext& ctx, const Node::Field& f, std::string_view b) {
  if (auto column = builtin_column(f.id)) {
    TAVRIN_ASSIGN_OR_RETURN(Comparison c, plan_comparison(ctx, f.cmp, f.value));
    return maybe_null(std::string(b) + "." + std::string(*column) + " " + std::string(c.op) + " " + c.rhs);
  }
  const std::string name = add_query_param(ctx, f.id);
  TAVRIN_ASSIGN_OR_RETURN(FieldTest test, field_value_test(ctx, f, "fv.value", "CAST(fv.value AS REAL)"));
  return sure(member_of(ctx, ctx.correlated, b, "fv.block_id", kFieldRows, "fd.name = " + name, test.sql));
}

bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

// The trigram index's matches of a phrase, after "MATCH".
constexpr std::string_view kTrigramRows = "blocks_fts WHERE blocks_fts MATCH ";
// Reading one of them (its postings decoded, its row fetched for the sort)
// costs about this many rows of another set, a little less than walking
// one block, as measured on the query benchmark. Counting them costs as
// much as reading them, so their number is estimated from the sample
// instead.
constexpr uint32_t kTrigramRowWeight = 3;

// The phrase the trigram index finds wherever `text` stands, case folded:
// its double quotes doubled.
std::string trigram_phrase(std::string_view text) {
  return "\"" + replace_all(std::string(text), "\"", "\"\"") + "\"";
}

// `test` on the content, which implies the content holds `text`: in the
// plain form of a tree that may walk, and for three characters or more, the
// trigram index's matches are read first and only they are tested.
std::string trigram_prefiltered(PlanContext& ctx, std::string_view b, std::string_view text, std::string test) {
  if (!ctx.choosing || code_points(text) < 3) return test;
  const std::string phrase = add_query_param(ctx, trigram_phrase(text));
  const std::string anywhere = add_query_param(ctx, "%" + escape_like(text) + "%");
  if (ctx.correlated) {
    ctx.member_rows.push_back({std::string(kTrigramRows) + phrase, kTrigramRowWeight,
                               std::string(b) + ".content LIKE " + anywhere + " ESCAPE '\\'"});
    return test;
  }
  return "(" + std::string(b) + ".rowid IN (SELECT rowid FROM " + std::string(kTrigramRows) + phrase + ") AND " +
         test + ")";
}

Result<QueryCondition> plan_content(PlanContext& ctx, const Node::Content& c, std::string_view b) {
  const std::string content = std::string(b) + ".content";
  switch (c.cmp) {
    case TextCmp::kContains: {
      // A block matches when the trigram index finds the phrase (case folded
      // beyond ASCII) or LIKE finds the text as given (terms too short for
      // trigrams). Without double quotes and with three characters or more,
      // every LIKE match is also an index match, so the index alone answers
      // and the statement never tests LIKE on every block; below three
      // characters the index finds nothing and LIKE alone answers.
      const std::string term = std::string(trim_unicode(replace_all(c.value, "\"", " ")));
      const bool quoted = c.value.find('"') != std::string::npos;
      const std::string index_match =
          std::string(b) + ".rowid IN (SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ";
      const std::string like = " ESCAPE '\\'";
      if (code_points(term) < 3) {
        const std::string pattern = add_query_param(ctx, "%" + escape_like(c.value) + "%");
        return sure(content + " LIKE " + pattern + like);
      }
      const std::string phrase = add_query_param(ctx, "\"" + term + "\"");
      std::string pattern;
      if (quoted) pattern = add_query_param(ctx, "%" + escape_like(c.value) + "%");
      // The walking form tests each block with LIKE. For an ASCII term on
      // ASCII text LIKE and the index agree (both fold ASCII case only);
      // text beyond ASCII may fold onto the term where LIKE sees no match,
      // so for such a block the index is asked about that block alone.
      const bool by_like = ctx.choosing && all_ascii(term);
      // (Text beyond ASCII, or with a NUL, is longer in bytes than in
      // characters: a test far cheaper than any pattern.)
      std::string term_pattern;
      if (by_like) term_pattern = add_query_param(ctx, "%" + escape_like(term) + "%");
      if (by_like && ctx.correlated) {
        ctx.member_rows.push_back(
            {std::string(kTrigramRows) + phrase, kTrigramRowWeight, content + " LIKE " + term_pattern + like});
        std::string test = "(" + content + " LIKE " + term_pattern + like + " OR (length(CAST(" + content +
                           " AS BLOB)) != length(" + content + ") AND EXISTS (SELECT 1 FROM " +
                           std::string(kTrigramRows) + phrase + " AND rowid = " + std::string(b) + ".rowid)))";
        if (quoted) test = "(" + content + " LIKE " + pattern + like + " OR " + test + ")";
        return sure(test);
      }
      if (!quoted) return sure(index_match + phrase + ")");
      return sure("(" + index_match + phrase + ") OR " + content + " LIKE " + pattern + like + ")");
    }
    case TextCmp::kStartsWith: {
      const std::string pattern = add_query_param(ctx, escape_like(c.value) + "%");
      return sure(trigram_prefiltered(ctx, b, c.value, content + " LIKE " + pattern + " ESCAPE '\\'"));
    }
    case TextCmp::kEndsWith: {
      const std::string pattern = add_query_param(ctx, "%" + escape_like(c.value));
      return sure(trigram_prefiltered(ctx, b, c.value, content + " LIKE " + pattern + " ESCAPE '\\'"));
    }
    case TextCmp::kRegex: {
      // Refused here even when no block would reach the function.
      TAVRIN_RETURN_IF_ERROR(db::check_regexp_pattern(c.value));
      const std::string p = add_query_param(ctx, c.value);
      return sure("regexp(" + p + ", " + content + ")");
    }
    case TextCmp::kEquals: {
      const std::string p = add_query_param(ctx, c.value);
      return sure(trigram_prefiltered(ctx, b, c.value, content + " = " + p));
    }
  }
  return sure("0");
}

std::string next_subquery_name(PlanContext& ctx) {
  return "q" + std::to_string(ctx.next_subquery++);
}

std::string plan_semantic_relation(PlanContext& ctx, const Node::SemanticRelation& r, std::string_view b) {
  const std::string y = add_query_param(ctx, r.relation_type);
  const std::string x = add_query_param(ctx, r.target_block_id);
  const std::string s = r.incoming ? "r.target_block_id" : "r.source_block_id";
  const std::string m = r.incoming ? "r.source_block_id" : "r.target_block_id";
  const std::string type_match =
      "(t.id=" + y + " OR t.name=" + y + " OR t.forward_label=" + y + " OR t.inverse_label=" + y + ")";
  const std::string first_step = "SELECT " + s +
                                 " AS id FROM semantic_relations r JOIN semantic_relation_types t ON "
                                 "t.id=r.relation_type_id WHERE " +
                                 m + "=" + x + " AND " + type_match;
  if (r.max_depth <= 1) return id_in(b, first_step);
  const std::string d = add_query_param(ctx, static_cast<int64_t>(std::min<uint32_t>(r.max_depth, 5)));
  const std::string w = next_subquery_name(ctx);
  ctx.subqueries.emplace_back(
      w + "(id, depth)", "SELECT " + s +
                             ", 1 FROM semantic_relations r JOIN semantic_relation_types t ON t.id=r.relation_type_id "
                             "WHERE " +
                             m + "=" + x + " AND " + type_match + " UNION SELECT " + s + ", w.depth + 1 FROM " + w +
                             " w JOIN semantic_relations r ON " + m +
                             "=w.id JOIN semantic_relation_types t ON t.id=r.relation_type_id WHERE w.depth < " + d +
                             " AND " + type_match);
  return id_in(b, "SELECT id FROM " + w);
}

Result<QueryCondition> plan_date_range(PlanContext& ctx, const Node::DateRange& r, std::string_view b) {
  TAVRIN_ASSIGN_OR_RETURN(CalendarDate from, resolve_date_expr(r.range.from, ctx.today));
  TAVRIN_ASSIGN_OR_RETURN(CalendarDate to, resolve_date_expr(r.range.to, ctx.today));
  const std::string f = add_query_param(ctx, query::format_calendar_date(from));
  const std::string t = add_query_param(ctx, query::format_calendar_date(to));
  if (auto column = builtin_column(r.field_id)) {
    return maybe_null(std::string(b) + "." + std::string(*column) + " BETWEEN " + f + " AND " + t);
  }
  const std::string n = add_query_param(ctx, r.field_id);
  return sure(member_of(ctx, ctx.correlated, b, "fv.block_id", kFieldRows, "fd.name = " + n, "fv.value BETWEEN " + f + " AND " + t));
}

// Bounds that keep a condition inside SQLite's parser stack (a few dozen
// nested parentheses) and its expression depth limit (1000), with room to
// spare for the statement around it.
constexpr uint32_t kMaxInlineParens = 12;
constexpr uint32_t kMaxInlineExprDepth = 500;
constexpr size_t kRunLength = 256;

// A condition nested too deeply moves into a subquery of its own, which
// starts the count again. The condition names only its own alias, so the
// subquery reads the blocks under the same alias.
QueryCondition bounded(PlanContext& ctx, QueryCondition c, std::string_view b) {
  if (c.parens <= kMaxInlineParens && c.expr_depth <= kMaxInlineExprDepth) return c;
  const std::string name = next_subquery_name(ctx);
  const std::string alias(b);
  ctx.subqueries.emplace_back(name + "(id)", "SELECT " + alias + ".id FROM blocks " + alias + " WHERE " + c.sql);
  return QueryCondition{id_in(b, "SELECT id FROM " + name), false};
}

// The members joined by `op` in runs of at most kRunLength, each run in
// parentheses, runs joined the same way: ten thousand members nest two
// levels deep, with an expression depth of a few hundred.
QueryCondition join_runs(PlanContext& ctx, std::vector<QueryCondition> parts, std::string_view op, std::string_view b) {
  while (parts.size() > 1) {
    std::vector<QueryCondition> runs;
    for (size_t from = 0; from < parts.size(); from += kRunLength) {
      const size_t to = std::min(parts.size(), from + kRunLength);
      QueryCondition run{"(", false, 0, 0};
      for (size_t i = from; i < to; ++i) {
        if (i != from) run.sql += op;
        run.sql += parts[i].sql;
        run.nullable = run.nullable || parts[i].nullable;
        run.parens = std::max(run.parens, parts[i].parens + 1);
        run.expr_depth = std::max(run.expr_depth, parts[i].expr_depth);
      }
      run.sql += ')';
      run.expr_depth += static_cast<uint32_t>(to - from);
      runs.push_back(bounded(ctx, std::move(run), b));
    }
    parts = std::move(runs);
  }
  return std::move(parts.front());
}

// A member that is one block column equal to one text: the column, whether
// it may be NULL, and the text.
struct ColumnEquality {
  std::string_view column;
  bool nullable = false;
  const std::string* value = nullptr;
};

std::optional<ColumnEquality> column_equality(const Node& n) {
  switch (n.kind()) {
    case NodeKind::kContent: {
      const auto& c = n.as<Node::Content>();
      if (c.cmp == TextCmp::kEquals) return ColumnEquality{"content", false, &c.value};
      return std::nullopt;
    }
    case NodeKind::kParent: {
      const auto& p = n.as<Node::Parent>();
      if (!p.include_descendants) return ColumnEquality{"parent_id", true, &p.block_id};
      return std::nullopt;
    }
    case NodeKind::kPage: {
      const auto& ref = n.as<Node::Page>().ref;
      if (ref.kind == query::PageRefKind::kId) return ColumnEquality{"page_id", false, &ref.value};
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// At least this many equalities on one column in one and/or go as one list.
constexpr size_t kMinEqualityList = 8;

// Thousands of "column = value" members (or "not column = value" members of
// an and) would bind thousands of values into an expression SQLite takes
// quadratic time to prepare; those on one column go as one JSON list
// instead, "column IN (SELECT value FROM json_each(:p))", negated in an and.
// Null columns keep their meaning: such a member never holds for a NULL,
// and its not always does.
std::vector<std::optional<QueryCondition>> equality_lists(PlanContext& ctx, const std::vector<Node>& children,
                                                          bool is_and, std::string_view b) {
  std::vector<std::optional<QueryCondition>> merged(children.size());
  std::vector<std::optional<ColumnEquality>> eq(children.size());
  std::vector<std::pair<std::string_view, size_t>> counts;  // column -> members, few columns
  for (size_t i = 0; i < children.size(); ++i) {
    const Node* n = &children[i];
    if (is_and) {
      if (n->kind() != NodeKind::kNot) continue;
      n = n->as<Node::Not>().child.get();
    }
    eq[i] = column_equality(*n);
    if (!eq[i]) continue;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == eq[i]->column; });
    if (it == counts.end()) {
      counts.emplace_back(eq[i]->column, 1);
    } else {
      ++it->second;
    }
  }
  for (const auto& [column, count] : counts) {
    if (count < kMinEqualityList) continue;
    std::string list = "[";
    size_t first = children.size();
    bool nullable = false;
    for (size_t i = 0; i < children.size(); ++i) {
      if (!eq[i] || eq[i]->column != column) continue;
      if (first == children.size()) first = i;
      nullable = eq[i]->nullable;
      if (list.size() > 1) list += ',';
      jsontext::append(list, *eq[i]->value);
      merged[i] = QueryCondition{"", false, 0, 0};  // planned as part of the list
    }
    list += ']';
    const std::string in =
        std::string(b) + "." + std::string(column) + " IN (SELECT value FROM json_each(" + add_query_param(ctx, list) + "))";
    QueryCondition c = nullable ? maybe_null(in) : sure(in);
    if (is_and) c = sure(nullable ? "(" + in + ") IS NOT TRUE" : "NOT (" + in + ")");
    merged[first] = std::move(c);
  }
  return merged;
}

Result<QueryCondition> plan_group(PlanContext& ctx, const std::vector<Node>& children, std::string_view op,
                                  std::string_view b) {
  // No members: an empty group, which SQLite refuses as a syntax error.
  if (children.empty()) return sure("()");
  std::vector<std::optional<QueryCondition>> lists = equality_lists(ctx, children, op == " AND ", b);
  std::vector<QueryCondition> parts;
  parts.reserve(children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    if (lists[i]) {
      if (!lists[i]->sql.empty()) parts.push_back(std::move(*lists[i]));
      continue;
    }
    TAVRIN_ASSIGN_OR_RETURN(QueryCondition part, plan_query_condition(children[i], ctx, b));
    parts.push_back(std::move(part));
  }
  return join_runs(ctx, std::move(parts), op, b);
}

// The blocks below those the CTE `name` starts from, walked downwards.
std::string walk_down(PlanContext& ctx, std::string name, std::string seed) {
  ctx.subqueries.emplace_back(name + "(id)", std::move(seed) + " UNION SELECT c.id FROM blocks c JOIN " + name +
                                                 " w ON c.parent_id = w.id");
  return name;
}

// The driver of an ordered form as a condition on its entry `b` of the
// query indexes, with its parameters and subqueries taken as the node's own
// plan takes them, so that every form of a tree binds the same values.
Result<QueryCondition> plan_driver(const Node& node, PlanContext& ctx, std::string_view b) {
  OrderedDriver& d = ctx.driven;
  const std::string row(b);
  switch (node.kind()) {
    case NodeKind::kSupertag: {
      const auto& s = node.as<Node::Supertag>();
      const std::string p = add_query_param(ctx, s.id);
      ctx.supertag_params.push_back(ctx.parameters.size() - 1);
      d.table = "query_tag_order";
      if (!s.include_descendants) {
        d.key = row + ".supertag_id = " + p;
        d.rank = 0;
      } else {
        const std::string t = next_subquery_name(ctx);
        ctx.subqueries.emplace_back(t + "(id)", "SELECT id FROM supertags WHERE id = " + p +
                                                    " UNION SELECT s.id FROM supertags s JOIN " + t +
                                                    " t ON s.parent_id = t.id");
        d.key = row + ".supertag_id IN (SELECT id FROM " + t + ")";
        d.distinct = true;
        d.rank = 2;
        d.tag_tree = t;
      }
      break;
    }
    case NodeKind::kField: {
      const auto& f = node.as<Node::Field>();
      const std::string name = add_query_param(ctx, f.id);
      TAVRIN_ASSIGN_OR_RETURN(FieldTest test, field_value_test(ctx, f, row + ".value", row + ".number"));
      d.table = "query_field_order";
      d.key = row + ".name = " + name;
      d.test = std::move(test.sql);
      d.value_index = test.index;
      d.distinct = true;
      d.rank = 1;
      break;
    }
    case NodeKind::kDateRange: {
      const auto& r = node.as<Node::DateRange>();
      TAVRIN_ASSIGN_OR_RETURN(CalendarDate from, resolve_date_expr(r.range.from, ctx.today));
      TAVRIN_ASSIGN_OR_RETURN(CalendarDate to, resolve_date_expr(r.range.to, ctx.today));
      const std::string f = add_query_param(ctx, query::format_calendar_date(from));
      const std::string t = add_query_param(ctx, query::format_calendar_date(to));
      const std::string n = add_query_param(ctx, r.field_id);
      d.table = "query_field_order";
      d.key = row + ".name = " + n;
      d.test = row + ".value BETWEEN " + f + " AND " + t;
      d.value_index = kValueIndex;
      d.distinct = true;
      d.rank = 1;
      break;
    }
    default: return Status::internal("no ordered entries for this query node");
  }
  return sure(d.test.empty() ? d.key : d.key + " AND " + d.test);
}

}  // namespace

Result<QueryCondition> plan_query_condition(const Node& node, PlanContext& ctx, std::string_view b) {
  if (&node == ctx.driver) return plan_driver(node, ctx, b);
  switch (node.kind()) {
    case NodeKind::kAnd: return plan_group(ctx, node.as<Node::And>().children, " AND ", b);
    case NodeKind::kOr: return plan_group(ctx, node.as<Node::Or>().children, " OR ", b);
    case NodeKind::kNot: {
      // A not over a not matches what the inner child matches.
      const Node* inner = node.as<Node::Not>().child.get();
      bool negate = true;
      while (inner->kind() == NodeKind::kNot) {
        inner = inner->as<Node::Not>().child.get();
        negate = !negate;
      }
      TAVRIN_ASSIGN_OR_RETURN(QueryCondition child, plan_query_condition(*inner, ctx, b));
      if (!negate) return child;
      // Every block the child does not match, also where its condition is
      // NULL rather than false.
      QueryCondition out =
          sure(child.nullable ? "(" + child.sql + ") IS NOT TRUE" : "NOT (" + child.sql + ")");
      out.parens = child.parens + 1;
      out.expr_depth = child.expr_depth + 1;
      return bounded(ctx, std::move(out), b);
    }
    case NodeKind::kSupertag: {
      const auto& s = node.as<Node::Supertag>();
      const std::string p = add_query_param(ctx, s.id);
      ctx.supertag_params.push_back(ctx.parameters.size() - 1);
      if (!s.include_descendants) {
        return sure(member_of(ctx, ctx.correlated || ctx.tag_lookups, b, "bs.block_id", "block_supertags bs", "bs.supertag_id = " + p, ""));
      }
      const std::string t = next_subquery_name(ctx);
      ctx.subqueries.emplace_back(t + "(id)", "SELECT id FROM supertags WHERE id = " + p +
                                                  " UNION SELECT s.id FROM supertags s JOIN " + t +
                                                  " t ON s.parent_id = t.id");
      return sure(
          member_of(ctx, ctx.correlated || ctx.tag_lookups, b, "bs.block_id", "block_supertags bs", "bs.supertag_id IN (SELECT id FROM " + t + ")", ""));
    }
    case NodeKind::kField: return plan_field(ctx, node.as<Node::Field>(), b);
    case NodeKind::kContent: return plan_content(ctx, node.as<Node::Content>(), b);
    case NodeKind::kPage: {
      const query::PageRef& ref = node.as<Node::Page>().ref;
      const std::string page = std::string(b) + ".page_id";
      switch (ref.kind) {
        case query::PageRefKind::kIsJournal:
          return sure(page + " IN (SELECT p.id FROM pages p WHERE p.is_journal = 1)");
        case query::PageRefKind::kId: return sure(page + " = " + add_query_param(ctx, ref.value));
        case query::PageRefKind::kTitle:
          return sure(page + " IN (SELECT p.id FROM pages p WHERE p.title = " + add_query_param(ctx, ref.value) + ")");
      }
      return sure("0");
    }
    case NodeKind::kAncestor: {
      // The child's blocks and every block below them. The child reads its
      // own alias, so its condition cannot meet the outer block's.
      const std::string alias = "a" + std::to_string(ctx.next_alias++);
      // The child's set is read whole in either form: planned alike in both.
      const bool correlated = std::exchange(ctx.correlated, false);
      const bool choosing = std::exchange(ctx.choosing, false);
      auto planned = plan_query_condition(*node.as<Node::Ancestor>().child, ctx, alias);
      ctx.correlated = correlated;
      ctx.choosing = choosing;
      TAVRIN_ASSIGN_OR_RETURN(QueryCondition child, std::move(planned));
      const std::string t = walk_down(ctx, next_subquery_name(ctx),
                                      "SELECT " + alias + ".id FROM blocks " + alias + " WHERE " + child.sql);
      return sure(id_in(b, "SELECT id FROM " + t));
    }
    case NodeKind::kLinksTo: {
      const std::string p = add_query_param(ctx, node.as<Node::LinksTo>().id);
      return sure(id_in(b,
                        "SELECT l.source_block_id FROM links l JOIN pages p ON l.target_page_id = p.id "
                        "WHERE p.title = " +
                            p));
    }
    case NodeKind::kLinkedFrom: {
      const std::string p = add_query_param(ctx, node.as<Node::LinkedFrom>().id);
      return sure(id_in(b,
                        "SELECT l.target_block_id FROM links l JOIN blocks src_b ON l.source_block_id = src_b.id "
                        "JOIN pages p ON src_b.page_id = p.id WHERE p.title = " +
                            p + " AND l.target_block_id IS NOT NULL"));
    }
    case NodeKind::kSemanticRelation:
      return sure(plan_semantic_relation(ctx, node.as<Node::SemanticRelation>(), b));
    case NodeKind::kDateRange: return plan_date_range(ctx, node.as<Node::DateRange>(), b);
    case NodeKind::kParent: {
      const auto& p = node.as<Node::Parent>();
      const std::string id = add_query_param(ctx, p.block_id);
      if (!p.include_descendants) return maybe_null(std::string(b) + ".parent_id = " + id);
      const std::string t =
          walk_down(ctx, next_subquery_name(ctx), "SELECT c.id FROM blocks c WHERE c.parent_id = " + id);
      return sure(id_in(b, "SELECT id FROM " + t));
    }
  }
  return Status::internal("unknown query node kind");
}

std::string add_query_param(PlanContext& ctx, SqlValue value) {
  std::string name = ":p" + std::to_string(ctx.next_param++);
  ctx.parameters.push_back({name, std::move(value)});
  return name;
}

}  // namespace tavrin::query_exec

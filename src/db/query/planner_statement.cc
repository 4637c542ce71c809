// The statement of a query tree: its condition in the plain form and, for a
// small tree, the walking form beside it with the sample and cost
// statements that choose between them (planner.h); which trees walk, and
// whether a plain form can start from a set.
#include "db/query/planner.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "db/query/planner_internal.h"

namespace tavrin::query_exec {

namespace {

using internal::builtin_column;
using internal::code_points;
using query::Node;
using query::NodeKind;
using query::TextCmp;

// An and whose members are each a lookup by block id (a supertag, a stored
// field, a date range over one, or the not of one), few enough that a walk
// tests them all cheaply.
bool can_walk(const Node& tree) {
  constexpr size_t kMaxWalkMembers = 16;
  if (tree.kind() != NodeKind::kAnd) return false;
  const auto& members = tree.as<Node::And>().children;
  if (members.size() < 2 || members.size() > kMaxWalkMembers) return false;
  return std::all_of(members.begin(), members.end(), [](const Node& member) {
    const Node* n = &member;
    while (n->kind() == NodeKind::kNot) n = n->as<Node::Not>().child.get();
    if (n->kind() == NodeKind::kSupertag) return true;
    if (n->kind() == NodeKind::kField) return !builtin_column(n->as<Node::Field>().id);
    if (n->kind() == NodeKind::kDateRange) return !builtin_column(n->as<Node::DateRange>().field_id);
    return false;
  });
}

size_t node_count(const Node& tree) {
  size_t count = 0;
  std::vector<const Node*> pending{&tree};
  while (!pending.empty()) {
    const Node* n = pending.back();
    pending.pop_back();
    ++count;
    for (const Node& sub : query::sub_nodes(*n)) pending.push_back(&sub);
  }
  return count;
}

// Whether SQLite can start the plain form of a choosing tree from a set or
// an index rather than walk every block: one that cannot walks the blocks
// in updated_at order as the walking form does, and reads its sets on top.
bool plain_form_drives(const Node& n) {
  switch (n.kind()) {
    case NodeKind::kAnd: {
      const auto& children = n.as<Node::And>().children;
      return std::any_of(children.begin(), children.end(), plain_form_drives);
    }
    case NodeKind::kOr: {
      const auto& children = n.as<Node::Or>().children;
      return !children.empty() && std::all_of(children.begin(), children.end(), plain_form_drives);
    }
    case NodeKind::kNot: return false;
    case NodeKind::kContent: {
      const auto& c = n.as<Node::Content>();
      if (c.cmp == TextCmp::kRegex) return false;
      if (c.cmp == TextCmp::kContains) return code_points(trim_unicode(replace_all(c.value, "\"", " "))) >= 3;
      return code_points(c.value) >= 3;
    }
    case NodeKind::kField: return n.as<Node::Field>().id != "heading";
    case NodeKind::kDateRange: return n.as<Node::DateRange>().field_id != "heading";
    default: return true;
  }
}

// A tag, or a custom field or date range: a member whose entries the query
// indexes hold.
bool has_ordered_entries(const Node& n) {
  switch (n.kind()) {
    case NodeKind::kSupertag: return true;
    case NodeKind::kField: return !builtin_column(n.as<Node::Field>().id);
    case NodeKind::kDateRange: return !builtin_column(n.as<Node::DateRange>().field_id);
    default: return false;
  }
}

// The members that may drive an ordered form (planner.h): the tree itself
// when it has ordered entries, else the members of an and of at most
// kMaxOrderedMembers such members and their nots that are not negated (under
// an even number of nots); none for any other tree.
std::vector<const Node*> ordered_drivers(const Node& tree) {
  constexpr size_t kMaxOrderedMembers = 16;
  if (has_ordered_entries(tree)) return {&tree};
  if (tree.kind() != NodeKind::kAnd) return {};
  const auto& members = tree.as<Node::And>().children;
  if (members.size() > kMaxOrderedMembers) return {};
  std::vector<const Node*> drivers;
  for (const Node& member : members) {
    const Node* n = &member;
    bool negated = false;
    while (n->kind() == NodeKind::kNot) {
      n = n->as<Node::Not>().child.get();
      negated = !negated;
    }
    if (!has_ordered_entries(*n)) return {};
    if (!negated) drivers.push_back(n);
  }
  return drivers;
}

// "WITH RECURSIVE ..." for the context's subqueries, or nothing.
std::string with_clause(const PlanContext& ctx) {
  std::string sql;
  for (size_t i = 0; i < ctx.subqueries.size(); ++i) {
    sql += i == 0 ? "WITH RECURSIVE " : ",\n";
    sql += ctx.subqueries[i].first;
    sql += " AS (";
    sql += ctx.subqueries[i].second;
    sql += ")";
  }
  if (!sql.empty()) sql += "\n";
  return sql;
}

// The ordered forms of a tree (planner.h), one per driver, each planned
// like the plain form with the driver's entries in place of the blocks and
// the other members as tests of each entry's block. None when a form would
// bind other values than the plain form, which the executor binds to all.
Result<std::vector<OrderedForm>> ordered_forms(const Node& tree, const PlanContext& plain, const std::string& tail,
                                               uint64_t wanted, std::string& counts_sql) {
  std::vector<OrderedForm> forms;
  std::string with;
  std::string counts;
  for (const Node* driver : ordered_drivers(tree)) {
    PlanContext ctx;
    ctx.today = plain.today;
    ctx.correlated = true;
    ctx.choosing = plain.choosing;
    ctx.driver = driver;
    TAVRIN_ASSIGN_OR_RETURN(QueryCondition cond, plan_query_condition(tree, ctx, "b"));
    const std::string form_with = with_clause(ctx);
    if (ctx.parameters != plain.parameters || ctx.supertag_params != plain.supertag_params ||
        (!forms.empty() && form_with != with)) {
      return std::vector<OrderedForm>{};
    }
    with = form_with;
    const OrderedDriver& d = ctx.driven;
    const std::string select =
        std::string(d.distinct ? "SELECT DISTINCT" : "SELECT") + " b.id FROM " + std::string(d.table) + " b ";
    OrderedForm form;
    form.rank = d.rank;
    form.sql = with + select + "NOT INDEXED WHERE " + cond.sql + tail;
    if (!d.tag_tree.empty() && driver == &tree) {
      // A tag with its descendants and nothing else: each block of the
      // page is among the first `wanted` entries of each of its tags, so
      // each tag's entries are read only that far (its first entry past
      // them starts the range), those of all the tags sorted.
      const std::string cut =
          "IFNULL((SELECT o.updated_at FROM query_tag_order o WHERE o.supertag_id = t.id ORDER BY o.updated_at DESC, "
          "o.block_rowid DESC LIMIT 1 OFFSET " +
          std::to_string(std::max<uint64_t>(wanted, 1) - 1) + "), '')";
      form.sql = with + "SELECT DISTINCT b.id FROM " + d.tag_tree + " t CROSS JOIN " + std::string(d.table) +
                 " b NOT INDEXED ON b.supertag_id = t.id AND b.updated_at >= " + cut + " WHERE " + cond.sql + tail;
    }
    std::string counted = "NOT INDEXED WHERE " + d.key;
    if (!d.value_index.empty()) {
      const std::string by_value = "INDEXED BY " + std::string(d.value_index) + " WHERE ";
      form.by_value_sql = with + select + by_value + cond.sql + tail;
      counted = by_value + d.key + " AND " + d.test;
      form.sample = "(SELECT count(*) FROM (SELECT b.value, b.number FROM " + std::string(d.table) +
                    " b NOT INDEXED WHERE " + d.key + " ORDER BY b.updated_at DESC, b.block_rowid DESC LIMIT " +
                    std::to_string(kSampleBlocks) + ") b WHERE " + d.test + ")";
    }
    form.count = "(SELECT count(*) FROM (SELECT 1 FROM " + std::string(d.table) + " b " + counted + " LIMIT " +
                 std::string(kCostCap) + "))";
    counts += (counts.empty() ? "SELECT " : ", ") + form.count;
    if (!form.sample.empty()) counts += ", " + form.sample;
    forms.push_back(std::move(form));
  }
  if (!forms.empty()) counts_sql = with + counts;
  return forms;
}

}  // namespace

Result<PlannedQuery> build_query_statement(const Node& tree, const QueryPlanOptions& options) {
  if (query::query_depth(tree) > query::kMaxQueryDepth) {
    return Status::invalid_argument(std::string(query::kQueryTooDeepMessage));
  }
  PlanContext ctx;
  ctx.today = options.today ? *options.today : utc_today();
  const bool walkable = can_walk(tree);
  if (walkable) {
    // A field's set is read whole in any case (its values have no index),
    // so driving from it costs at most that read again, while driving from
    // a tag reads every member, however many: the tags are looked up per
    // block instead.
    const auto& members = tree.as<Node::And>().children;
    ctx.tag_lookups = std::any_of(members.begin(), members.end(), [](const Node& m) {
      return m.kind() == NodeKind::kField || m.kind() == NodeKind::kDateRange;
    });
  }
  // Deep trees would move conditions into subqueries that read every block.
  constexpr size_t kMaxChoiceDepth = 8;
  ctx.choosing = node_count(tree) < kMaxChoiceNodes && query::query_depth(tree) <= kMaxChoiceDepth;
  TAVRIN_ASSIGN_OR_RETURN(QueryCondition where, plan_query_condition(tree, ctx, "b"));
  if (ctx.parameters.size() > kMaxQueryParameters) {
    return Status::invalid_argument("Query too large: more than " + std::to_string(kMaxQueryParameters) +
                                    " values");
  }
  const uint32_t limit = std::min(options.limit, kMaxQueryLimit);
  // Ties on updated_at go by row id, which the updated_at index already
  // holds in order: pages of one result never repeat or skip a block.
  std::string tail = "\nORDER BY b.updated_at DESC, b.rowid DESC\nLIMIT " + std::to_string(limit);
  if (options.offset) tail += " OFFSET " + std::to_string(*options.offset);
  PlannedQuery plan;
  plan.sql = with_clause(ctx) + "SELECT b.id FROM blocks b WHERE " + where.sql + tail;
  {
    // The order the query indexes hold, the same as the blocks': updated_at,
    // then the block's row id.
    std::string ordered_tail = "\nORDER BY b.updated_at DESC, b.block_rowid DESC\nLIMIT " + std::to_string(limit);
    if (options.offset) ordered_tail += " OFFSET " + std::to_string(*options.offset);
    TAVRIN_ASSIGN_OR_RETURN(
        plan.ordered,
        ordered_forms(tree, ctx, ordered_tail, uint64_t{limit} + options.offset.value_or(0), plan.ordered_counts_sql));
  }
  if (ctx.choosing) {
    // The same tree again, so the parameters come out the same.
    PlanContext walk;
    walk.today = ctx.today;
    walk.correlated = true;
    walk.choosing = true;
    TAVRIN_ASSIGN_OR_RETURN(QueryCondition cond, plan_query_condition(tree, walk, "b"));
    const std::string with = with_clause(walk);
    std::string walk_sql = with + "SELECT b.id FROM blocks b WHERE " + cond.sql + tail;
    if (walk_sql != plan.sql) {
      plan.walk_sql = std::move(walk_sql);
      // What reading the sets costs: every member's rows (a set is read
      // whole, to drive or to test against), weighted, counted by the cost
      // statement or estimated from the sample's hits of the member.
      plan.sample_sql = with + "SELECT count(*) FILTER (WHERE " + cond.sql + "), (SELECT max(rowid) FROM blocks)";
      std::string counts;
      for (const CostRows& rows : walk.member_rows) {
        const std::string w = std::to_string(rows.weight);
        if (!rows.sample_test.empty()) {
          plan.sample_sql += ", count(*) FILTER (WHERE " + rows.sample_test + ")";
          plan.estimated_weights.push_back(rows.weight);
          continue;
        }
        counts += " + " + w + " * (SELECT count(*) FROM (SELECT 1 FROM " + rows.rows + " LIMIT " +
                  std::string(kCostCap) + " / " + w + " + 1))";
      }
      plan.sample_sql +=
          " FROM (SELECT rowid AS rowid, id, page_id, parent_id, content, heading, created_at, updated_at FROM blocks "
          "ORDER BY updated_at DESC, rowid DESC LIMIT " +
          std::to_string(kSampleBlocks) + ") b";
      if (!counts.empty()) plan.cost_sql = with + "SELECT 0" + counts;
      // A plain form that cannot drive walks the same blocks as the walking
      // form and reads its sets on top.
      plan.plain_walks = !plain_form_drives(tree);
      plan.walk_lookups = static_cast<uint32_t>(walk.member_rows.size());
    }
  }
  plan.parameters = std::move(ctx.parameters);
  plan.supertag_params = std::move(ctx.supertag_params);
  return plan;
}

}  // namespace tavrin::query_exec

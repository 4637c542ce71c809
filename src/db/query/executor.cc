// Query execution: supertag resolution, the time budget, running the
// planned statement, column values and the result cache.
#include "db/query/executor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "common/json_text.h"
#include "common/log.h"
#include "common/strings.h"
#include "db/database.h"
#include "db/query/query_exec_json.h"
#include "db/query_cache.h"
#include "db/statement_records.h"
#include "db/supertags/supertags.h"
#include "db/time_budget.h"

namespace tavrin::query_exec {

namespace {

using Clock = std::chrono::steady_clock;
using query::Node;
using query::NodeKind;

uint32_t elapsed_ms_since(Clock::time_point start) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// By name: SQLite numbers named parameters by their first appearance in
// the text, which need not be the order they were made in.
void bind_parameters(db::Stmt& stmt, const std::vector<QueryParam>& params) {
  for (const QueryParam& p : params) {
    const int index = sqlite3_bind_parameter_index(stmt.raw(), p.name.c_str());
    if (index == 0) continue;
    std::visit([&](const auto& v) { stmt.bind(index, v); }, p.value);
  }
}

void append_value(std::string& out, const SqlValue& v) {
  switch (v.index()) {
    case 0: out += "Integer(" + std::to_string(std::get<int64_t>(v)) + ")"; break;
    case 1: out += "Real(" + format_double_debug(std::get<double>(v)) + ")"; break;
    default:
      out += "Text(";
      jsontext::append(out, std::get<std::string>(v));
      out += ")";
      break;
  }
}

void append_option(std::string& out, std::optional<uint32_t> v) {
  if (v) {
    out += "Some(" + std::to_string(*v) + ")";
  } else {
    out += "None";
  }
}

// The supertag nodes of the tree in preorder, children left to right, so
// the first failing reference in reading order is the one reported. No
// recursion: trees built in code may be deeper than any reader allows.
template <class N, class F>
void for_each_supertag(N& root, F&& visit) {
  std::vector<N*> pending{&root};
  while (!pending.empty()) {
    N* n = pending.back();
    pending.pop_back();
    if (n->kind() == NodeKind::kSupertag) visit(n->template as<Node::Supertag>().id);
    auto subs = query::sub_nodes(*n);
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) pending.push_back(&*it);
  }
}

// The tree's distinct supertag references, in reading order.
std::vector<std::string> supertag_references(const Node& tree) {
  std::vector<std::string> references;
  std::unordered_set<std::string_view> seen;
  for_each_supertag(tree, [&](const std::string& id) {
    if (seen.insert(id).second) references.push_back(id);
  });
  return references;
}

// Reference -> supertag id for each of `references`, looked up in order;
// the first failing lookup's error. Past `budget_ms` it stops as a
// statement would ("interrupted"): a tree naming a million supertags must
// not hold the connection for their lookups.
Result<std::unordered_map<std::string, std::string>> resolve_references(db::Database& db,
                                                                        const std::vector<std::string>& references,
                                                                        uint32_t budget_ms) {
  const Clock::time_point start = Clock::now();
  std::unordered_map<std::string, std::string> resolved;
  for (const std::string& reference : references) {
    if ((resolved.size() & 255) == 255 && elapsed_ms_since(start) > budget_ms) {
      return Status::interrupted("interrupted");
    }
    TAVRIN_ASSIGN_OR_RETURN(supertags::Supertag s, supertags::resolve_supertag_reference(db, reference));
    resolved.emplace(reference, s.id);
  }
  return resolved;
}

// The plan with its supertag parameters holding resolved ids.
Result<PlannedQuery> resolve_plan(db::Database& db, PlannedRun run, uint32_t budget_ms) {
  TAVRIN_ASSIGN_OR_RETURN(auto resolved, resolve_references(db, run.references, budget_ms));
  if (!run.plan.ok()) return run.plan.status();
  PlannedQuery plan = std::move(*run.plan);
  for (size_t index : plan.supertag_params) {
    std::string& id = std::get<std::string>(plan.parameters[index].value);
    id = resolved.at(id);
  }
  return plan;
}

// A walk is never chosen past this many blocks: a sample of a hundred
// says little about the blocks far behind it.
constexpr uint64_t kMaxWalkBlocks = 20000;
// One block walked costs about as much as kWalkBlockCost set rows read and
// sorted, and each lookup it makes (a tag or field probe, a LIKE) as much
// as kWalkLookupCost more, as measured on the query benchmark.
constexpr uint64_t kWalkBlockCost = 2;
constexpr uint64_t kWalkLookupCost = 2;

// The entries counted for the ordered forms: enough past what the page
// wants that a member counted that far is read faster from the front of its
// index range than whole, few enough that counting them costs little.
constexpr uint64_t kMinOrderedCap = 1000;
constexpr uint64_t kMaxOrderedCap = 20000;
constexpr uint64_t kOrderedCapPerWanted = 4;
// Reading one entry by value (and sorting it with the others) costs about
// this many entries read in order, as measured on the growth benchmark.
constexpr uint64_t kByValueEntryCost = 3;

// The ordered form that answers the plan (planner.h): driven by the member
// with the fewest entries (the lowest rank among equal counts). A field
// whose test holds for fewer entries than the cap is read by value when
// reading them all costs less than reading its index range from the front
// until the page is full, which the sample's share of hits tells. A single
// form without an index of values answers without counting.
Result<const std::string*> choose_ordered(db::Database& db, const PlannedQuery& plan, uint64_t wanted) {
  if (plan.ordered.size() == 1 && plan.ordered[0].by_value_sql.empty()) return &plan.ordered[0].sql;
  const uint64_t cap = std::clamp(wanted * kOrderedCapPerWanted, kMinOrderedCap, kMaxOrderedCap);
  db::Stmt counts = db.recent_statement(plan.ordered_counts_sql);
  bind_parameters(counts, plan.parameters);
  counts.bind(sqlite3_bind_parameter_index(counts.raw(), std::string(kCostCap).c_str()), static_cast<int64_t>(cap));
  TAVRIN_RETURN_IF_ERROR(counts.step_row());
  auto column = [&](int i) { return static_cast<uint64_t>(std::max<int64_t>(counts.int64(i), 0)); };
  size_t best = 0;
  uint64_t best_count = std::numeric_limits<uint64_t>::max();
  uint64_t best_hits = 0;
  int at = 0;
  for (size_t i = 0; i < plan.ordered.size(); ++i) {
    const uint64_t count = column(at++);
    const uint64_t hits = plan.ordered[i].sample.empty() ? 0 : column(at++);
    if (count < best_count || (count == best_count && plan.ordered[i].rank < plan.ordered[best].rank)) {
      best = i;
      best_count = count;
      best_hits = hits;
    }
  }
  const OrderedForm& form = plan.ordered[best];
  if (form.by_value_sql.empty() || best_count >= cap) return &form.sql;
  if (best_hits == 0) return &form.by_value_sql;
  const uint64_t in_order = wanted * kSampleBlocks / best_hits;
  return best_count * kByValueEntryCost < in_order ? &form.by_value_sql : &form.sql;
}

// The statement that answers the plan: one of its ordered forms where it
// has them (choose_ordered); else the walking form when its sample
// says the first `wanted` matches come within kMaxWalkBlocks blocks and
// walking that far costs less than reading the sets (estimated from the
// sample's hits of each estimated set, then counted for the others, only
// as far as the walk's cost), or when the plain form walks as well; the
// plain form otherwise.
Result<const std::string*> choose_statement(db::Database& db, const PlannedQuery& plan, uint64_t wanted) {
  if (!plan.ordered.empty()) return choose_ordered(db, plan, wanted);
  if (plan.walk_sql.empty()) return &plan.sql;
  db::Stmt sample = db.recent_statement(plan.sample_sql);
  bind_parameters(sample, plan.parameters);
  TAVRIN_RETURN_IF_ERROR(sample.step_row());
  // The hits less one standard deviation of a count that size: a few
  // lucky matches among the most recent blocks must not send a walk far
  // into blocks that match less often.
  const auto hits = static_cast<double>(sample.int64(0));
  const double sure_hits = hits - std::sqrt(hits);
  if (sure_hits < 1.0) return &plan.sql;
  const auto walk_blocks = static_cast<uint64_t>(static_cast<double>(wanted * kSampleBlocks) / sure_hits);
  if (walk_blocks > kMaxWalkBlocks) return &plan.sql;
  const uint64_t walk_cost = walk_blocks * (kWalkBlockCost + kWalkLookupCost * plan.walk_lookups);
  if (plan.plain_walks) return &plan.walk_sql;
  const auto blocks = static_cast<uint64_t>(std::max<int64_t>(sample.int64(1), 0));
  uint64_t estimate = 0;
  for (size_t k = 0; k < plan.estimated_weights.size(); ++k) {
    const auto member_hits = static_cast<uint64_t>(sample.int64(static_cast<int>(k + 2)));
    estimate += member_hits * blocks / kSampleBlocks * plan.estimated_weights[k];
  }
  if (estimate > walk_cost) return &plan.walk_sql;
  if (plan.cost_sql.empty()) return &plan.sql;
  db::Stmt cost = db.recent_statement(plan.cost_sql);
  bind_parameters(cost, plan.parameters);
  cost.bind(sqlite3_bind_parameter_index(cost.raw(), std::string(kCostCap).c_str()),
            static_cast<int64_t>(walk_cost - estimate));
  TAVRIN_RETURN_IF_ERROR(cost.step_row());
  return estimate + static_cast<uint64_t>(cost.int64(0)) > walk_cost ? &plan.walk_sql : &plan.sql;
}

// Runs the planned statement and, when asked, the column values. The
// sample that picks the statement is not counted in sql_count: clients see
// the same counts whichever form runs.
Result<QueryRunResult> execute(db::Database& db, const PlannedQuery& plan, uint32_t limit,
                               const QueryRunOptions& options) {
  const Clock::time_point start = Clock::now();
  QueryRunResult result;
  {
    TAVRIN_ASSIGN_OR_RETURN(const std::string* sql,
                            choose_statement(db, plan, uint64_t{limit} + options.offset.value_or(0)));
    db::Stmt stmt = db.recent_statement(*sql);
    bind_parameters(stmt, plan.parameters);
    TAVRIN_ASSIGN_OR_RETURN(result.ids, stmt.read_text_column());
  }
  result.sql_count = 1;
  if (options.columns && !options.columns->empty() && !result.ids.empty()) {
    result.sql_count = 2;
    TAVRIN_ASSIGN_OR_RETURN(auto rows, load_query_columns(db, result.ids, *options.columns));
    result.rows = std::move(rows);
  }
  result.elapsed_ms = elapsed_ms_since(start);
  result.total = result.ids.size();
  result.row_count = static_cast<uint32_t>(result.ids.size());
  return result;
}

// `cache_counts`: the cache's hits and misses, none without the cache.
// Built in one buffer: it is written for every run.
void log_run(const QueryRunResult& r, std::optional<std::pair<uint64_t, uint64_t>> cache_counts) {
  std::string line;
  line.reserve(96);
  line += "[query] ";
  line += std::to_string(r.elapsed_ms);
  line += "ms, ";
  line += std::to_string(r.sql_count);
  line += " SQL, ";
  line += std::to_string(r.row_count);
  line += " rows, ";
  if (cache_counts) {
    line += "cache hits=";
    line += std::to_string(cache_counts->first);
    line += " misses=";
    line += std::to_string(cache_counts->second);
  } else {
    line += "cache=off";
  }
  log::line(line);
}

}  // namespace

Result<Node> resolve_query_supertags(db::Database& db, const Node& tree) {
  TAVRIN_ASSIGN_OR_RETURN(auto resolved, resolve_references(db, supertag_references(tree),
                                                            std::numeric_limits<uint32_t>::max()));
  Node copy = tree;
  for_each_supertag(copy, [&](std::string& id) { id = resolved.at(id); });
  return copy;
}

PlannedRun plan_query_run(const Node& tree, const QueryRunOptions& options) {
  PlannedRun run;
  run.references = supertag_references(tree);
  run.limit = std::min(options.limit.value_or(kDefaultQueryLimit), kMaxQueryLimit);
  run.plan = build_query_statement(tree, {run.limit, options.offset, options.today});
  return run;
}

std::string query_cache_key(const PlannedQuery& plan, const std::optional<std::vector<std::string>>& columns,
                            std::optional<uint32_t> limit, std::optional<uint32_t> offset) {
  std::string key = plan.sql;
  key += '|';
  for (size_t i = 0; i < plan.parameters.size(); ++i) {
    if (i != 0) key += ',';
    key += plan.parameters[i].name;
    key += '=';
    append_value(key, plan.parameters[i].value);
  }
  key += '|';
  if (columns) {
    // As a JSON list, so that one name holding a comma keys apart from
    // the two names on either side of it.
    key += "Some(";
    jsontext::append(key, *columns);
    key += ')';
  } else {
    key += "None";
  }
  key += '|';
  append_option(key, limit);
  key += '|';
  append_option(key, offset);
  return key;
}

constexpr std::string_view kColumnValues =
    "SELECT fv.block_id, fd.name, fv.value\n"
    "FROM field_values fv\n"
    "JOIN field_definitions fd ON fv.field_def_id = fd.id\n"
    "WHERE fv.block_id IN (SELECT value FROM json_each(?1))";

Result<std::vector<QueryColumnRow>> load_query_columns(db::Database& db, const std::vector<std::string>& ids,
                                                       const std::vector<std::string>& columns) {
  // block id -> field name -> value
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> values;
  {
    db::Stmt stmt = db.statement(kColumnValues);
    stmt.bind(1, ids);
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      std::string block_id, name, value;
      TAVRIN_RETURN_IF_ERROR(stmt.read_row(block_id, name, value));
      values[std::move(block_id)][std::move(name)] = std::move(value);
      return Status();
    }));
  }
  std::vector<QueryColumnRow> rows;
  rows.reserve(ids.size());
  for (const std::string& id : ids) {
    QueryColumnRow row{id, {}};
    row.columns.reserve(columns.size());
    auto block = values.find(id);
    for (const std::string& column : columns) {
      std::optional<std::string> v;
      if (block != values.end()) {
        auto it = block->second.find(column);
        if (it != block->second.end()) v = it->second;
      }
      row.columns.push_back({column, std::move(v)});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<QueryRunResult> run_query(db::Database& db, const Node& tree, const QueryRunOptions& options) {
  PlannedRun run = plan_query_run(tree, options);
  const uint32_t limit = run.limit;
  TAVRIN_ASSIGN_OR_RETURN(PlannedQuery plan, resolve_plan(db, std::move(run), options.budget_ms));
  db::TimeBudget budget(db, options.budget_ms);
  TAVRIN_ASSIGN_OR_RETURN(QueryRunResult result, execute(db, plan, limit, options));
  log_run(result, std::nullopt);
  return result;
}

Result<std::string> run_query_cached(db::Database& db, QueryCacheAccess cache, const Node& tree,
                                     const QueryRunOptions& options) {
  return run_planned_query_cached(db, cache, plan_query_run(tree, options), options);
}

Result<std::string> run_planned_query_cached(db::Database& db, QueryCacheAccess cache, PlannedRun run,
                                             const QueryRunOptions& options) {
  const uint32_t limit = run.limit;
  TAVRIN_ASSIGN_OR_RETURN(PlannedQuery plan, resolve_plan(db, std::move(run), options.budget_ms));
  db::TimeBudget budget(db, options.budget_ms);
  const std::string key = query_cache_key(plan, options.columns, options.limit, options.offset);
  // Read before the statement runs (or pinned before its snapshot began):
  // a commit landing in between makes the entry look older than it is (a
  // later miss), never newer. Without a generation the cache is not used.
  const std::optional<uint64_t> generation = db.cache_generation();
  if (generation) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (auto hit = cache.cache.get(key, *generation)) return std::move(*hit);
  }
  TAVRIN_ASSIGN_OR_RETURN(QueryRunResult result, execute(db, plan, limit, options));
  std::string text = query_run_result_text(result);
  std::pair<uint64_t, uint64_t> counts;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (generation) cache.cache.put(key, text, *generation);
    counts = {cache.cache.hits(), cache.cache.misses()};
  }
  log_run(result, counts);
  return text;
}

Result<std::vector<std::string>> query_block_ids(db::Database& db, const Node& tree, std::optional<uint32_t> limit,
                                                 std::optional<uint32_t> offset) {
  QueryRunOptions options;
  options.limit = limit;
  options.offset = offset;
  TAVRIN_ASSIGN_OR_RETURN(QueryRunResult result, run_query(db, tree, options));
  return std::move(result.ids);
}

}  // namespace tavrin::query_exec

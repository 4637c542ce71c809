// Query execution: supertag resolution, the time budget, running the
// planned statement, column values and the result cache.
#include "db/query/executor.h"

#include <chrono>
#include <unordered_map>

#include <sqlite3.h>

#include "common/json_text.h"
#include "common/log.h"
#include "common/strings.h"
#include "db/database.h"
#include "db/query/query_exec_json.h"
#include "db/query_cache.h"
#include "db/records.h"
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

// What one run needs after planning.
struct Prepared {
  PlannedQuery plan;
  uint32_t limit = kDefaultQueryLimit;
};

Result<Prepared> prepare(db::Database& db, const Node& tree, const QueryRunOptions& options) {
  TAVRIN_ASSIGN_OR_RETURN(Node resolved, resolve_query_supertags(db, tree));
  Prepared p;
  p.limit = std::min(options.limit.value_or(kDefaultQueryLimit), kMaxQueryLimit);
  TAVRIN_ASSIGN_OR_RETURN(p.plan, build_query_statement(resolved, {p.limit, options.offset, options.today}));
  return p;
}

// Runs the planned statement and, when asked, the column values.
Result<QueryRunResult> execute(db::Database& db, const PlannedQuery& plan, const QueryRunOptions& options) {
  const Clock::time_point start = Clock::now();
  QueryRunResult result;
  {
    db::Stmt stmt = db.prepare_uncached(plan.sql);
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
void log_run(const QueryRunResult& r, std::optional<std::pair<uint64_t, uint64_t>> cache_counts) {
  std::string line = "[query] " + std::to_string(r.elapsed_ms) + "ms, " + std::to_string(r.sql_count) + " SQL, " +
                     std::to_string(r.row_count) + " rows, ";
  if (cache_counts) {
    line += "cache hits=" + std::to_string(cache_counts->first) + " misses=" + std::to_string(cache_counts->second);
  } else {
    line += "cache=off";
  }
  log::line(line);
}

}  // namespace

Result<Node> resolve_query_supertags(db::Database& db, const Node& tree) {
  Node copy = tree;
  std::unordered_map<std::string, std::string> resolved;
  // Preorder, children left to right, so the first failing reference in
  // reading order is the one reported. No recursion: trees built in code
  // may be deeper than any reader allows.
  std::vector<Node*> pending{&copy};
  while (!pending.empty()) {
    Node* n = pending.back();
    pending.pop_back();
    switch (n->kind()) {
      case NodeKind::kAnd: {
        auto& children = n->as<Node::And>().children;
        for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(&*it);
        break;
      }
      case NodeKind::kOr: {
        auto& children = n->as<Node::Or>().children;
        for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(&*it);
        break;
      }
      case NodeKind::kNot: pending.push_back(n->as<Node::Not>().child.get()); break;
      case NodeKind::kAncestor: pending.push_back(n->as<Node::Ancestor>().child.get()); break;
      case NodeKind::kSupertag: {
        std::string& id = n->as<Node::Supertag>().id;
        auto it = resolved.find(id);
        if (it == resolved.end()) {
          TAVRIN_ASSIGN_OR_RETURN(supertags::Supertag s, supertags::resolve_supertag_reference(db, id));
          it = resolved.emplace(id, s.id).first;
        }
        id = it->second;
        break;
      }
      case NodeKind::kField:
      case NodeKind::kContent:
      case NodeKind::kPage:
      case NodeKind::kLinksTo:
      case NodeKind::kLinkedFrom:
      case NodeKind::kSemanticRelation:
      case NodeKind::kDateRange:
      case NodeKind::kParent: break;
    }
  }
  return copy;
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
  TAVRIN_ASSIGN_OR_RETURN(Prepared p, prepare(db, tree, options));
  db::TimeBudget budget(db, options.budget_ms);
  TAVRIN_ASSIGN_OR_RETURN(QueryRunResult result, execute(db, p.plan, options));
  log_run(result, std::nullopt);
  return result;
}

Result<std::string> run_query_cached(db::Database& db, QueryCacheAccess cache, const Node& tree,
                                     const QueryRunOptions& options) {
  TAVRIN_ASSIGN_OR_RETURN(Prepared p, prepare(db, tree, options));
  db::TimeBudget budget(db, options.budget_ms);
  const std::string key = query_cache_key(p.plan, options.columns, options.limit, options.offset);
  // Read before the statement runs (or pinned before its snapshot began):
  // a commit landing in between makes the entry look older than it is (a
  // later miss), never newer. Without a generation the cache is not used.
  const std::optional<uint64_t> generation = db.cache_generation();
  if (generation) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (auto hit = cache.cache.get(key, *generation)) return std::move(*hit);
  }
  TAVRIN_ASSIGN_OR_RETURN(QueryRunResult result, execute(db, p.plan, options));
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

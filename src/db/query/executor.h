// Running queries: the one way every query of the system is answered.
//
// A run takes a query tree, plans it into one statement
// (db/query/planner.h), resolves its supertag references (an id, a
// Parent/Child path or a name) to ids, and runs it on the caller's
// connection under a time budget (where the plan offers a walking form or
// forms read from the query indexes, small counts first pick the form, and
// are not counted in sql_count): a progress handler, called every 1000
// virtual-machine steps, aborts the statement once the budget (5000 ms) has
// passed since the run began, and the run fails with SQLite's "interrupted"
// (code kInterrupted).
// The ids come most recently updated first, at most 500 without a limit and
// never more than 5000. When columns are asked for and blocks matched, one
// more statement loads those fields' stored values by field name.
//
// The two query commands also pass the result cache of the database
// handle: an entry is the reply text of an earlier run with the same
// statement, parameters, columns, limit and offset, served only while no
// connection (of this process or another) has committed since it was
// stored, whichever connection the run is on (db::Database::
// cache_generation); inside a transaction of the caller's own the cache is
// not used. A hit answers the first run's elapsed_ms, sql_count and
// row_count.
//
// Errors travel as their texts: the resolver's ("No supertag found for
// ...", "Ambiguous supertag ..."), the planner's, SQLite's (a syntax error
// for an empty and/or, "interrupted" for a run past its budget or stopped
// by the query watchdog, db/query/watchdog.h), and those of regexp ("Regex pattern too long", "Text
// too long for regex", RE2's compile error). A failed run caches nothing,
// returns nothing partial and leaves the connection usable.
//
// After every run that reached the database (not a cache hit) one line goes
// to standard error: "[query] <ms>ms, <n> SQL, <rows> rows, cache hits=<h>
// misses=<m>", or "..., cache=off" without the cache.
//
// Every function runs on the connection its caller holds and locks only the
// cache (around one lookup or one insert, never while a statement runs).
// Reading the tree's references and planning need no connection
// (plan_query_run), so the commands do both before they take one: a tree
// of any size refused by the planner never waits for, or holds, a
// connection unless it names supertags, whose lookups come first.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "db/query/planner.h"
#include "db/time_budget.h"
#include "query/tree.h"

namespace tavrin::db {
class Database;
class QueryResultCache;
}  // namespace tavrin::db

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::query_exec {

// Registers run_query and execute_query.
void register_commands(commands::CommandRegistry& r);

inline constexpr uint32_t kDefaultQueryLimit = 500;
inline constexpr uint32_t kQueryTimeBudgetMs = db::kTimeBudgetMs;

// One requested column of one block: the field name and the stored value,
// none when the block has no value for a field of that name.
struct QueryColumnValue {
  std::string column;
  std::optional<std::string> value;

  bool operator==(const QueryColumnValue&) const = default;
};

struct QueryColumnRow {
  std::string block_id;
  std::vector<QueryColumnValue> columns;  // in the order requested

  bool operator==(const QueryColumnRow&) const = default;
};

struct QueryRunResult {
  std::vector<std::string> ids;  // most recently updated first
  uint64_t total = 0;            // the number of ids
  // One per id, present only when columns were asked for (a non-empty
  // list) and at least one block matched.
  std::optional<std::vector<QueryColumnRow>> rows;
  uint32_t elapsed_ms = 0;  // running the statements
  uint32_t sql_count = 0;   // 1, or 2 with rows
  uint32_t row_count = 0;   // the number of ids

  bool operator==(const QueryRunResult&) const = default;
};

struct QueryRunOptions {
  std::optional<std::vector<std::string>> columns;  // field names, matched exactly
  std::optional<uint32_t> limit;                    // none: 500; capped at 5000
  std::optional<uint32_t> offset;
  uint32_t budget_ms = kQueryTimeBudgetMs;
  // The date expressions' today; none reads the current UTC date.
  std::optional<query::CalendarDate> today;
};

// The result cache and the mutex that guards it (DatabaseHandle's).
struct QueryCacheAccess {
  std::mutex& mutex;
  db::QueryResultCache& cache;
};

// A tree planned with its supertag references still unresolved: the
// distinct references in reading order and the plan or the planner's
// refusal, which is answered only once every reference resolves (so the
// first failing reference is reported first, as with no plan made yet).
struct PlannedRun {
  std::vector<std::string> references;
  Result<PlannedQuery> plan = Status::internal("not planned");
  uint32_t limit = kDefaultQueryLimit;
};

// Plans the tree for `options`; reads no database.
PlannedRun plan_query_run(const query::Node& tree, const QueryRunOptions& options);

// Runs a planned tree through the cache on `db`, as run_query_cached.
Result<std::string> run_planned_query_cached(db::Database& db, QueryCacheAccess cache, PlannedRun run,
                                             const QueryRunOptions& options);

// Runs the tree without the cache (the agent's tools, automation
// conditions, computed fields).
Result<QueryRunResult> run_query(db::Database& db, const query::Node& tree, const QueryRunOptions& options = {});

// Runs the tree through the cache and answers the result's JSON text
// (query_run_result_text): what run_query and execute_query reply.
Result<std::string> run_query_cached(db::Database& db, QueryCacheAccess cache, const query::Node& tree,
                                     const QueryRunOptions& options = {});

// Just the matching block ids, most recently updated first: the tree run
// without the cache and without columns, with `limit` (none: 500, at most
// 5000) and `offset`. For query-relation fields and other callers that
// only need the set.
Result<std::vector<std::string>> query_block_ids(db::Database& db, const query::Node& tree,
                                                 std::optional<uint32_t> limit = std::nullopt,
                                                 std::optional<uint32_t> offset = std::nullopt);

// A copy of the tree whose supertag nodes carry resolved supertag ids
// (each distinct reference looked up once); the resolver's error otherwise.
Result<query::Node> resolve_query_supertags(db::Database& db, const query::Node& tree);

// The cache key of a planned statement: its text, its parameters (each
// with its type), the columns and the limit and offset as the caller gave
// them (no limit and limit 500 plan alike but key apart).
std::string query_cache_key(const PlannedQuery& plan, const std::optional<std::vector<std::string>>& columns,
                            std::optional<uint32_t> limit, std::optional<uint32_t> offset);

// One row per id (in their order) with each requested column's value; one
// statement for all ids. Where one block has two fields of one name, the
// value read last wins.
Result<std::vector<QueryColumnRow>> load_query_columns(db::Database& db, const std::vector<std::string>& ids,
                                                       const std::vector<std::string>& columns);

}  // namespace tavrin::query_exec

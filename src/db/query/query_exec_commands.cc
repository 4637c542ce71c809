// The query commands: run_query (a tree, under the client's time-out) and
// execute_query (query text). Both answer through the result cache.
//
// Both take their connection themselves, after reading and planning the
// tree: a request of megabytes is read, planned and, where the planner
// refuses it, answered without waiting for or holding any connection.
#include <mutex>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "db/handle.h"
#include "db/query/executor.h"
#include "db/query/watchdog.h"
#include "db/read_pool.h"
#include "query/query.h"
#include "query/tree_json.h"

namespace tavrin::query_exec {

namespace {

using commands::CommandContext;

constexpr uint32_t kDefaultTimeoutMs = 3000;

QueryCacheAccess cache_of(CommandContext& ctx) {
  return QueryCacheAccess{ctx.handle().cache_mutex(), ctx.handle().cache()};
}

// The planner's refusal of a tree that names no supertag: nothing is left
// to look up, so it is answered without a connection.
bool refused_outright(const PlannedRun& run) {
  return !run.plan.ok() && run.references.empty();
}

// Runs `run` on a connection as the dispatcher runs a read-only command: a
// read connection inside one read transaction, or, with none to lend, the
// shared connection under its lock.
template <class F>
Result<std::string> on_read_connection(db::DatabaseHandle& handle, F&& run) {
  if (handle.readers().size() > 0) {
    Result<db::ReadPool::Lease> lease = handle.readers().acquire();
    if (lease.ok()) return run(lease->db());
  }
  std::lock_guard<std::mutex> lock(handle.connection_mutex());
  return run(handle.connection());
}

// `columns`, `limit` and `offset`, read alike by both commands.
Result<QueryRunOptions> read_run_options(const json& args) {
  QueryRunOptions options;
  TAVRIN_ASSIGN_OR_RETURN(options.columns, args::optional_string_array(args, "columns"));
  return options;
}

// A present `ast` is always read, null included, so a bad tree answers with
// the reader's own message. The watchdog starts once ast, columns and
// timeoutMs are read; any interrupted run reads as the time-out.
Result<std::string> handle_run_query(CommandContext& ctx, const json& args) {
  const json* ast = args::find(args, "ast");
  if (ast == nullptr) return Status::invalid_argument("Missing argument: ast");
  TAVRIN_ASSIGN_OR_RETURN(query::Node tree, query::query_node_from_json(*ast));
  TAVRIN_ASSIGN_OR_RETURN(QueryRunOptions options, read_run_options(args));
  const uint32_t timeout_ms = args::optional_u32(args, "timeoutMs").value_or(kDefaultTimeoutMs);
  options.limit = args::optional_u32(args, "limit");
  options.offset = args::optional_u32(args, "offset");
  PlannedRun run = plan_query_run(tree, options);
  if (refused_outright(run)) return run.plan.status();
  Result<std::string> result = on_read_connection(ctx.handle(), [&](db::Database& db) -> Result<std::string> {
    TAVRIN_ASSIGN_OR_RETURN(auto watchdog, QueryWatchdog::start(db, timeout_ms));
    return run_planned_query_cached(db, cache_of(ctx), std::move(run), options);
  });
  if (!result.ok() && result.status().code() == StatusCode::kInterrupted) {
    return Status::invalid_argument("Query timed out after " + std::to_string(timeout_ms) + "ms");
  }
  return result;
}

Result<std::string> handle_execute_query(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto dsl, args::require_string(args, "dsl"));
  query::ParseResult<query::Node> tree = query::parse_query(dsl);
  if (!tree.ok()) return Status::invalid_argument(tree.error().to_string());
  TAVRIN_ASSIGN_OR_RETURN(QueryRunOptions options, read_run_options(args));
  options.limit = args::optional_u32(args, "limit");
  options.offset = args::optional_u32(args, "offset");
  PlannedRun run = plan_query_run(*tree, options);
  if (refused_outright(run)) return run.plan.status();
  return on_read_connection(ctx.handle(), [&](db::Database& db) {
    return run_planned_query_cached(db, cache_of(ctx), std::move(run), options);
  });
}

constexpr jsonr::ArgNote kRunNotes[] = {
    {.key = "ast", .doc = &query::query_tree_doc},
    {.key = "columns", .text = "field names or ids whose values each row carries"},
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "run_query",
         .summary = "Run a query tree under a time-out and answer the matching block ids.",
         .args = {"ast:object", "?columns:strings", "?timeoutMs:u32", "?limit:u32", "?offset:u32"},
         .read_only = true,
         .handler = handle_run_query,
         .lock = commands::LockMode::kNone,
         .notes = kRunNotes});
  r.add({.name = "execute_query",
         .summary = "Run query text and answer the matching block ids.",
         .args = {"dsl", "?columns:strings", "?limit:u32", "?offset:u32"},
         .read_only = true,
         .handler = handle_execute_query,
         .lock = commands::LockMode::kNone});
}

}  // namespace tavrin::query_exec

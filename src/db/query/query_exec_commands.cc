// The query commands: run_query (a tree, under the client's time-out) and
// execute_query (query text). Both answer through the result cache.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "db/handle.h"
#include "db/query/executor.h"
#include "db/query/watchdog.h"
#include "query/query.h"

namespace tavrin::query_exec {

namespace {

using commands::CommandContext;

constexpr uint32_t kDefaultTimeoutMs = 3000;

QueryCacheAccess cache_of(CommandContext& ctx) {
  return QueryCacheAccess{ctx.handle().cache_mutex(), ctx.handle().cache()};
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
  Result<std::string> result = Status::internal("query not run");
  {
    TAVRIN_ASSIGN_OR_RETURN(auto watchdog, QueryWatchdog::start(ctx.db(), timeout_ms));
    options.limit = args::optional_u32(args, "limit");
    options.offset = args::optional_u32(args, "offset");
    result = run_query_cached(ctx.db(), cache_of(ctx), tree, options);
  }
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
  return run_query_cached(ctx.db(), cache_of(ctx), *tree, options);
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "run_query",
         .summary = "Run a query tree under a time-out and answer the matching block ids.",
         .read_only = true,
         .text_handler = handle_run_query});
  r.add({.name = "execute_query",
         .summary = "Run query text and answer the matching block ids.",
         .read_only = true,
         .text_handler = handle_execute_query});
}

}  // namespace tavrin::query_exec

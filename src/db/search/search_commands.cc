// The full-text block search command.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/search/search.h"
#include "db/search/search_json.h"

namespace tavrin::search {

namespace {

Result<json> handle_search_all(commands::CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto query, args::require_string(args, "query"));
  return commands::reply(search_all(ctx.db(), query, kSearchAllLimit));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "search_all",
         .summary = "Search the text of all blocks (at most 50 hits).",
         .read_only = true,
         .handler = handle_search_all});
}

}  // namespace tavrin::search

// The plain-language query command. It reads no database, so it runs
// without the connection lock.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "services/ai_query/ai_query.h"

namespace tavrin::ai_query {

namespace {

Result<json> handle_nl_to_query(commands::CommandContext&, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto text, args::require_string(args, "text"));
  return commands::reply(nl_to_query(text));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "nl_to_query",
         .summary = "Turn a plain-language request into a query with a layout, a confidence and a rationale.",
         .args = {"text"},
         .read_only = true,
         .handler = handle_nl_to_query,
         .lock = commands::LockMode::kNone});
}

}  // namespace tavrin::ai_query

// Query language commands: text to tree and tree to text. Neither touches
// the database, so they run without the connection lock.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "query/query.h"

namespace tavrin::query {

namespace {

using commands::CommandContext;

Result<json> handle_parse_query(CommandContext&, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto dsl, args::require_string(args, "dsl"));
  ParseResult<Node> tree = parse_query(dsl);
  if (!tree.ok()) return Status::invalid_argument(tree.error().to_string());
  return query_node_to_json(*tree);
}

// A present `ast` is always read, null included, so a bad tree answers with
// the reader's own message.
Result<json> handle_stringify_query(CommandContext&, const json& args) {
  const json* ast = args::find(args, "ast");
  if (ast == nullptr) return Status::invalid_argument("Missing argument: ast");
  TAVRIN_ASSIGN_OR_RETURN(Node tree, query_node_from_json(*ast));
  return json(stringify_query(tree));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "parse_query",
         .summary = "Parse query text into its query tree.",
         .handler = handle_parse_query,
         .lock = commands::LockMode::kNone});
  r.add({.name = "stringify_query",
         .summary = "Print a query tree back as query text.",
         .handler = handle_stringify_query,
         .lock = commands::LockMode::kNone});
}

}  // namespace tavrin::query

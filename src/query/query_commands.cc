// Query language commands: text to tree and tree to text. Neither touches
// the database, so they run without the connection lock.
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "query/query.h"

namespace tavrin::query {

namespace {

using commands::CommandContext;

Result<json> parse_to_tree(CommandContext&, const std::string& dsl) {
  ParseResult<Node> tree = parse_query(dsl);
  if (!tree.ok()) return Status::invalid_argument(tree.error().to_string());
  return query_node_to_json(*tree);
}

// A present `ast` is always read, null included, so a bad tree answers with
// the reader's own message.
Result<std::string> tree_to_text(CommandContext&, const json& ast) {
  TAVRIN_ASSIGN_OR_RETURN(Node tree, query_node_from_json(ast));
  return stringify_query(tree);
}

constexpr jsonr::ArgNote kTreeNotes[] = {{.key = "ast", .doc = &query_tree_doc}};

constexpr ops::OperationEntry kQueryTextOperations[] = {
    ops::call_with<&parse_to_tree, "dsl">({
        .name = "parse_query",
        .summary = "Parse query text into its query tree.",
        .read_only = true,
        .lock = commands::LockMode::kNone,
    }),
    ops::call_with<&tree_to_text, "ast:json">({
        .name = "stringify_query",
        .summary = "Print a query tree back as query text.",
        .read_only = true,
        .lock = commands::LockMode::kNone,
        .notes = kTreeNotes,
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) { commands::add_operations(r, kQueryTextOperations); }

}  // namespace tavrin::query

// Chain commands: those of the operations the area declares (chains_ops.h)
// and one written here: settling a branch decision, whose list is read
// first and refused in words a declared command does not use.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/chains/branches.h"
#include "db/chains/chains_json.h"
#include "db/chains/chains_ops.h"

namespace tavrin::chains {

namespace {

using commands::CommandContext;

// edgeIds is read first, with texts of its own; the items keep their order.
Result<json> handle_resolve_chain_branch_decision(CommandContext& ctx, const json& args) {
  const json* list = args::find(args, "edgeIds");
  if (list == nullptr || !list->is_array()) return Status::invalid_argument("edgeIds must be an array");
  std::vector<std::string> edge_ids;
  edge_ids.reserve(list->size());
  for (const json& item : *list) {
    if (!item.is_string()) return Status::invalid_argument("edgeIds must contain strings");
    edge_ids.push_back(item.get<std::string>());
  }
  TAVRIN_ASSIGN_OR_RETURN(auto decision_id, args::require_string(args, "decisionId"));
  std::string reason = args::optional_string(args, "reason").value_or("user selected");
  return commands::reply(resolve_chain_branch_decision(ctx.db(), decision_id, edge_ids, reason));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  r.add({.name = "resolve_chain_branch_decision",
         .summary = "Settle a pending branch decision by following the selected edges.",
         .args = {"edgeIds:strings", "decisionId", "?reason"},
         .handler = handle_resolve_chain_branch_decision});
}

}  // namespace tavrin::chains

// Chain commands: chains, nodes, edges, node status, the current node,
// branch decisions and hook runs: those of the operations the area declares
// (chains_ops.h) and the rest written here.
//
// Each handler reads its arguments in the order clients know and calls one
// operation; every chain write guards itself with one transaction, so a
// command that answers an error keeps nothing it wrote.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/blocks/blocks_json.h"
#include "db/chains/branches.h"
#include "db/chains/chains.h"
#include "db/chains/chains_json.h"
#include "db/chains/chains_ops.h"
#include "db/chains/edges.h"
#include "db/chains/lifecycle.h"
#include "db/chains/nodes.h"

namespace tavrin::chains {

namespace {

using commands::CommandContext;

Result<json> handle_list_chains(CommandContext& ctx, const json& args) {
  return commands::reply(list_chains(ctx.db()));
}

// A chain with every node and edge can be large: the reply is written as
// text row by row.
Result<std::string> handle_get_chain(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto chain_id, args::require_string(args, "chainId"));
  return get_chain_text(ctx.db(), chain_id, /*sorted=*/true);
}

Result<json> handle_update_chain(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  auto name = args::optional_string(args, "name");
  auto description = args::optional_string(args, "description");
  return commands::reply(update_chain(ctx.db(), id, name, description));
}

Result<json> handle_delete_chain(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  return commands::reply(delete_chain(ctx.db(), id));
}

Result<json> handle_create_empty_chain_node(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto chain_id, args::require_string(args, "chainId"));
  auto role = args::optional_string(args, "role");
  return commands::reply(create_empty_chain_node(ctx.db(), chain_id, role));
}

Result<json> handle_append_chain_node(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto chain_id, args::require_string(args, "chainId"));
  TAVRIN_ASSIGN_OR_RETURN(auto anchor, args::require_string(args, "anchorNodeId"));
  TAVRIN_ASSIGN_OR_RETURN(auto direction, args::require_string(args, "direction"));
  TAVRIN_ASSIGN_OR_RETURN(auto edge_type, args::require_string(args, "edgeType"));
  auto role = args::optional_string(args, "role");
  return commands::reply(append_chain_node(ctx.db(), chain_id, anchor, direction, edge_type, role));
}

Result<json> handle_insert_node_between(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto chain_id, args::require_string(args, "chainId"));
  TAVRIN_ASSIGN_OR_RETURN(auto from, args::require_string(args, "fromNodeId"));
  TAVRIN_ASSIGN_OR_RETURN(auto to, args::require_string(args, "toNodeId"));
  auto role = args::optional_string(args, "role");
  return commands::reply(insert_node_between(ctx.db(), chain_id, from, to, role));
}

Result<json> handle_create_node_block(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto node_id, args::require_string(args, "nodeId"));
  auto content = args::optional_string(args, "content");
  return commands::reply(create_node_block(ctx.db(), node_id, content));
}

Result<json> handle_set_chain_node_role(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto node_id, args::require_string(args, "nodeId"));
  TAVRIN_ASSIGN_OR_RETURN(auto role, args::require_string(args, "role"));
  return commands::reply(set_chain_node_role(ctx.db(), node_id, role));
}

Result<json> handle_set_chain_node_block(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto node_id, args::require_string(args, "nodeId"));
  TAVRIN_ASSIGN_OR_RETURN(auto block_id, args::require_string(args, "blockId"));
  return commands::reply(set_chain_node_block(ctx.db(), node_id, block_id));
}

// Without nodeId the chain's current node is cleared.
Result<json> handle_set_chain_current_node(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto chain_id, args::require_string(args, "chainId"));
  auto node_id = args::optional_string(args, "nodeId");
  return commands::reply(set_chain_current_node(ctx.db(), chain_id, node_id));
}

Result<json> handle_remove_node_from_chain(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto node_id, args::require_string(args, "nodeId"));
  return commands::reply(remove_node_from_chain(ctx.db(), node_id));
}

Result<json> handle_delete_node_reconnect(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto node_id, args::require_string(args, "nodeId"));
  return commands::reply(delete_node_reconnect(ctx.db(), node_id));
}

Result<json> handle_remove_chain_edge(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto edge_id, args::require_string(args, "edgeId"));
  return commands::reply(remove_chain_edge(ctx.db(), edge_id));
}

Result<json> handle_get_node_neighbors(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto node_id, args::require_string(args, "nodeId"));
  return commands::reply(get_node_neighbors(ctx.db(), node_id));
}

Result<json> handle_get_chain_nodes_for_block(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto block_id, args::require_string(args, "blockId"));
  return commands::reply(get_chain_nodes_for_block(ctx.db(), block_id));
}

Result<json> handle_get_chain_incomplete_required(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto chain_id, args::require_string(args, "chainId"));
  return commands::reply(get_chain_incomplete_required(ctx.db(), chain_id));
}

Result<json> handle_list_chain_branch_decisions(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto chain_id, args::require_string(args, "chainId"));
  return commands::reply(list_chain_branch_decisions(ctx.db(), chain_id));
}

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
  r.add({.name = "list_chains",
         .summary = "List every chain with its node count, most recently changed first.",
         .read_only = true,
         .handler = handle_list_chains});
  r.add({.name = "get_chain",
         .summary = "Read a chain with all its nodes and edges.",
         .read_only = true,
         .handler = handle_get_chain});
  r.add(
      {.name = "update_chain", .summary = "Rename a chain or change its description.", .handler = handle_update_chain});
  r.add({.name = "delete_chain",
         .summary = "Delete a chain with its hidden page, nodes, edges, decisions and hook runs.",
         .handler = handle_delete_chain});
  r.add({.name = "create_empty_chain_node",
         .summary = "Add a node without a block to a chain.",
         .handler = handle_create_empty_chain_node});
  r.add({.name = "append_chain_node",
         .summary = "Add an empty node before or after a node, joined to it by one edge.",
         .handler = handle_append_chain_node});
  r.add({.name = "insert_node_between",
         .summary = "Split the edge between two nodes with a new empty node.",
         .handler = handle_insert_node_between});
  r.add({.name = "create_node_block",
         .summary = "Create a block for an empty node on the chain's hidden page.",
         .handler = handle_create_node_block});
  r.add({.name = "set_chain_node_role", .summary = "Change a node's role.", .handler = handle_set_chain_node_role});
  r.add({.name = "set_chain_node_block",
         .summary = "Bind an existing block to an empty node.",
         .handler = handle_set_chain_node_block});
  r.add({.name = "set_chain_current_node",
         .summary = "Point a chain at one of its nodes, or at none.",
         .handler = handle_set_chain_current_node});
  r.add({.name = "remove_node_from_chain",
         .summary = "Remove a node with its edges, without reconnecting its neighbours.",
         .handler = handle_remove_node_from_chain});
  r.add({.name = "delete_node_reconnect",
         .summary = "Remove a node, joining its predecessors to its successors.",
         .handler = handle_delete_node_reconnect});
  r.add({.name = "remove_chain_edge", .summary = "Delete an edge.", .handler = handle_remove_chain_edge});
  r.add({.name = "get_node_neighbors",
         .summary = "Read the nodes joined to a node by incoming and outgoing edges.",
         .read_only = true,
         .handler = handle_get_node_neighbors});
  r.add({.name = "get_chain_nodes_for_block",
         .summary = "Read the chain nodes bound to a block, newest first.",
         .read_only = true,
         .handler = handle_get_chain_nodes_for_block});
  r.add({.name = "get_chain_incomplete_required",
         .summary = "Read a chain's required nodes that are not done.",
         .read_only = true,
         .handler = handle_get_chain_incomplete_required});
  r.add({.name = "list_chain_branch_decisions",
         .summary = "List a chain's branch decisions, newest first.",
         .read_only = true,
         .handler = handle_list_chain_branch_decisions});
  r.add({.name = "resolve_chain_branch_decision",
         .summary = "Settle a pending branch decision by following the selected edges.",
         .handler = handle_resolve_chain_branch_decision});
}

}  // namespace tavrin::chains

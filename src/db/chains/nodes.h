// Chain nodes: putting nodes into a chain, binding them to blocks, making
// blocks for them on the chain's hidden page, changing roles, removing
// nodes and moving the chain's current node.
//
// A node stands for one block of the workspace (at most one node per block
// and chain) or is an empty placeholder filled later. New nodes are never
// required or skippable and allow every supertag. How this file moves a
// node:
//   created empty (create_empty_chain_node, insert_chain_node,
//     append_chain_node)                         -> "empty", no block
//   first block of a chain (add_block_to_chain) -> "active", role "root",
//     the chain's current node; the chain takes its name from the block
//   later block (add_block_to_chain)            -> "pending"
//   bound (create_node_block)                    -> "pending"
//   bound (set_chain_node_block)                 -> "pending" if it was
//     "empty", else unchanged
// A node whose block is deleted elsewhere keeps its status, without block.
//
// Roles given by a caller are checked against kNodeRoles ("Invalid role: "
// + role), except by insert_chain_node and append_chain_node, which store
// the role they get.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "db/blocks/blocks.h"
#include "db/chains/chains.h"

namespace tavrin::chains {

// The block's new node at the end of the chain's order (largest sort order
// + 1.0), or the node that already binds the block in this chain (then the
// role is neither checked nor applied). A chain without nodes gets its
// root: role "root" whatever is passed, "active", sort order 0.0, made the
// current node, and the chain is named after the block (the chain naming
// rule: the trimmed content, cut to 40 characters and "…"). Refused: an
// unknown block ("Block not found"); an unknown chain is "Query returned no
// rows".
Result<ChainNode> add_block_to_chain(db::Database& db, std::string_view chain_id, std::string_view block_id,
                                     const std::optional<std::string>& role);

// A node without block, status "empty", role given or "step"; its sort
// order is the chain's node count (which can equal an existing node's after
// removals). An unknown chain is "Query returned no rows".
Result<ChainNode> create_empty_chain_node(db::Database& db, std::string_view chain_id,
                                          const std::optional<std::string>& role);

// An empty node linked to the anchor by one edge of `edge_type`: from the
// anchor for direction "succ", to it for "pred"; either way placed last in
// the chain's order. No cycle check is made (the new node has no other
// edge). Refused, in this order: an anchor of another chain ("anchor does
// not belong to this chain"), another direction ("Invalid direction
// (expected 'pred' or 'succ')"), an edge type outside kEdgeTypes ("Invalid
// edge_type: " + type; there is no default). An unknown anchor is "Query
// returned no rows".
Result<ChainNode> append_chain_node(db::Database& db, std::string_view chain_id, std::string_view anchor_node_id,
                                    std::string_view direction, std::string_view edge_type,
                                    const std::optional<std::string>& role);

// An empty node at the end of the chain's order (0.0 for the first), role
// given or "step"; checks neither the chain nor the role. For builders that
// have checked both (chain templates).
Result<ChainNode> insert_chain_node(db::Database& db, std::string_view chain_id,
                                    const std::optional<std::string>& role);

// A new top-level block with `content` ("" when absent) after every block
// of the chain's hidden page, bound to the node, which becomes "pending".
// Returns the block. Refused, in this order: a root node ("起点节点不能在此创建块"),
// a node with a block ("此节点已绑定块"), a chain without hidden page ("Chain has
// no hidden page").
Result<blocks::Block> create_node_block(db::Database& db, std::string_view node_id,
                                        const std::optional<std::string>& content);

// Binds an existing block to a node without block. Refused, in this
// order: "Block not found", "Node already has a block", "Block already in
// this chain", and for a node that lists allowed supertags a block that
// carries none of them ("Block does not have required supertag"). A root
// node names its chain after the block when the chain is called exactly
// "New Chain" or its name is blank.
Result<ChainNode> set_chain_node_block(db::Database& db, std::string_view node_id, std::string_view block_id);

// An unknown node is "Query returned no rows" and changes nothing.
Result<ChainNode> set_chain_node_role(db::Database& db, std::string_view node_id, std::string_view role);

// Deletes the node with its edges, branch decisions and hook runs, and
// clears the chain's current node when it was this node. Its neighbours are
// not reconnected and its block stays. An unknown id succeeds.
Status remove_node_from_chain(db::Database& db, std::string_view node_id);

// Points the chain at a node of its own, or at none. The node's status is
// not changed. Refused: a node of another chain, or none at all ("Node does
// not belong to this chain"); an unknown chain is "Query returned no rows".
Result<Chain> set_chain_current_node(db::Database& db, std::string_view chain_id,
                                     const std::optional<std::string>& node_id);

}  // namespace tavrin::chains

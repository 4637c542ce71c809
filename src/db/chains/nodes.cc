// Adding, binding, filling, re-roling and removing chain nodes, and the
// chain's current node.
#include "db/chains/nodes.h"

#include "common/ids.h"
#include "common/strings.h"
#include "db/chains/chains_internal.h"
#include "db/chains/edges.h"
#include "db/transaction.h"

namespace tavrin::chains {

using internal::query_int;
using internal::run;

namespace {

// Maintains the nodes of a chain: rows are created with or without a block, bound to a block
// later, given roles, linked to a neighbour and removed. A node without a block starts as "empty"
// and becomes "pending" once it gets one, while the block that opens a chain becomes its active
// root and current node. Each public operation does its checks and writes in one immediate
// transaction, so a refusal or error on the way leaves the chain as it was. Operations that call
// one another nest their transactions, and the outermost commit decides.
constexpr std::string_view kCountBlock = "SELECT COUNT(*) FROM blocks WHERE id = ?1";
constexpr std::string_view kCountChainNodes = "SELECT COUNT(*) FROM chain_nodes WHERE chain_id = ?1";
// Takes the highest position plus one. Positions 0, 1 and 4 give 5, so gaps left by removed nodes
// cause no clash; a chain without nodes gives -1 + 1 = 0.
constexpr std::string_view kNextSortOrder =
    "SELECT COALESCE(MAX(sort_order), -1.0) + 1.0 FROM chain_nodes WHERE chain_id = ?1";
// New nodes are neither required nor skippable and accept a block with any supertag; ?7 sets both
// timestamps.
constexpr std::string_view kInsertNode =
    "INSERT INTO chain_nodes (id, chain_id, block_id, role, status, required, skippable, allowed_supertags, "
    "sort_order, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, '[]', ?6, ?7, ?7)";

Status check_role(std::string_view role) {
  if (is_node_role(role)) return Status();
  return db::invalid_parameter("Invalid role: " + std::string(role));
}

Result<bool> block_exists(db::Database& db, std::string_view block_id) {
  TAVRIN_ASSIGN_OR_RETURN(int64_t n, query_int(db, kCountBlock, block_id));
  return n > 0;
}

// Has to run in the same transaction as the insert that uses the value, or two writers could be
// given the same position.
Result<double> next_sort_order(db::Database& db, std::string_view chain_id) {
  db::Stmt stmt = db.statement(kNextSortOrder);
  stmt.bind(1, chain_id);
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  double v = 0.0;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, v));
  return v;
}

// Inserts a node row with the given block (none: an empty node) and reads
// it back.
Result<ChainNode> insert_node(db::Database& db, std::string_view chain_id, const std::optional<std::string>& block_id,
                              std::string_view role, std::string_view status, double sort_order,
                              const std::string& now) {
  const std::string id = new_uuid_v4();
  // An absent block_id is stored as NULL, which is how the rest of the code recognises a node that
  // can still take a block.
  TAVRIN_RETURN_IF_ERROR(run(db, kInsertNode, id, chain_id, block_id, role, status, sort_order, now));
  return get_chain_node(db, id);
}

}  // namespace

constexpr std::string_view kNodeOfBlock =
    db::sql<"SELECT ", kChainNodeColumns, " FROM chain_nodes WHERE chain_id = ?1 AND block_id = ?2">;

// Calling this again with the same block returns the node made the first time, whatever role is
// asked for, and writes nothing. Otherwise the block gets a new node at the end of the chain, with
// special treatment when it is the chain's first node.
Result<ChainNode> add_block_to_chain(db::Database& db, std::string_view chain_id, std::string_view block_id,
                                     const std::optional<std::string>& role) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "add_block_to_chain");
  if (!txn.ok()) return txn.status();
  TAVRIN_RETURN_IF_ERROR(get_chain_by_id(db, chain_id).status());
  TAVRIN_ASSIGN_OR_RETURN(bool exists, block_exists(db, block_id));
  if (!exists) return db::invalid_parameter("Block not found");
  auto existing = internal::read_one<ChainNode>(db, kNodeOfBlock, chain_id, block_id);
  if (existing.ok()) return existing;
  // Not found is the expected answer for a new block. Any other error has to stop here, or a
  // failed read would pass for "not in the chain" and lead to a second node for the block.
  if (!existing.status().is_not_found()) return existing.status();
  // The first node is told by counting, never by a position that could
  // come from a failed read.
  TAVRIN_ASSIGN_OR_RETURN(int64_t count, query_int(db, kCountChainNodes, chain_id));
  // Nodes without a block count as well: after create_empty_chain_node has added one, the first
  // real block is no longer first and gets neither the root role nor the current position.
  const bool first = count == 0;
  // The first node becomes "root" and the requested role is ignored, which is why only later nodes
  // have their role checked.
  std::string node_role = first ? "root" : role.value_or(std::string(kDefaultRole));
  if (!first) TAVRIN_RETURN_IF_ERROR(check_role(node_role));
  double sort_order = 0.0;
  if (!first) {
    TAVRIN_ASSIGN_OR_RETURN(sort_order, next_sort_order(db, chain_id));
  }
  const std::string now = format_now_timestamp();
  TAVRIN_ASSIGN_OR_RETURN(ChainNode node, insert_node(db, chain_id, std::string(block_id), node_role,
                                                      first ? "active" : "pending", sort_order, now));
  if (first) {
    // Needs the inserted node's id, so it follows the insert. Within the same transaction, a chain
    // is never stored with its opening node but without the current node and name that go with it.
    TAVRIN_RETURN_IF_ERROR(internal::set_current_node(db, chain_id, node.id));
    TAVRIN_RETURN_IF_ERROR(internal::name_chain_from_block(db, chain_id, block_id));
  }
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return node;
}

// Unlike add_block_to_chain, this gives the first node no special treatment: the role is the
// requested or default one, the status is "empty" and the chain's current node and name stay
// untouched.
Result<ChainNode> create_empty_chain_node(db::Database& db, std::string_view chain_id,
                                          const std::optional<std::string>& role) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "create_empty_chain_node");
  if (!txn.ok()) return txn.status();
  TAVRIN_RETURN_IF_ERROR(get_chain_by_id(db, chain_id).status());
  std::string node_role = role.value_or(std::string(kDefaultRole));
  TAVRIN_RETURN_IF_ERROR(check_role(node_role));
  TAVRIN_ASSIGN_OR_RETURN(int64_t count, query_int(db, kCountChainNodes, chain_id));
  TAVRIN_ASSIGN_OR_RETURN(ChainNode node, insert_node(db, chain_id, std::nullopt, node_role, "empty",
                                                      static_cast<double>(count), format_now_timestamp()));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return node;
}

// Places an empty node at the end of the order and creates no edge. append_chain_node calls it
// inside its own transaction, so the node disappears again if the edge that follows cannot be
// stored.
Result<ChainNode> insert_chain_node(db::Database& db, std::string_view chain_id,
                                    const std::optional<std::string>& role) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "insert_chain_node");
  if (!txn.ok()) return txn.status();
  TAVRIN_ASSIGN_OR_RETURN(double sort_order, next_sort_order(db, chain_id));
  TAVRIN_ASSIGN_OR_RETURN(ChainNode node,
                          insert_node(db, chain_id, std::nullopt, role.value_or(std::string(kDefaultRole)), "empty",
                                      sort_order, format_now_timestamp()));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return node;
}

// Creates an empty node next to the anchor. With anchor A and new node N, "succ" stores the edge A
// -> N and "pred" stores N -> A. Direction concerns the edge alone: in the sort order the new node
// comes last either way.
Result<ChainNode> append_chain_node(db::Database& db, std::string_view chain_id, std::string_view anchor_node_id,
                                    std::string_view direction, std::string_view edge_type,
                                    const std::optional<std::string>& role) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "append_chain_node");
  if (!txn.ok()) return txn.status();
  TAVRIN_ASSIGN_OR_RETURN(ChainNode anchor, get_chain_node(db, anchor_node_id));
  // The anchor is found by its id alone, so its chain has to be compared here; otherwise the edge
  // could join nodes of two chains.
  if (anchor.chain_id != chain_id) return db::invalid_parameter("anchor does not belong to this chain");
  if (!kDirections.contains(direction)) return db::invalid_parameter("Invalid direction (expected 'pred' or 'succ')");
  if (!is_edge_type(edge_type)) return db::invalid_parameter("Invalid edge_type: " + std::string(edge_type));
  TAVRIN_ASSIGN_OR_RETURN(ChainNode node, insert_chain_node(db, chain_id, role));
  if (direction == "succ") {
    // The plain row insert is enough, without the cycle check of add_chain_edge: the node was
    // created a moment ago and this is its only edge, so no path can lead back through it.
    TAVRIN_RETURN_IF_ERROR(insert_chain_edge(db, chain_id, anchor.id, node.id, edge_type).status());
  } else {
    TAVRIN_RETURN_IF_ERROR(insert_chain_edge(db, chain_id, node.id, anchor.id, edge_type).status());
  }
  TAVRIN_ASSIGN_OR_RETURN(node, get_chain_node(db, node.id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return node;
}

constexpr std::string_view kChainPage = "SELECT page_id FROM chains WHERE id = ?1";
// Puts the new block behind all others on the page, nested ones included: a highest position of 7
// gives 8, and a page without blocks gives 1.
constexpr std::string_view kNextLeftPos = "SELECT COALESCE(MAX(left_pos), 0) + 1 FROM blocks WHERE page_id = ?1";
// Can set "pending" without looking at the old status, because create_node_block has already
// refused nodes that have a block.
constexpr std::string_view kBindNewBlock =
    "UPDATE chain_nodes SET block_id = ?2, status = 'pending', updated_at = ?3 WHERE id = ?1";

// Creates a block on the chain's hidden page and binds it to the node in one transaction, so a
// failed binding leaves no stray block behind. Absent content gives an empty block.
Result<blocks::Block> create_node_block(db::Database& db, std::string_view node_id,
                                        const std::optional<std::string>& content) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "create_node_block");
  if (!txn.ok()) return txn.status();
  TAVRIN_ASSIGN_OR_RETURN(ChainNode node, get_chain_node(db, node_id));
  if (node.role == "root") return db::invalid_parameter("起点节点不能在此创建块");
  if (node.block_id) return db::invalid_parameter("此节点已绑定块");
  std::optional<std::string> page_id;
  {
    db::Stmt stmt = db.statement(kChainPage);
    stmt.bind(1, node.chain_id);
    TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (row) TAVRIN_RETURN_IF_ERROR(stmt.read(0, page_id));
  }
  // Covers both a missing chain row and a NULL page id, since page_id stays unset in either case.
  if (!page_id) return db::invalid_parameter("Chain has no hidden page");
  double left_pos = 1.0;
  {
    db::Stmt stmt = db.statement(kNextLeftPos);
    stmt.bind(1, *page_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, left_pos));
  }
  TAVRIN_ASSIGN_OR_RETURN(blocks::Block block, blocks::create_block(db, *page_id, std::nullopt, content.value_or(""),
                                                                    left_pos, std::nullopt));
  // The block has to exist before the binding, which stores its new id in the node.
  TAVRIN_RETURN_IF_ERROR(run(db, kBindNewBlock, node.id, block.id, format_now_timestamp()));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return block;
}

constexpr std::string_view kCountBlockInChain =
    "SELECT COUNT(*) FROM chain_nodes WHERE chain_id = ?1 AND block_id = ?2";
// Counts the block's tags that appear in the node's JSON list, which json_each expands into rows.
constexpr std::string_view kCountAllowedTags =
    "SELECT COUNT(*) FROM block_supertags WHERE block_id = ?1 AND supertag_id IN (SELECT value FROM json_each(?2))";
constexpr std::string_view kBindBlock =
    "UPDATE chain_nodes SET block_id = ?2, status = ?3, updated_at = ?4 WHERE id = ?1";
constexpr std::string_view kChainName = "SELECT name FROM chains WHERE id = ?1";

// Binds an existing block to a node that has none. The checks run from the general to the
// specific: both exist, the node is free, the block is new to this chain, and its tags fit. A
// block may still be used by nodes of other chains.
Result<ChainNode> set_chain_node_block(db::Database& db, std::string_view node_id, std::string_view block_id) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "set_chain_node_block");
  if (!txn.ok()) return txn.status();
  TAVRIN_ASSIGN_OR_RETURN(ChainNode node, get_chain_node(db, node_id));
  TAVRIN_ASSIGN_OR_RETURN(bool exists, block_exists(db, block_id));
  if (!exists) return db::invalid_parameter("Block not found");
  if (node.block_id) return db::invalid_parameter("Node already has a block");
  // Keeps a block to one node per chain. add_block_to_chain holds the same rule by returning the
  // existing node; here a particular node was asked for, so the call is refused.
  TAVRIN_ASSIGN_OR_RETURN(int64_t bound, query_int(db, kCountBlockInChain, node.chain_id, block_id));
  if (bound > 0) return db::invalid_parameter("Block already in this chain");
  // One matching tag is enough: if the node allows a and b and the block carries only b, the count
  // is 1 and the block is accepted. A node with an empty list skips the test.
  if (!node.allowed_supertags.empty()) {
    TAVRIN_ASSIGN_OR_RETURN(int64_t tagged, query_int(db, kCountAllowedTags, block_id, node.allowed_supertags));
    if (tagged == 0) return db::invalid_parameter("Block does not have required supertag");
  }
  // Only "empty" changes; a node that is already "active", say, keeps that status when it gets its
  // block.
  const std::string status = node.status == "empty" ? "pending" : node.status;
  TAVRIN_RETURN_IF_ERROR(run(db, kBindBlock, node.id, block_id, status, format_now_timestamp()));
  if (node.role == "root") {
    std::string name;
    {
      db::Stmt stmt = db.statement(kChainName);
      stmt.bind(1, node.chain_id);
      TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (row) TAVRIN_RETURN_IF_ERROR(stmt.read(0, name));
    }
    // A root's block names the chain only while the name is still the "New Chain" placeholder or
    // blank, so a name such as "Thesis" survives. add_block_to_chain makes no such test for the
    // first node.
    if (name == "New Chain" || trim_unicode(name).empty()) {
      TAVRIN_RETURN_IF_ERROR(internal::name_chain_from_block(db, node.chain_id, block_id));
    }
  }
  TAVRIN_ASSIGN_OR_RETURN(node, get_chain_node(db, node.id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return node;
}

constexpr std::string_view kSetRole = "UPDATE chain_nodes SET role = ?2, updated_at = ?3 WHERE id = ?1";

Result<ChainNode> set_chain_node_role(db::Database& db, std::string_view node_id, std::string_view role) {
  // Checked before the transaction begins, so an invalid role is refused without taking the write
  // lock.
  TAVRIN_RETURN_IF_ERROR(check_role(role));
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "set_chain_node_role");
  if (!txn.ok()) return txn.status();
  TAVRIN_RETURN_IF_ERROR(run(db, kSetRole, node_id, role, format_now_timestamp()));
  // Also detects an unknown node: the UPDATE then matches no row without failing, and this read
  // returns the error.
  TAVRIN_ASSIGN_OR_RETURN(ChainNode node, get_chain_node(db, node_id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return node;
}

// The subquery limits the change to the node's own chain, and the chain's updated_at moves only if
// this node was its current one.
constexpr std::string_view kClearCurrentIfNode =
    "UPDATE chains SET current_node_id = NULL, updated_at = ?2 WHERE current_node_id = ?1 "
    "AND id = (SELECT chain_id FROM chain_nodes WHERE id = ?1)";
constexpr std::string_view kDeleteNode = "DELETE FROM chain_nodes WHERE id = ?1";

// Removes the node without joining its neighbours; delete_node_reconnect is the operation for
// that. An unknown id matches no row in either statement and succeeds.
Status remove_node_from_chain(db::Database& db, std::string_view node_id) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "remove_node_from_chain");
  if (!txn.ok()) return txn.status();
  // Must come before the delete, because the statement finds the chain through the node's row.
  TAVRIN_RETURN_IF_ERROR(run(db, kClearCurrentIfNode, node_id, format_now_timestamp()));
  TAVRIN_RETURN_IF_ERROR(run(db, kDeleteNode, node_id));
  return txn->commit();
}

constexpr std::string_view kCountCurrentNodeInChain =
    "SELECT COUNT(*) FROM chain_nodes WHERE id = ?1 AND chain_id = ?2";

// Without a node id the current node is cleared. A given node must belong to the chain: the count
// over both ids is 1 or 0, so a node of another chain and an unknown one get the same refusal.
Result<Chain> set_chain_current_node(db::Database& db, std::string_view chain_id,
                                     const std::optional<std::string>& node_id) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "set_chain_current_node");
  if (!txn.ok()) return txn.status();
  TAVRIN_RETURN_IF_ERROR(get_chain_by_id(db, chain_id).status());
  if (node_id) {
    TAVRIN_ASSIGN_OR_RETURN(int64_t n, query_int(db, kCountCurrentNodeInChain, *node_id, chain_id));
    if (n == 0) return db::invalid_parameter("Node does not belong to this chain");
  }
  TAVRIN_RETURN_IF_ERROR(internal::set_current_node(db, chain_id, node_id));
  TAVRIN_ASSIGN_OR_RETURN(Chain chain, get_chain_by_id(db, chain_id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return chain;
}

}  // namespace tavrin::chains

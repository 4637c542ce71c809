// Node status changes and the dependency cascades.
//
// The release and the blocking cascade are set-based statements rather
// than a walk that reads and writes one node at a time, so completing a
// node with a hundred dependants costs the same few statements as one
// with a single dependant. They are equivalent to the node-by-node rules:
// a release never makes a node "done", so releasing one successor cannot
// change what another successor's predecessors allow, and the order of the
// releases does not matter; the cascade blocks exactly the nodes reachable
// over dependency and merge edges through nodes that were neither blocked
// nor empty, since every node it blocks becomes an unfinished predecessor
// of its own successors.
#include "db/chains/progression.h"

#include <nlohmann/json.hpp>

#include "db/automation/events.h"
#include "db/chains/branches.h"
#include "db/chains/chains_internal.h"
#include "db/chains/hooks.h"
#include "db/transaction.h"

namespace tavrin::chains {

using internal::query_int;
using internal::run;

// The release rule for a set of nodes that have a block and are blocked or
// pending, with no unfinished dependency predecessor:
//   blocked, merge predecessors all done  -> active
//   blocked, some merge predecessor open  -> stays blocked
//   blocked, no merge predecessor         -> pending
//   pending, merge predecessors all done  -> active
constexpr db::SqlText kReleaseHead =
    "UPDATE chain_nodes SET status = r.new_status, updated_at = ?2 FROM (SELECT k.id AS id, CASE "
    "WHEN k.has_merge AND k.merge_open = 0 THEN 'active' WHEN k.status = 'blocked' AND k.has_merge THEN 'blocked' "
    "WHEN k.status = 'blocked' THEN 'pending' ELSE k.status END AS new_status FROM (SELECT n.id AS id, n.status AS "
    "status, (SELECT COUNT(*) FROM chain_edges e JOIN chain_nodes p ON p.id = e.from_node_id WHERE e.to_node_id = "
    "n.id AND e.edge_type = 'dependency' AND p.status <> 'done') AS dep_open, (SELECT COUNT(*) FROM chain_edges e "
    "JOIN chain_nodes p ON p.id = e.from_node_id WHERE e.to_node_id = n.id AND e.edge_type = 'merge' AND p.status <> "
    "'done') AS merge_open, EXISTS (SELECT 1 FROM chain_edges e WHERE e.to_node_id = n.id AND e.edge_type = "
    "'merge') AS has_merge FROM chain_nodes n WHERE n.id IN (";
constexpr db::SqlText kReleaseTail =
    ") AND n.block_id IS NOT NULL AND n.status IN ('blocked', 'pending')) k WHERE k.dep_open = 0) r "
    "WHERE chain_nodes.id = r.id AND r.new_status <> chain_nodes.status";

constexpr std::string_view kReleaseListed = db::sql<kReleaseHead, "SELECT value FROM json_each(?1)", kReleaseTail>;
constexpr std::string_view kReleaseSuccessors =
    db::sql<kReleaseHead,
            "SELECT to_node_id FROM chain_edges WHERE from_node_id = ?1 AND edge_type IN ('dependency', 'merge')",
            kReleaseTail>;

namespace internal {

Status refresh_nodes(db::Database& db, const std::vector<std::string>& node_ids) {
  if (node_ids.empty()) return Status();
  return run(db, kReleaseListed, node_ids, format_now_timestamp());
}

}  // namespace internal

Status refresh_dependent_nodes(db::Database& db, std::string_view node_id) {
  return run(db, kReleaseSuccessors, node_id, format_now_timestamp());
}

Status refresh_dependent_node(db::Database& db, std::string_view node_id) {
  TAVRIN_ASSIGN_OR_RETURN(ChainNode node, get_chain_node(db, node_id));
  return internal::refresh_nodes(db, {node.id});
}

// Every node reachable from ?1 over dependency and merge edges whose status
// is neither blocked nor empty, walked only through such nodes.
constexpr std::string_view kBlockCascade =
    "WITH RECURSIVE reach(id) AS ("
    "SELECT e.to_node_id FROM chain_edges e JOIN chain_nodes t ON t.id = e.to_node_id WHERE e.from_node_id = ?1 "
    "AND e.edge_type IN ('dependency', 'merge') AND t.status NOT IN ('blocked', 'empty') AND EXISTS (SELECT 1 FROM "
    "chain_edges q JOIN chain_nodes p ON p.id = q.from_node_id WHERE q.to_node_id = t.id AND q.edge_type IN "
    "('dependency', 'merge') AND p.status <> 'done') "
    "UNION SELECT e.to_node_id FROM reach r JOIN chain_edges e ON e.from_node_id = r.id JOIN chain_nodes t ON t.id = "
    "e.to_node_id WHERE e.edge_type IN ('dependency', 'merge') AND t.status NOT IN ('blocked', 'empty')) "
    "UPDATE chain_nodes SET status = 'blocked', updated_at = ?2 WHERE id IN (SELECT id FROM reach)";

Status block_dependent_nodes(db::Database& db, std::string_view node_id) {
  return run(db, kBlockCascade, node_id, format_now_timestamp());
}

namespace {

bool needs_block(std::string_view status) {
  return status == "pending" || status == "active" || status == "blocked" || status == "done";
}

}  // namespace

constexpr std::string_view kOpenPredecessors =
    "SELECT COUNT(*) FROM chain_edges e JOIN chain_nodes p ON p.id = e.from_node_id WHERE e.to_node_id = ?1 "
    "AND e.edge_type IN ('dependency', 'merge') AND p.status <> 'done'";
constexpr std::string_view kSetStatus = "UPDATE chain_nodes SET status = ?2, updated_at = ?3 WHERE id = ?1";

Result<ChainNode> set_chain_node_status(db::Database& db, std::string_view node_id, std::string_view status,
                                        const StatusChangeOrigin& origin) {
  TAVRIN_ASSIGN_OR_RETURN(ChainNode node, get_chain_node(db, node_id));
  if (node.status == status) return node;
  if (!is_node_status(status)) return db::invalid_parameter("Invalid status: " + std::string(status));
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "set_chain_node_status");
  if (!txn.ok()) return txn.status();
  TAVRIN_ASSIGN_OR_RETURN(node, get_chain_node(db, node_id));
  if (!node.block_id && needs_block(status)) {
    return db::invalid_parameter(node.required && status == "done" ? "必填节点未填入块" : "此节点尚未填入块");
  }
  if (status == "skipped" && !node.skippable) return db::invalid_parameter("此节点不支持跳过");
  if (status == "done" || status == "active") {
    TAVRIN_ASSIGN_OR_RETURN(int64_t open, query_int(db, kOpenPredecessors, node.id));
    if (open > 0) return db::invalid_parameter("请先完成前置依赖");
  }
  TAVRIN_RETURN_IF_ERROR(run(db, kSetStatus, node.id, status, format_now_timestamp()));
  if (status == "done") {
    TAVRIN_RETURN_IF_ERROR(refresh_dependent_nodes(db, node.id));
    TAVRIN_RETURN_IF_ERROR(queue_chain_hook_actions(db, node.id, ChainHook::kComplete));
    TAVRIN_RETURN_IF_ERROR(evaluate_chain_branches(db, node.id));
  } else if (node.status == "done") {
    TAVRIN_RETURN_IF_ERROR(block_dependent_nodes(db, node.id));
  }
  TAVRIN_ASSIGN_OR_RETURN(ChainNode changed, get_chain_node(db, node.id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  if (status == "active" || status == "done") {
    automation::AutomationEventInput event;
    event.event_type = status == "done" ? "chains.node.completed" : "chains.node.entered";
    event.entity_type = "chain_nodes";
    event.entity_id = changed.id;
    event.actor = origin.actor;
    event.source = origin.source;
    event.payload = {{"chainNode", changed}, {"chainId", changed.chain_id}, {"status", std::string(status)}};
    // The change is committed; what automation makes of it cannot undo it.
    (void)automation::emit_automation_event(db, event, origin.depth);
  }
  return changed;
}

}  // namespace tavrin::chains

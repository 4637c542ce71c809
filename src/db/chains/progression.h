// Node status and progression: the one way a caller moves a chain node
// from one status to another, and how the change travels through the
// chain graph.
//
// Statuses: pending, active, blocked and done need a block; skipped
// (skippable nodes only), empty, archived and merged do not. Only "done"
// counts as finished for successors.
//
// Edges and what they mean here:
//   dependency, merge  predecessor constraints: a node cannot be entered
//                      ("active") or completed ("done") while such a
//                      predecessor is unfinished
//   merge              also activates its target by itself once all its
//                      merge predecessors are done
//   next, branch       followed only by branch evaluation (branches.h)
//
// Transitions made here:
//   any -> any of the eight      set_chain_node_status, after its checks
//   blocked -> pending           release: no unfinished dependency
//                                predecessor and, if it has merge
//                                predecessors, none of those unfinished
//   pending -> active            release of a node with merge
//                                predecessors, all done, and no unfinished
//                                dependency predecessor
//   any but blocked/empty -> blocked   the cascade when a predecessor
//                                leaves "done", onwards through every node
//                                it blocks
// Nodes without a block are never released or activated; the release
// queues no hooks, emits no event and leaves the current node alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"
#include "db/chains/chains.h"

namespace tavrin::chains {

// Who asked for a status change, for the automation event it raises.
struct StatusChangeOrigin {
  std::string actor = "user";
  std::string source = "chain_runtime";
  // The automation depth of the event: 0 for a client's request; an action
  // running at depth d passes d + 1, so rules that trigger each other
  // through chain nodes stop at the depth limit.
  uint32_t depth = 0;
};

// Sets the node's status. The status it already has returns the node
// unchanged, with no follow-up and no event. Refused, in this order:
// "Invalid status: " + status; a node without block for a status that needs
// one ("此节点尚未填入块", or "必填节点未填入块" for "done" on a required node);
// "skipped" on a node that is not skippable ("此节点不支持跳过"); "active" or
// "done" while a dependency or merge predecessor is unfinished
// ("请先完成前置依赖"). In one transaction with the change: for "done", the
// release of the dependency and merge successors, the queueing of the
// node's complete hooks and the branch evaluation; for a node that was
// "done", the blocking cascade. After the commit "active" and "done" are
// announced to automation as "chains.node.entered" and
// "chains.node.completed" (payload chainNode, chainId, status); the
// outcome of that dispatch does not change the result. Returns the node as
// read after every follow-up. An unknown node is "Query returned no rows".
Result<ChainNode> set_chain_node_status(db::Database& db, std::string_view node_id, std::string_view status,
                                        const StatusChangeOrigin& origin = {});

// The release step after `node_id` is completed: every dependency, then
// every merge successor, re-evaluated (one statement).
Status refresh_dependent_nodes(db::Database& db, std::string_view node_id);
// Re-evaluates one dependency or merge successor. An unknown node is
// "Query returned no rows".
Status refresh_dependent_node(db::Database& db, std::string_view node_id);
// The blocking cascade after `node_id` left "done" (one statement).
Status block_dependent_nodes(db::Database& db, std::string_view node_id);

}  // namespace tavrin::chains

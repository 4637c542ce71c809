// Edge rows, the cycle rule, adding edges, splitting an edge with a new
// node and deleting a node with its neighbours reconnected.
#include "db/chains/edges.h"

#include <unordered_map>
#include <vector>

#include "common/ids.h"
#include "db/chains/chains_internal.h"
#include "db/chains/nodes.h"
#include "db/transaction.h"

namespace tavrin::chains {

using internal::query_int;
using internal::run;

// ---- Edge rows ----

constexpr std::string_view kInsertEdge =
    db::sql<"INSERT INTO chain_edges (", kChainEdgeColumns, ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)">;

// Checks nothing itself: chain membership, edge type and cycles are for the caller to settle
// first. The values are bound in the order of kChainEdgeColumns, so a change to that list has to
// be matched here. The row is read back by its new id, so the caller gets the edge as stored.
Result<ChainEdge> insert_chain_edge(db::Database& db, std::string_view chain_id, std::string_view from_node_id,
                                    std::string_view to_node_id, std::string_view edge_type, std::string_view label) {
  const std::string id = new_uuid_v4();
  TAVRIN_RETURN_IF_ERROR(
      run(db, kInsertEdge, id, chain_id, from_node_id, to_node_id, edge_type, label, format_now_timestamp()));
  return get_chain_edge(db, id);
}

constexpr std::string_view kFindEdge =
    db::sql<"SELECT ", kChainEdgeColumns,
            " FROM chain_edges WHERE chain_id = ?1 AND from_node_id = ?2 AND to_node_id = ?3 LIMIT 1">;
constexpr std::string_view kFindEdgeOfType =
    db::sql<"SELECT ", kChainEdgeColumns,
            " FROM chain_edges WHERE chain_id = ?1 AND from_node_id = ?2 AND to_node_id = ?3 AND edge_type = ?4 "
            "LIMIT 1">;

// Parallel edges of different types may join the same two nodes. Without a type, one of them is
// returned, and as the query has no ORDER BY, which one is unspecified. With a type, only an edge
// of that type matches.
Result<ChainEdge> find_chain_edge(db::Database& db, std::string_view chain_id, std::string_view from_node_id,
                                  std::string_view to_node_id, const std::optional<std::string>& edge_type) {
  if (edge_type) {
    return internal::read_one<ChainEdge>(db, kFindEdgeOfType, chain_id, from_node_id, to_node_id, *edge_type);
  }
  return internal::read_one<ChainEdge>(db, kFindEdge, chain_id, from_node_id, to_node_id);
}

constexpr std::string_view kRemoveEdge = "DELETE FROM chain_edges WHERE id = ?1";

Status remove_chain_edge(db::Database& db, std::string_view edge_id) {
  return run(db, kRemoveEdge, edge_id);
}

// ---- The cycle rule ----

constexpr std::string_view kFlowEdges =
    "SELECT from_node_id, to_node_id FROM chain_edges WHERE chain_id = ?1 AND edge_type IN ('next', 'branch', "
    "'merge')";
// Dependencies are searched apart from flow edges, so a 'next' edge A to B and a 'dependency' edge
// B to A can coexist, while two dependencies in opposite directions cannot.
constexpr std::string_view kDependencyEdges =
    "SELECT from_node_id, to_node_id FROM chain_edges WHERE chain_id = ?1 AND edge_type = 'dependency'";

namespace {

// The edges of one class of a chain, held in memory: node ids interned to
// indexes, successors as index lists. Edges added later are seen by later
// searches, so one load serves a series of checks and inserts.
class EdgeGraph {
 public:
  // Loads the whole class for the chain in one query. For kUnchecked the graph stays empty and the
  // database is not read. A row that fails to read ends the load with its error, so a partial
  // graph is never returned.
  static Result<EdgeGraph> load(db::Database& db, std::string_view chain_id, EdgeClass cls) {
    EdgeGraph g;
    if (cls == EdgeClass::kUnchecked) return g;
    db::Stmt stmt = db.statement(cls == EdgeClass::kFlow ? kFlowEdges : kDependencyEdges);
    stmt.bind(1, chain_id);
    std::string from, to;
    Status st = stmt.for_each_row([&]() -> Status {
      TAVRIN_RETURN_IF_ERROR(stmt.read_row(from, to));
      g.add(from, to);
      return Status();
    });
    if (!st.ok()) return st;
    return g;
  }

  void add(const std::string& from, const std::string& to) {
    // Both ids are interned before succ_ is indexed, because interning can grow succ_ and move its
    // lists. A pair joined by both 'next' and 'branch' is listed twice, which costs a little time
    // but does not change a search.
    uint32_t f = intern(from), t = intern(to);
    succ_[f].push_back(t);
  }

  // Depth first with an explicit stack; linear in nodes plus edges.
  bool reaches(const std::string& start, const std::string& target) const {
    // A node reaches itself even when it has no edges and so no index.
    if (start == target) return true;
    auto s = index_.find(start);
    auto t = index_.find(target);
    // An id without an index has no edge in this class, so no path can start or end there.
    if (s == index_.end() || t == index_.end()) return false;
    std::vector<char> seen(succ_.size(), 0);
    std::vector<uint32_t> stack{s->second};
    while (!stack.empty()) {
      uint32_t n = stack.back();
      stack.pop_back();
      if (n == t->second) return true;
      // A node can be on the stack twice: with A to B, A to C and C to B, B is pushed from A and
      // again from C before it is first popped.
      if (seen[n]) continue;
      seen[n] = 1;
      for (uint32_t m : succ_[n]) {
        if (!seen[m]) stack.push_back(m);
      }
    }
    return false;
  }

 private:
  // Gives a new id the next free index and an empty successor list together, so index_ and succ_
  // keep the same size. Loading A to B, then B to C, gives A=0, B=1, C=2 and the lists {1}, {2},
  // {}.
  uint32_t intern(const std::string& id) {
    auto [it, inserted] = index_.try_emplace(id, static_cast<uint32_t>(succ_.size()));
    if (inserted) succ_.emplace_back();
    return it->second;
  }

  std::unordered_map<std::string, uint32_t> index_;
  std::vector<std::vector<uint32_t>> succ_;
};

}  // namespace

// Answers whether start already reaches target. To test a new edge u to v, pass v as start and u
// as target, since the edge closes a cycle exactly when v leads back to u. The answer holds only
// until the edges change, so a caller that goes on to insert needs a transaction around both.
Result<bool> would_create_cycle(db::Database& db, std::string_view chain_id, std::string_view start,
                                std::string_view target, EdgeClass cls) {
  if (cls == EdgeClass::kUnchecked) return false;
  TAVRIN_ASSIGN_OR_RETURN(EdgeGraph g, EdgeGraph::load(db, chain_id, cls));
  return g.reaches(std::string(start), std::string(target));
}

// ---- Graph operations ----

constexpr std::string_view kCountNodeInChain = "SELECT COUNT(*) FROM chain_nodes WHERE id = ?1 AND chain_id = ?2";

Result<ChainEdge> add_chain_edge(db::Database& db, std::string_view chain_id, std::string_view from_node_id,
                                 std::string_view to_node_id, const std::optional<std::string>& edge_type,
                                 const std::optional<std::string>& label) {
  // Refused for every type here, since the cycle check below does not look at unchecked types.
  if (from_node_id == to_node_id) return db::invalid_parameter("Cannot connect node to itself");
  const std::string type = edge_type.value_or(std::string(kDefaultEdgeType));
  if (!is_edge_type(type)) return db::invalid_parameter("Invalid edge_type: " + type);
  // The checks and the insert form one transaction, so no other writer can
  // slip an edge in between that the cycle check did not see.
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "add_chain_edge");
  if (!txn.ok()) return txn.status();
  TAVRIN_ASSIGN_OR_RETURN(int64_t from_in, query_int(db, kCountNodeInChain, from_node_id, chain_id));
  if (from_in == 0) return db::invalid_parameter("from_node does not belong to this chain");
  TAVRIN_ASSIGN_OR_RETURN(int64_t to_in, query_int(db, kCountNodeInChain, to_node_id, chain_id));
  if (to_in == 0) return db::invalid_parameter("to_node does not belong to this chain");
  auto existing = find_chain_edge(db, chain_id, from_node_id, to_node_id, type);
  // Adding the same edge again returns the stored one, and the label passed in is not applied.
  // Nothing has been written, so there is nothing to commit.
  if (existing.ok()) return existing;
  if (!existing.status().is_not_found()) return existing.status();
  // The ends are swapped on purpose: the search runs from to_node back to from_node.
  TAVRIN_ASSIGN_OR_RETURN(bool cycle, would_create_cycle(db, chain_id, to_node_id, from_node_id, edge_class(type)));
  if (cycle) return db::invalid_parameter("Operation would create a cycle");
  TAVRIN_ASSIGN_OR_RETURN(ChainEdge edge,
                          insert_chain_edge(db, chain_id, from_node_id, to_node_id, type, label.value_or("")));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return edge;
}

// Replaces the edge from->to with from->node->to, both halves keeping its edge type. No cycle
// check is needed: the new node has just these two edges, so a cycle through it would already have
// run through the edge it replaces.
Result<ChainNode> insert_node_between(db::Database& db, std::string_view chain_id, std::string_view from_node_id,
                                      std::string_view to_node_id, const std::optional<std::string>& role) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "insert_node_between");
  if (!txn.ok()) return txn.status();
  TAVRIN_ASSIGN_OR_RETURN(ChainNode from, get_chain_node(db, from_node_id));
  if (from.chain_id != chain_id) return db::invalid_parameter("from_node does not belong to this chain");
  TAVRIN_ASSIGN_OR_RETURN(ChainNode to, get_chain_node(db, to_node_id));
  if (to.chain_id != chain_id) return db::invalid_parameter("to_node does not belong to this chain");
  // With no type given, one direct edge is split, and parallel edges between the two nodes stay as
  // they are.
  auto found = find_chain_edge(db, chain_id, from.id, to.id, std::nullopt);
  if (!found.ok()) {
    if (found.status().is_not_found()) return db::invalid_parameter("两节点间无直接边");
    return found.status();
  }
  const std::string node_role = role.value_or(std::string(kDefaultRole));
  if (!is_node_role(node_role)) return db::invalid_parameter("Invalid role: " + node_role);
  TAVRIN_ASSIGN_OR_RETURN(ChainNode node, insert_chain_node(db, chain_id, node_role));
  TAVRIN_RETURN_IF_ERROR(remove_chain_edge(db, found->id));
  TAVRIN_RETURN_IF_ERROR(insert_chain_edge(db, chain_id, from.id, node.id, found->edge_type).status());
  TAVRIN_RETURN_IF_ERROR(insert_chain_edge(db, chain_id, node.id, to.id, found->edge_type).status());
  // Read again after the edge changes, so the caller gets the row as it stands at commit.
  TAVRIN_ASSIGN_OR_RETURN(node, get_chain_node(db, node.id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return node;
}

constexpr std::string_view kPredecessors = "SELECT DISTINCT from_node_id FROM chain_edges WHERE to_node_id = ?1";
// A successor joined by two edge types comes back once per type, so each type is reconnected.
constexpr std::string_view kSuccessors =
    "SELECT DISTINCT to_node_id, edge_type FROM chain_edges WHERE from_node_id = ?1";
constexpr std::string_view kCountEdge =
    "SELECT COUNT(*) FROM chain_edges WHERE chain_id = ?1 AND from_node_id = ?2 AND to_node_id = ?3 AND edge_type = ?4";
constexpr std::string_view kIsCurrent = "SELECT COALESCE(current_node_id = ?2, 0) FROM chains WHERE id = ?1";
constexpr std::string_view kFreeRoot =
    "SELECT id FROM chain_nodes n WHERE chain_id = ?1 AND role = 'root' AND NOT EXISTS (SELECT 1 FROM chain_edges e "
    "WHERE e.to_node_id = n.id) LIMIT 1";
constexpr std::string_view kFirstNode =
    "SELECT id FROM chain_nodes WHERE chain_id = ?1 ORDER BY sort_order ASC LIMIT 1";

// Joins every predecessor to every successor, using the type of the outgoing edge. With
// predecessors A and B, and outgoing edges 'next' to C and 'dependency' to D, it tries A to C and
// B to C as 'next', and A to D and B to D as 'dependency'. Pairs that exist already or would close
// a cycle are left out.
Status delete_node_reconnect(db::Database& db, std::string_view node_id) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "delete_node_reconnect");
  if (!txn.ok()) return txn.status();
  TAVRIN_ASSIGN_OR_RETURN(ChainNode node, get_chain_node(db, node_id));
  const std::string& chain_id = node.chain_id;
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> preds, internal::query_texts(db, kPredecessors, node.id));
  std::vector<std::pair<std::string, std::string>> succs;
  {
    db::Stmt stmt = db.statement(kSuccessors);
    stmt.bind(1, node.id);
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      std::string to, type;
      TAVRIN_RETURN_IF_ERROR(stmt.read_row(to, type));
      succs.emplace_back(std::move(to), std::move(type));
      return Status();
    }));
  }
  // Each class's edges are loaded once; the edges inserted below join them,
  // so every check sees the pairs joined before it.
  std::optional<EdgeGraph> flow, dependency;
  for (const std::string& p : preds) {
    for (const auto& [s, t] : succs) {
      // A node that is both predecessor and successor would otherwise be joined to itself.
      if (p == s) continue;
      const std::string type = t.empty() ? std::string(kDefaultEdgeType) : t;
      // Only an edge of the same type counts as present; one of another type does not stop the
      // insert.
      TAVRIN_ASSIGN_OR_RETURN(int64_t exists, query_int(db, kCountEdge, chain_id, p, s, type));
      if (exists > 0) continue;
      const EdgeClass cls = edge_class(type);
      EdgeGraph* graph = nullptr;
      if (cls != EdgeClass::kUnchecked) {
        std::optional<EdgeGraph>& slot = cls == EdgeClass::kFlow ? flow : dependency;
        if (!slot) {
          TAVRIN_ASSIGN_OR_RETURN(EdgeGraph loaded, EdgeGraph::load(db, chain_id, cls));
          slot = std::move(loaded);
        }
        graph = &*slot;
        // A pair that would close a cycle is skipped, and the deletion goes on.
        if (graph->reaches(s, p)) continue;
      }
      TAVRIN_RETURN_IF_ERROR(insert_chain_edge(db, chain_id, p, s, type).status());
      if (graph != nullptr) graph->add(p, s);
    }
  }
  // Asked before the removal, while the chain row can still name this node. A chain with no
  // current node gives 0.
  TAVRIN_ASSIGN_OR_RETURN(int64_t was_current, query_int(db, kIsCurrent, chain_id, node.id));
  TAVRIN_RETURN_IF_ERROR(remove_node_from_chain(db, node.id));
  if (was_current != 0) {
    // The current node moves to a root without incoming edges, or failing that to the node with
    // the lowest sort_order. If the chain is now empty, it is cleared.
    TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> next, internal::query_texts(db, kFreeRoot, chain_id));
    if (next.empty()) {
      TAVRIN_ASSIGN_OR_RETURN(next, internal::query_texts(db, kFirstNode, chain_id));
    }
    TAVRIN_RETURN_IF_ERROR(
        internal::set_current_node(db, chain_id, next.empty() ? std::nullopt : std::optional(next.front())));
  }
  // The successors have lost one incoming edge and may have gained others, so they are refreshed
  // last, once all edges are settled, and within the same transaction.
  std::vector<std::string> successors;
  successors.reserve(succs.size());
  for (const auto& [s, t] : succs) successors.push_back(s);
  TAVRIN_RETURN_IF_ERROR(internal::refresh_nodes(db, successors));
  return txn->commit();
}

}  // namespace tavrin::chains

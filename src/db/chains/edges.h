// Chain edges: the plain edge rows and the rules of the chain graph.
//
// Graph rules that add_chain_edge keeps: no edge from a node to itself; at
// most one edge per chain, pair of endpoints and type (two nodes may be
// joined by edges of several types); no cycle among the flow edges (next,
// branch, merge) and none among the dependency edges. A cycle that mixes
// the two classes, or runs through a review, output, custom or reference
// edge, is allowed.
//
// The row operations (insert_chain_edge, find_chain_edge,
// remove_chain_edge) apply none of these rules; they are for callers that
// have checked them (node appends, splitting, reconnecting, chain
// templates).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "db/chains/chains.h"

namespace tavrin::chains {

// ---- Edge rows ----

// Inserts one edge (template columns at their defaults) and returns it. The table refuses a repeated (chain, from, to,
// type) with its uniqueness error and unknown chains or nodes with the
// foreign-key error.
Result<ChainEdge> insert_chain_edge(db::Database& db, std::string_view chain_id, std::string_view from_node_id,
                                    std::string_view to_node_id, std::string_view edge_type,
                                    std::string_view label = "");
// An edge of the chain from `from_node_id` to `to_node_id` (of that type
// when one is given, else of any type: whichever the store yields first).
// None: "Query returned no rows". An edge running the other way is not
// found.
Result<ChainEdge> find_chain_edge(db::Database& db, std::string_view chain_id, std::string_view from_node_id,
                                  std::string_view to_node_id, const std::optional<std::string>& edge_type);
// Deletes the edge; an unknown id succeeds.
Status remove_chain_edge(db::Database& db, std::string_view edge_id);

// ---- Graph rules ----

// Whether `target` can be reached from `start` along the chain's edges of
// the class (start = target counts as reachable). Reads the class's edges
// with one statement and searches in memory: linear in the size of the
// graph. kUnchecked is never reachable.
Result<bool> would_create_cycle(db::Database& db, std::string_view chain_id, std::string_view start,
                                std::string_view target, EdgeClass cls);

// Adds an edge of `edge_type` ("next" when absent) under the graph rules,
// checks and insert in one transaction. An edge that exists already with
// the same endpoints and type is returned as stored (its own label), and
// nothing is written. Refused, in this order: "Cannot connect node to
// itself"; "Invalid edge_type: " + type; a node that is not one of the
// chain's ("from_node does not belong to this chain", then "to_node ...");
// an edge that would close a cycle of its class ("Operation would create a
// cycle").
Result<ChainEdge> add_chain_edge(db::Database& db, std::string_view chain_id, std::string_view from_node_id,
                                 std::string_view to_node_id, const std::optional<std::string>& edge_type,
                                 const std::optional<std::string>& label);

// Splits the direct edge from `from_node_id` to `to_node_id` (any type;
// one of several) with a new empty node of `role` ("step" when absent),
// placed last in the chain's order: the edge is replaced by two of its type
// without label. No cycle check (the split keeps the graph's reachability).
// Refused, in this order: a node of another chain ("from_node does not
// belong to this chain", "to_node ..."), no direct edge ("两节点间无直接边"),
// "Invalid role: " + role. An unknown node is "Query returned no rows".
Result<ChainNode> insert_node_between(db::Database& db, std::string_view chain_id, std::string_view from_node_id,
                                      std::string_view to_node_id, const std::optional<std::string>& role);

// Removes the node after joining each of its predecessors P to each of its
// successors S with an edge of the type of the edge into S (skipping P = S,
// edges that exist and edges that would close a cycle of their class),
// moves the chain's current node off it (to a root without incoming edges,
// else the first node by sort order, else none) and releases the
// successors whose predecessors now allow it. An unknown node is "Query
// returned no rows".
Status delete_node_reconnect(db::Database& db, std::string_view node_id);

}  // namespace tavrin::chains

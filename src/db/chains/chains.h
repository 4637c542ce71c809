// Chains: workflow graphs laid over the note store. This header holds the
// records every chain file shares, their value sets, column lists and the
// chain timestamp, and the read side (lists, a whole chain, single rows,
// neighbours, template nodes). The writes live beside it:
//   lifecycle.h    create, update and delete chains (with the hidden page)
//   nodes.h        add, bind, create, re-role and remove nodes; current node
//   edges.h        edge rows, graph rules, splitting and reconnecting
//   progression.h  node status changes and the dependency cascades
//   branches.h     branch conditions, evaluation and pending decisions
//   hooks.h        queued runs of node hook actions
//   chains_json.h  the records' JSON forms
//
// Every operation runs on a connection its caller has already locked and
// takes no lock of its own. Errors: an operation's own refusal is an
// invalid-argument Status whose text is "Invalid parameter name: " and the
// refusal (for example "Invalid parameter name: Chain name cannot be
// empty"); a row read by id that does not exist is "Query returned no
// rows"; other failures carry SQLite's text. The hook-run operations answer
// plain texts (hooks.h).
//
// Every write that changes rows runs in one db::Transaction, IMMEDIATE in
// autocommit mode and a savepoint inside a caller's transaction, so a
// failing or refused operation leaves nothing behind and operations compose
// under a caller (chain templates build chains from several of them in one
// transaction). Input is checked before the first write.
//
// Timestamps of the chain tables are chain timestamps ("%Y-%m-%d %H:%M:%S"
// in UTC, no fraction), unlike the RFC 3339 times of most other tables.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/arg_doc.h"
#include "common/json.h"
#include "common/status.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::chains {

// ---- Value sets (compared byte for byte) ----

inline constexpr std::array<std::string_view, 9> kNodeRoles = {
    "root", "step", "output", "review", "custom", "archive", "decision", "checkpoint", "deliverable"};
inline constexpr std::array<std::string_view, 8> kNodeStatuses = {"empty", "pending", "active",   "blocked",
                                                                  "done",  "skipped", "archived", "merged"};
inline constexpr std::array<std::string_view, 8> kEdgeTypes = {"next",   "branch", "merge",  "dependency",
                                                               "review", "output", "custom", "reference"};
inline constexpr std::string_view kDefaultRole = "step";
inline constexpr std::string_view kDefaultEdgeType = "next";
inline constexpr jsonr::ValueSet kNodeRoleSet{"chain node role", kNodeRoles};
inline constexpr jsonr::ValueSet kNodeStatusSet{"chain node status", kNodeStatuses};
inline constexpr jsonr::ValueSet kEdgeTypeSet{"chain edge type", kEdgeTypes};
// Where append_chain_node puts the new node: before the anchor or after it.
inline constexpr std::string_view kDirectionNames[] = {"pred", "succ"};
inline constexpr jsonr::ValueSet kDirections{"chain direction", kDirectionNames};

bool is_node_role(std::string_view role);
bool is_node_status(std::string_view status);
bool is_edge_type(std::string_view type);

// The cycle rule's classes: next, branch and merge edges form one graph
// (flow), dependency edges another; the other four types are never checked.
enum class EdgeClass { kFlow, kDependency, kUnchecked };
EdgeClass edge_class(std::string_view type);

// ---- Records (output only; never read from JSON) ----

// One `chains` row (without its page_id).
struct Chain {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> template_id;
  std::optional<std::string> template_version_id;
  json parameter_values;  // parsed parameter_values_json; {} when it is not JSON
  std::string template_mapping_status;
  std::optional<std::string> current_node_id;
  double sort_order = 0.0;
  std::string created_at;
  std::string updated_at;
};

// One `chain_nodes` row (without template_node_id and origin).
struct ChainNode {
  std::string id;
  std::string chain_id;
  std::optional<std::string> block_id;  // none for an empty node
  std::string role;
  std::string status;
  bool required = false;                       // any non-zero value
  bool skippable = false;                      // any non-zero value
  std::vector<std::string> allowed_supertags;  // empty when the stored text is not a list of strings
  double sort_order = 0.0;
  std::string created_at;
  std::string updated_at;
};

// One `chain_edges` row (without the template columns).
struct ChainEdge {
  std::string id;
  std::string chain_id;
  std::string from_node_id;
  std::string to_node_id;
  std::string edge_type;
  std::string label;
  std::string created_at;
};

struct ChainDetails {
  Chain chain;
  std::vector<ChainNode> nodes;  // by sort_order
  std::vector<ChainEdge> edges;  // by created_at
};

// One row of the chain list.
struct ChainSummary {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> template_id;
  std::optional<std::string> current_node_id;
  double sort_order = 0.0;
  int64_t node_count = 0;  // nodes of every status
  std::string created_at;
  std::string updated_at;
};

struct ChainNodeNeighbors {
  std::vector<ChainNode> prev;  // sources of edges into the node, by sort_order
  std::vector<ChainNode> next;  // targets of edges out of the node, by sort_order
};

// The columns each record is read from, in the order every statement
// selects them. The chain list adds node_count after kChainSummaryColumns.
inline constexpr db::SqlText kChainColumns =
    "id, name, description, template_id, current_node_id, sort_order, created_at, updated_at, template_version_id, "
    "parameter_values_json, template_mapping_status";
inline constexpr db::SqlText kChainSummaryColumns =
    "id, name, description, template_id, current_node_id, sort_order, created_at, updated_at";
inline constexpr db::SqlText kChainNodeColumns =
    "id, chain_id, block_id, role, status, required, skippable, allowed_supertags, sort_order, created_at, "
    "updated_at";
inline constexpr db::SqlText kChainEdgeColumns = "id, chain_id, from_node_id, to_node_id, edge_type, label, created_at";

// The hidden page of a chain is "chainpage:" + the chain id.
inline constexpr std::string_view kChainPagePrefix = "chainpage:";
std::string chain_page_id(std::string_view chain_id);

// The chain timestamp of the current moment: "%Y-%m-%d %H:%M:%S" in UTC,
// fractions cut (never rounded up). Text order is time order.
std::string format_now_timestamp();

// Registers the chain commands.
void register_commands(commands::CommandRegistry& r);

// ---- Reads (one statement each unless said; none writes) ----
//
// A row that cannot be read (a NULL in a required text column) fails the
// whole read with "Invalid column type Null at index: <i>, name: <column>".
// Lists never fail for a parent that does not exist: they come back empty.

// Every chain by sort_order, then most recently changed first, each with
// the number of its nodes.
Result<std::vector<ChainSummary>> list_chains(db::Database& db);
// The chain, its nodes and its edges (three statements, not one
// transaction). An unknown id: "Query returned no rows".
Result<ChainDetails> get_chain(db::Database& db, std::string_view chain_id);
// The same read, under the name the template callers use.
inline Result<ChainDetails> load_chain_details(db::Database& db, std::string_view chain_id) {
  return get_chain(db, chain_id);
}
// The JSON text of get_chain's details (with `sorted`, exactly the bytes of
// json(details).dump(); without, every object's members in record order),
// written row by row through one reused record, so a chain of thousands of
// nodes and edges is never held in memory as records. The same reads and
// failures (with `sorted` the edges are read before the nodes).
Result<std::string> get_chain_text(db::Database& db, std::string_view chain_id, bool sorted);
Result<Chain> get_chain_by_id(db::Database& db, std::string_view chain_id);
Result<std::vector<ChainNode>> list_chain_nodes(db::Database& db, std::string_view chain_id);
Result<std::vector<ChainEdge>> list_chain_edges(db::Database& db, std::string_view chain_id);
Result<ChainNode> get_chain_node(db::Database& db, std::string_view node_id);
Result<ChainEdge> get_chain_edge(db::Database& db, std::string_view edge_id);
// Edges of every type count and nothing filters by chain, so a neighbour
// joined by edges of two types is listed twice. An unknown node gives two
// empty lists (two statements).
Result<ChainNodeNeighbors> get_node_neighbors(db::Database& db, std::string_view node_id);
// The nodes of any chain bound to the block, newest binding first.
Result<std::vector<ChainNode>> get_chain_nodes_for_block(db::Database& db, std::string_view block_id);
// The chain's required nodes whose status is anything but "done", by
// sort_order.
Result<std::vector<ChainNode>> get_chain_incomplete_required(db::Database& db, std::string_view chain_id);

// The chain's nodes as chain template nodes, one JSON object per node in
// input order, each with the sixteen template-node members (absent texts
// as null): key from `keys` by node id ("" when missing), name from the
// node's block (its content trimmed of Unicode white space, cut to 30
// characters followed by "..." when longer; the role when the node has no
// block, the block is gone or the text is empty), role, defaultStatus (the
// status unless it is "empty" or "pending"), required, skippable,
// allowedSupertags, isCheckpoint (role checkpoint), isOutput (role output
// or deliverable), allowMultiple false and empty hook lists. Reads all the
// blocks' contents in one statement; fails only with a database error.
Result<std::vector<json>> template_node_content_from_block(db::Database& db, const std::vector<ChainNode>& nodes,
                                                           const std::unordered_map<std::string, std::string>& keys);

}  // namespace tavrin::chains

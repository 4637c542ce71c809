// The chain operations declared once for their commands, tools and
// actions: argument records, the facts of each door, the bodies. Every
// member is a top-level argument at every door.
#include "db/chains/chains_ops.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/chains/chains.h"
#include "db/chains/chains_json.h"
#include "db/chains/edges.h"
#include "db/chains/hooks.h"
#include "db/chains/lifecycle.h"
#include "db/chains/nodes.h"
#include "db/chains/progression.h"

namespace tavrin::chains {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

constexpr std::string_view kChainsTable = "chains";
constexpr std::string_view kNodesTable = "chain_nodes";
constexpr std::string_view kEdgesTable = "chain_edges";

// ---- chains, nodes and edges ----

struct CreateChainArgs {
  std::string name;
  std::optional<std::string> description;
};

const RecordShape<CreateChainArgs>& create_chain_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<CreateChainArgs>("struct CreateChainArgs");
    s->field<&CreateChainArgs::name>("name", Presence::kRequired)
        .schema(R"({"type":"string","minLength":1})")
        .field<&CreateChainArgs::description>("description", Presence::kOptional);
    return s;
  }();
  return *s;
}

Result<Chain> create_chain_body(db::Database& db, const CreateChainArgs& a) {
  return create_chain(db, a.name, a.description);
}

struct AddBlockArgs {
  std::string chain_id;
  std::string block_id;
  std::optional<std::string> role;
};

const RecordShape<AddBlockArgs>& add_block_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<AddBlockArgs>("struct AddBlockToChainArgs");
    s->field<&AddBlockArgs::chain_id>("chainId", Presence::kRequired)
        .field<&AddBlockArgs::block_id>("blockId", Presence::kRequired)
        .field<&AddBlockArgs::role>("role", Presence::kOptional)
        .schema(R"({"type":"string","enum":["root","step","checkpoint","decision","output","deliverable",)"
                R"("review","archive","custom"],"default":"step"})");
    return s;
  }();
  return *s;
}

Result<ChainNode> add_block_body(db::Database& db, const AddBlockArgs& a) {
  return add_block_to_chain(db, a.chain_id, a.block_id, a.role);
}

struct NodeStatusArgs {
  std::string node_id;
  std::string status;
};

const RecordShape<NodeStatusArgs>& node_status_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<NodeStatusArgs>("struct SetChainNodeStatusArgs");
    s->field<&NodeStatusArgs::node_id>("nodeId", Presence::kRequired)
        .field<&NodeStatusArgs::status>("status", Presence::kRequired)
        .schema(R"({"type":"string","enum":["empty","pending","active","blocked","done","skipped","merged",)"
                R"("archived"]})");
    return s;
  }();
  return *s;
}

// The command and the tool alike change the status as the client's chain
// runtime at depth 0 (the default origin); the tool does not sign as the AI.
Result<ChainNode> node_status_body(db::Database& db, const NodeStatusArgs& a) {
  return set_chain_node_status(db, a.node_id, a.status, StatusChangeOrigin{});
}

struct AddEdgeArgs {
  std::string chain_id;
  std::string from_node_id;
  std::string to_node_id;
  std::optional<std::string> edge_type;
  std::optional<std::string> label;
};

const RecordShape<AddEdgeArgs>& add_edge_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<AddEdgeArgs>("struct AddChainEdgeArgs");
    s->field<&AddEdgeArgs::chain_id>("chainId", Presence::kRequired)
        .field<&AddEdgeArgs::from_node_id>("fromNodeId", Presence::kRequired)
        .field<&AddEdgeArgs::to_node_id>("toNodeId", Presence::kRequired)
        .field<&AddEdgeArgs::edge_type>("edgeType", Presence::kOptional)
        .schema(R"({"type":"string","enum":["next","branch","merge","dependency","review","output",)"
                R"("reference","custom"],"default":"next"})")
        .field<&AddEdgeArgs::label>("label", Presence::kOptional);
    return s;
  }();
  return *s;
}

Result<ChainEdge> add_edge_body(db::Database& db, const AddEdgeArgs& a) {
  return add_chain_edge(db, a.chain_id, a.from_node_id, a.to_node_id, a.edge_type, a.label);
}

// ---- hook runs ----

struct ChainIdArgs {
  std::string chain_id;
};

const RecordShape<ChainIdArgs>& chain_id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<ChainIdArgs>("struct ChainIdArgs");
    s->field<&ChainIdArgs::chain_id>("chainId", Presence::kRequired);
    return s;
  }();
  return *s;
}

Result<std::vector<ChainNodeActionRun>> list_runs_body(db::Database& db, const ChainIdArgs& a) {
  return list_chain_node_action_runs(db, a.chain_id);
}

struct RunIdArgs {
  std::string run_id;
};

const RecordShape<RunIdArgs>& run_id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<RunIdArgs>("struct ChainNodeActionRunIdArgs");
    s->field<&RunIdArgs::run_id>("runId", Presence::kRequired);
    return s;
  }();
  return *s;
}

// The hook's action runs through the executor the server installs; the
// operation refuses before changing anything when none is installed.
Result<ChainNodeActionRun> execute_run_body(db::Database& db, const RunIdArgs& a) {
  return execute_chain_node_action_run(db, a.run_id);
}

Result<ChainNodeActionRun> cancel_run_body(db::Database& db, const RunIdArgs& a) {
  return cancel_chain_node_action_run(db, a.run_id);
}

const ops::OperationEntry kOperations[] = {
    declare<&create_chain_shape, &create_chain_body>({
        .name = "create_chain",
        .summary = "Create a chain with its hidden page.",
        .tool_description = "Create an empty work chain and its hidden backing page. Add existing blocks with "
                            "add_block_to_chain, then connect nodes with add_chain_edge. Requires user confirmation.",
        .mutates = true,
        .action_id = "chains.create",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kChainsTable,
    }),
    // The node comes back as created also when it already held the block.
    declare<&add_block_shape, &add_block_body>({
        .name = "add_block_to_chain",
        .summary = "Add a block to a chain as a node; the first block becomes the chain's root.",
        .tool_description = "Add an existing block to a work chain, creating a chain node through the same chain "
                            "business path as the UI. A block cannot be bound twice in the same chain. Read "
                            "get_chain_details/get_block_workchain first. Requires user confirmation.",
        .mutates = true,
        .action_id = "chains.addBlock",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kNodesTable,
    }),
    // Its action signs the node's events with the invocation's actor and
    // source one level deeper, which this door does not hand a body: that
    // arm stays written by hand.
    declare<&node_status_shape, &node_status_body>({
        .name = "set_chain_node_status",
        .summary = "Move a node to another status, releasing or blocking its dependants.",
        .tool_description = "Set a chain node status through the chain invariant/cascade logic. Some transitions "
                            "are rejected based on empty blocks, required nodes, dependencies, merges, or "
                            "skippability; status changes can update downstream nodes/current-node selection. Read "
                            "get_chain_details first. Requires user confirmation.",
        .mutates = true,
    }),
    declare<&add_edge_shape, &add_edge_body>({
        .name = "add_chain_edge",
        .summary = "Join two nodes of a chain by a typed edge that closes no cycle.",
        .tool_description = "Add a typed directed edge between two nodes in the same chain. Self-edges, invalid "
                            "node ownership, duplicates, and invalid graph relationships are rejected; "
                            "dependency/merge edges affect status gating. Read get_chain_details first. Requires "
                            "user confirmation.",
        .mutates = true,
        .action_id = "chains.addEdge",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kEdgesTable,
    }),
    declare<&chain_id_shape, &list_runs_body>({
        .name = "list_chain_node_action_runs",
        .summary = "List a chain's queued hook action runs, newest first.",
        .read_only = true,
        .tool_description = "List pending, completed, failed, and cancelled Action hooks for one executable chain "
                            "instance.",
    }),
    declare<&run_id_shape, &execute_run_body>({
        .name = "execute_chain_node_action_run",
        .summary = "Confirm a chain node's hook run: execute its action and store the outcome.",
        .tool_description = "Execute one reviewed pending node Action hook. The underlying Action is journaled and "
                            "remains subject to normal validation. Requires user confirmation.",
        .mutates = true,
    }),
    declare<&run_id_shape, &cancel_run_body>({
        .name = "cancel_chain_node_action_run",
        .summary = "Decline a hook action run that awaits confirmation or failed.",
        .tool_description = "Cancel one pending or failed node Action hook. Requires user confirmation.",
        .mutates = true,
    }),
};

}  // namespace

std::span<const ops::OperationEntry> operations() {
  return kOperations;
}

}  // namespace tavrin::chains

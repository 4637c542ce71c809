// The chain operations declared once for their commands, tools and
// actions: argument records, the facts of each door, the bodies. Every
// member is a top-level argument at every door; a chain write guards
// itself with one transaction, so a door that answers an error keeps
// nothing it wrote.
#include "db/chains/chains_ops.h"

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "common/json_reader.h"
#include "db/blocks/blocks_json.h"
#include "db/chains/branches.h"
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

// The actions below name the kind of row they report by these table names. Keeping them here makes
// every action on the same table report the same word.
constexpr std::string_view kChainsTable = "chains";
constexpr std::string_view kNodesTable = "chain_nodes";
constexpr std::string_view kEdgesTable = "chain_edges";

}  // namespace

// Builds a one-member argument record whose JSON key the caller chooses. Each call allocates a new
// shape that nobody frees, so it belongs in a static initialiser, as in the functions below, and
// not on a path that runs per request. The callers in these functions pass literals, which live as
// long as the shape does.
const RecordShape<IdArgs>* new_id_shape(std::string_view key) {
  auto* s = new RecordShape<IdArgs>("struct IdArgs");
  s->field<&IdArgs::id>(key, Presence::kRequired);
  return s;
}

// Kept outside the unnamed namespace so that code beyond this one can read the same record. Here
// both ways of removing a node use it, remove_node_from_chain and delete_node_reconnect.
const RecordShape<IdArgs>& node_id_shape() {
  static const auto* s = new_id_shape("nodeId");
  return *s;
}

namespace {

// Only delete_chain takes its chain under the plain key "id" through this shape. The key must
// match the entity_key of that entry, since the deleted row is named by the argument.
const RecordShape<IdArgs>& id_shape() {
  static const auto* s = new_id_shape("id");
  return *s;
}

// The chain is "chainId" here, not "id": get_chain and list_chain_node_action_runs share this
// shape. Swapping it with id_shape would compile, as both give an IdArgs, but would change the key
// that callers must send.
const RecordShape<IdArgs>& chain_id_shape() {
  static const auto* s = new_id_shape("chainId");
  return *s;
}

// Used by remove_chain_edge, whose entity_key repeats the same "edgeId".
const RecordShape<IdArgs>& edge_id_shape() {
  static const auto* s = new_id_shape("edgeId");
  return *s;
}

// Shared by executing and cancelling a hook run; the id is that of the run, not of its node.
const RecordShape<IdArgs>& run_id_shape() {
  static const auto* s = new_id_shape("runId");
  return *s;
}

// The record of an operation keyed by one id and given one more text under
// `key`: required (`text`) or optional (`given`).
struct IdTextArgs {
  // The key this is read from depends on the shape: a chain for current_node_shape and
  // empty_node_shape, a node for the other three.
  std::string id;
  // Filled only by shapes built with required set; under the others it keeps its empty default.
  std::string text;
  // Filled only by shapes built without required, and none when the caller left the key out.
  std::optional<std::string> given;
};

// Makes the two-member record, with the second key bound to text or to given by the required flag.
// A body must read the member its shape fills: reading the other one compiles and silently yields
// an empty or absent value. So node_role_shape, which is required, goes with a.text, and
// empty_node_shape, which is optional, with a.given.
const RecordShape<IdTextArgs>* new_id_text_shape(std::string_view id_key, std::string_view key, bool required,
                                                 const jsonr::ValueSet& values = {}) {
  auto* s = new RecordShape<IdTextArgs>("struct IdTextArgs");
  s->field<&IdTextArgs::id>(id_key, Presence::kRequired);
  if (required) {
    s->field<&IdTextArgs::text>(key, Presence::kRequired);
  } else {
    s->field<&IdTextArgs::given>(key, Presence::kOptional);
  }
  // This limits the field declared last, which is the second key, so it has to come after the
  // branch above and never right after the id. The default empty set means that the text is free
  // and no limit is added.
  if (!values.empty()) s->one_of(values);
  return s;
}

// nodeId is optional because leaving it out has a meaning of its own: the chain then points at no
// node.
const RecordShape<IdTextArgs>& current_node_shape() {
  static const auto* s = new_id_text_shape("chainId", "nodeId", false);
  return *s;
}

// The role may be left out, but one that is given must be among the nine node roles.
const RecordShape<IdTextArgs>& empty_node_shape() {
  static const auto* s = new_id_text_shape("chainId", "role", false, kNodeRoleSet);
  return *s;
}

// The second key is the text of the new block. It may be left out, and create_node_block then
// receives none.
const RecordShape<IdTextArgs>& node_block_shape() {
  static const auto* s = new_id_text_shape("nodeId", "content", false);
  return *s;
}

// Here the role must be given: changing a role to nothing has no meaning, unlike creating a node
// without naming one.
const RecordShape<IdTextArgs>& node_role_shape() {
  static const auto* s = new_id_text_shape("nodeId", "role", true, kNodeRoleSet);
  return *s;
}

// A block id is required and has no value set, since ids are open; whether the block exists is not
// a matter for the shape.
const RecordShape<IdTextArgs>& bind_block_shape() {
  static const auto* s = new_id_text_shape("nodeId", "blockId", true);
  return *s;
}

// ---- chains, nodes and edges ----

struct CreateChainArgs {
  std::string name;
  std::optional<std::string> description;
};

const RecordShape<CreateChainArgs>& create_chain_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<CreateChainArgs>("struct CreateChainArgs");
    // The length is counted in characters, so a name of a single space still meets this schema.
    // The refusal "Chain name cannot be empty" belongs to the operation, not to this text.
    s->field<&CreateChainArgs::name>("name", Presence::kRequired)
        .schema(R"({"type":"string","minLength":1})")
        .field<&CreateChainArgs::description>("description", Presence::kOptional);
    return s;
  }();
  return *s;
}

Result<Chain> create_chain_body(db::Database& db, const CreateChainArgs& a) {
  // The description goes on as an optional, so create_chain can tell one that was left out from
  // one that was given.
  return create_chain(db, a.name, a.description);
}

struct AddBlockArgs {
  std::string chain_id;
  std::string block_id;
  // Stays none when left out and is not filled with "step" here, so add_block_to_chain can tell a
  // role that was asked for from one it may choose itself, as it does for the first block of a
  // chain.
  std::optional<std::string> role;
};

const RecordShape<AddBlockArgs>& add_block_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<AddBlockArgs>("struct AddBlockToChainArgs");
    // The enum text repeats the nine roles of kNodeRoleSet by hand and in another order. A role
    // added to chains.h must be added here as well, or the schema will not offer a value that the
    // set accepts. Both one_of and schema apply to the role because it is the field just before
    // them.
    s->field<&AddBlockArgs::chain_id>("chainId", Presence::kRequired)
        .field<&AddBlockArgs::block_id>("blockId", Presence::kRequired)
        .field<&AddBlockArgs::role>("role", Presence::kOptional)
        .one_of(kNodeRoleSet)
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
  // Held as text; the shape limits it to the known statuses, so the body passes it on as it is.
  std::string status;
};

const RecordShape<NodeStatusArgs>& node_status_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<NodeStatusArgs>("struct SetChainNodeStatusArgs");
    // The enum repeats the eight statuses of kNodeStatusSet and must change together with them. It
    // has no default, because the status is required.
    s->field<&NodeStatusArgs::node_id>("nodeId", Presence::kRequired)
        .field<&NodeStatusArgs::status>("status", Presence::kRequired)
        .one_of(kNodeStatusSet)
        .schema(R"({"type":"string","enum":["empty","pending","active","blocked","done","skipped","merged",)"
                R"("archived"]})");
    return s;
  }();
  return *s;
}

// The command and the tool alike change the status as the client's chain
// runtime at depth 0 (the default origin); the tool does not sign as the AI.
Result<ChainNode> node_status_body(db::Database& db, const NodeStatusArgs& a) {
  // A known status can still be refused: the shape checks only the word, while the rules about
  // blocks, predecessors and skipping depend on the node and are applied by this call.
  return set_chain_node_status(db, a.node_id, a.status, StatusChangeOrigin{});
}

struct AddEdgeArgs {
  std::string chain_id;
  std::string from_node_id;
  std::string to_node_id;
  // None when left out; the choice of type is then made by add_chain_edge, and the schema below
  // tells callers that it is "next".
  std::optional<std::string> edge_type;
  std::optional<std::string> label;
};

const RecordShape<AddEdgeArgs>& add_edge_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<AddEdgeArgs>("struct AddChainEdgeArgs");
    // The third list written out by hand: eight edge types that must match kEdgeTypeSet. The set
    // and the schema belong to edgeType, so a new field must not be put between them.
    s->field<&AddEdgeArgs::chain_id>("chainId", Presence::kRequired)
        .field<&AddEdgeArgs::from_node_id>("fromNodeId", Presence::kRequired)
        .field<&AddEdgeArgs::to_node_id>("toNodeId", Presence::kRequired)
        .field<&AddEdgeArgs::edge_type>("edgeType", Presence::kOptional)
        .one_of(kEdgeTypeSet)
        .schema(R"({"type":"string","enum":["next","branch","merge","dependency","review","output",)"
                R"("reference","custom"],"default":"next"})")
        .field<&AddEdgeArgs::label>("label", Presence::kOptional);
    return s;
  }();
  return *s;
}

Result<ChainEdge> add_edge_body(db::Database& db, const AddEdgeArgs& a) {
  // The three ids have the same type, so the compiler cannot notice a swap. Exchanging the two
  // nodes would turn the edge round, and with it which node waits for the other.
  return add_chain_edge(db, a.chain_id, a.from_node_id, a.to_node_id, a.edge_type, a.label);
}

// ---- hook runs ----

// The hook's action runs through the executor the server installs; the
// operation refuses before changing anything when none is installed.
Result<ChainNodeActionRun> execute_run_body(db::Database& db, const IdArgs& a) {
  // The id is that of a run. IdArgs does not say which kind of id it holds; only the shape paired
  // with a body in the table below does, and a wrong pair would still compile.
  return execute_chain_node_action_run(db, a.id);
}

Result<ChainNodeActionRun> cancel_run_body(db::Database& db, const IdArgs& a) {
  // Takes a run id as well, under the same shape as execution, and answers with the run as it
  // stands after the call.
  return cancel_chain_node_action_run(db, a.id);
}

Result<std::vector<ChainNodeActionRun>> list_runs_body(db::Database& db, const IdArgs& a) {
  // Here the same IdArgs carries a chain id: this body is paired with chain_id_shape, not with
  // run_id_shape.
  return list_chain_node_action_runs(db, a.id);
}

// ---- chains ----

// A chain with every node and edge can be large: it is written as text
// row by row.
Result<std::string> get_chain_body(db::Database& db, const IdArgs& a) {
  // Sorted text has exactly the bytes that the record's JSON value would give, so the reply looks
  // like those of the other commands. Because the result is already JSON, the entry is made with
  // declare_text; the plain declare is for bodies that return a record or a Status.
  return get_chain_text(db, a.id, /*sorted=*/true);
}

Status delete_chain_body(db::Database& db, const IdArgs& a) {
  // Only a Status comes back, so the answer has no record to take the chain's id from. The entry
  // names the argument "id" as entity_key for that reason, and the other three deleting entries do
  // the same with their own keys.
  return delete_chain(db, a.id);
}

// Without nodeId the chain's current node is cleared.
Result<Chain> current_node_body(db::Database& db, const IdTextArgs& a) {
  // Reads given, not text, because current_node_shape declares the node as optional.
  return set_chain_current_node(db, a.id, a.given);
}

// ---- new empty nodes ----

Result<ChainNode> empty_node_body(db::Database& db, const IdTextArgs& a) {
  // A missing role is passed on as none, which leaves the default to create_empty_chain_node.
  return create_empty_chain_node(db, a.id, a.given);
}

struct AppendNodeArgs {
  std::string chain_id;
  std::string anchor_node_id;
  // One of "pred" and "succ", seen from the anchor: with "pred" the new node comes before it, with
  // "succ" after it.
  std::string direction;
  // Plain text, not an optional as in AddEdgeArgs: this operation has no default edge type and the
  // caller must choose one.
  std::string edge_type;
  std::optional<std::string> role;
};

const RecordShape<AppendNodeArgs>& append_node_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<AppendNodeArgs>("struct AppendChainNodeArgs");
    // Each one_of limits the field directly above it. Three different sets are used in this chain,
    // so moving a field without its set would check it against the wrong words, for example an
    // edge type against the roles.
    s->field<&AppendNodeArgs::chain_id>("chainId", Presence::kRequired)
        .field<&AppendNodeArgs::anchor_node_id>("anchorNodeId", Presence::kRequired)
        .field<&AppendNodeArgs::direction>("direction", Presence::kRequired)
        .one_of(kDirections)
        .field<&AppendNodeArgs::edge_type>("edgeType", Presence::kRequired)
        .one_of(kEdgeTypeSet)
        .field<&AppendNodeArgs::role>("role", Presence::kOptional)
        .one_of(kNodeRoleSet);
    return s;
  }();
  return *s;
}

Result<ChainNode> append_node_body(db::Database& db, const AppendNodeArgs& a) {
  // Four texts of the same type go in a row: chain, anchor, direction, edge type. Their order must
  // follow the declaration in nodes.h, as the compiler would accept any other.
  return append_chain_node(db, a.chain_id, a.anchor_node_id, a.direction, a.edge_type, a.role);
}

struct InsertNodeArgs {
  std::string chain_id;
  // The source of the edge to be split; the new node takes its place between this one and
  // to_node_id.
  std::string from_node_id;
  std::string to_node_id;
  std::optional<std::string> role;
};

const RecordShape<InsertNodeArgs>& insert_node_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<InsertNodeArgs>("struct InsertNodeBetweenArgs");
    // No edge type is asked for here. insert_node_between is given only the chain, the two ends
    // and the role, so the types of the new edges are settled there.
    s->field<&InsertNodeArgs::chain_id>("chainId", Presence::kRequired)
        .field<&InsertNodeArgs::from_node_id>("fromNodeId", Presence::kRequired)
        .field<&InsertNodeArgs::to_node_id>("toNodeId", Presence::kRequired)
        .field<&InsertNodeArgs::role>("role", Presence::kOptional)
        .one_of(kNodeRoleSet);
    return s;
  }();
  return *s;
}

Result<ChainNode> insert_node_body(db::Database& db, const InsertNodeArgs& a) {
  return insert_node_between(db, a.chain_id, a.from_node_id, a.to_node_id, a.role);
}

// ---- one node ----

Result<blocks::Block> node_block_body(db::Database& db, const IdTextArgs& a) {
  // Answers with the new block, not with the node, which is why the entry reports its entity as
  // "blocks" instead of kNodesTable. The given text is the block's content.
  return create_node_block(db, a.id, a.given);
}

Result<ChainNode> node_role_body(db::Database& db, const IdTextArgs& a) {
  // Reads text because node_role_shape is built as required; given would always be none here.
  return set_chain_node_role(db, a.id, a.text);
}

Result<ChainNode> bind_block_body(db::Database& db, const IdTextArgs& a) {
  // In this record text holds the id of a block, not any content; node_block_body takes the
  // content through given.
  return set_chain_node_block(db, a.id, a.text);
}

Status remove_node_body(db::Database& db, const IdArgs& a) {
  // The neighbours are left apart. With edges from A to B and from B to C, removing B this way
  // also drops both edges, and nothing joins A to C.
  return remove_node_from_chain(db, a.id);
}

Status reconnect_body(db::Database& db, const IdArgs& a) {
  // Takes the same node id as remove_node_body but closes the gap: in the chain A, B, C, removing
  // B leaves A joined to C.
  return delete_node_reconnect(db, a.id);
}

Status remove_edge_body(db::Database& db, const IdArgs& a) {
  // The edge is found by its own id, so neither its chain nor its two nodes have to be named.
  return remove_chain_edge(db, a.id);
}

struct ChainChangeArgs {
  std::string id;
  // None means that the caller did not send a name, which update_chain can tell apart from a name
  // that was sent.
  std::optional<std::string> name;
  std::optional<std::string> description;
};

// Only the id is required, so a call that changes just one of the two texts is accepted, and one
// that names neither also passes the shape.
const RecordShape<ChainChangeArgs>& chain_change_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<ChainChangeArgs>("struct UpdateChainArgs");
    s->field<&ChainChangeArgs::id>("id", Presence::kRequired)
        .field<&ChainChangeArgs::name>("name", Presence::kOptional)
        .field<&ChainChangeArgs::description>("description", Presence::kOptional);
    return s;
  }();
  return *s;
}

// Each entry ties a shape function to a body that takes the same argument record, and adds the
// facts of its doors: name and summary for the command, tool_ members for a tool, action_ members
// for an action. An operation without one of these groups says nothing for that door, as
// delete_chain has no tool facts. The table is constexpr and holds no shapes; a shape is built
// when its function is first called. Note that mutates stands only beside tool facts: delete_chain
// writes without it, so it does not mark every write.
constexpr ops::OperationEntry kOperations[] = {
    declare<&create_chain_shape, &create_chain_body>({
        .name = "create_chain",
        .summary = "Create a chain with its hidden page.",
        .tool_description = "Create an empty work chain and its hidden backing page. Add existing blocks with "
                            "add_block_to_chain, then connect nodes with add_chain_edge. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "chains_templates",
        .preview = {.kind = "create", .entity = "chain", .key = "name", .keys = "name,description"},
        .action_id = "chains.create",
        .action_title = "创建工作链",
        .action_description = "Create a chain.",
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
        .tool_groups = "chains_templates",
        .preview = {.kind = "add_block_to_chain"},
        .action_id = "chains.addBlock",
        .action_title = "加入工作链节点",
        .action_description = "Add a block to a chain.",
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
        .tool_groups = "chains_templates time_workflow",
        .preview = {.kind = "set_chain_node_status"},
    }),
    declare<&add_edge_shape, &add_edge_body>({
        .name = "add_chain_edge",
        .summary = "Join two nodes of a chain by a typed edge that closes no cycle.",
        .tool_description = "Add a typed directed edge between two nodes in the same chain. Self-edges, invalid "
                            "node ownership, duplicates, and invalid graph relationships are rejected; "
                            "dependency/merge edges affect status gating. Read get_chain_details first. Requires "
                            "user confirmation.",
        .mutates = true,
        .tool_groups = "chains_templates",
        .preview = {.kind = "create", .entity = "chain_edge", .keys = "chainId,fromNodeId,toNodeId,edgeType,label"},
        .action_id = "chains.addEdge",
        .action_title = "创建工作链连线",
        .action_description = "Create a chain edge.",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kEdgesTable,
    }),
    declare<&chain_id_shape, &list_runs_body>({
        .name = "list_chain_node_action_runs",
        .summary = "List a chain's queued hook action runs, newest first.",
        .read_only = true,
        .tool_description = "List pending, completed, failed, and cancelled Action hooks for one executable chain "
                            "instance.",
        .tool_groups = "chains_templates",
    }),
    declare<&run_id_shape, &execute_run_body>({
        .name = "execute_chain_node_action_run",
        .summary = "Confirm a chain node's hook run: execute its action and store the outcome.",
        .tool_description = "Execute one reviewed pending node Action hook. The underlying Action is journaled and "
                            "remains subject to normal validation. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "chains_templates",
        .preview = {.kind = "execute_chain_node_action_run"},
    }),
    declare<&run_id_shape, &cancel_run_body>({
        .name = "cancel_chain_node_action_run",
        .summary = "Decline a hook action run that awaits confirmation or failed.",
        .tool_description = "Cancel one pending or failed node Action hook. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "chains_templates",
        .preview = {.kind = "cancel_chain_node_action_run"},
    }),
    ops::call_with<&list_chains>({
        .name = "list_chains",
        .summary = "List every chain with its node count, most recently changed first.",
        .read_only = true,
    }),
    ops::declare_text<&chain_id_shape, &get_chain_body>({
        .name = "get_chain",
        .summary = "Read a chain with all its nodes and edges.",
        .read_only = true,
    }),
    declare<&id_shape, &delete_chain_body>({
        .name = "delete_chain",
        .summary = "Delete a chain with its hidden page, nodes, edges, decisions and hook runs.",
        .action_id = "chains.delete",
        .action_title = "删除工作链",
        .action_description = "Delete a chain.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kChainsTable,
        .entity_key = "id",
    }),
    declare<&empty_node_shape, &empty_node_body>({
        .name = "create_empty_chain_node",
        .summary = "Add a node without a block to a chain.",
        .action_id = "chains.createNode",
        .action_title = "创建工作链节点",
        .action_description = "Create an empty chain node.",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kNodesTable,
    }),
    declare<&append_node_shape, &append_node_body>({
        .name = "append_chain_node",
        .summary = "Add an empty node before or after a node, joined to it by one edge.",
        .action_id = "chains.appendNode",
        .action_title = "Append chain node",
        .action_description = "Append an empty node before or after an anchor node.",
        .action_affects = "chain_nodes, chain_edges",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kNodesTable,
    }),
    declare<&insert_node_shape, &insert_node_body>({
        .name = "insert_node_between",
        .summary = "Split the edge between two nodes with a new empty node.",
        .action_id = "chains.insertNodeBetween",
        .action_title = "Insert chain node between",
        .action_description = "Insert an empty node between two connected nodes.",
        .action_affects = "chain_nodes, chain_edges",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kNodesTable,
    }),
    // The action reports the new block, not the node it is bound to.
    declare<&node_block_shape, &node_block_body>({
        .name = "create_node_block",
        .summary = "Create a block for an empty node on the chain's hidden page.",
        .action_id = "chains.createNodeBlock",
        .action_title = "Create chain node block",
        .action_description = "Create a hidden-page block and bind it to a chain node.",
        .action_affects = "blocks, chain_nodes",
        .action_effect = ActionEffect::kCreated,
        .action_entity = "blocks",
    }),
    declare<&node_role_shape, &node_role_body>({
        .name = "set_chain_node_role",
        .summary = "Change a node's role.",
        .action_id = "chains.setNodeRole",
        .action_title = "Set chain node role",
        .action_description = "Set a chain node role.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kNodesTable,
    }),
    declare<&bind_block_shape, &bind_block_body>({
        .name = "set_chain_node_block",
        .summary = "Bind an existing block to an empty node.",
        .action_id = "chains.setNodeBlock",
        .action_title = "Set chain node block",
        .action_description = "Bind an existing block to an empty chain node.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kNodesTable,
    }),
    declare<&current_node_shape, &current_node_body>({
        .name = "set_chain_current_node",
        .summary = "Point a chain at one of its nodes, or at none.",
        .action_id = "chains.setCurrentNode",
        .action_title = "Set current chain node",
        .action_description = "Set a chain's current node.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kChainsTable,
    }),
    // The tool answers that the node went: it keeps a body of its own over
    // this record.
    declare<&node_id_shape, &remove_node_body>({
        .name = "remove_node_from_chain",
        .summary = "Remove a node with its edges, without reconnecting its neighbours.",
        .tool_description = "Remove a node from a chain through the graph-maintenance business path. Connected "
                            "edges are removed/reconnected as defined by chain logic, downstream statuses/current-node "
                            "selection may change, and the underlying note block is not deleted. Read "
                            "get_chain_details first. Requires user confirmation.",
        .mutates = true,
        .tool_name = "remove_chain_node",
        .tool_groups = "chains_templates",
        .preview = {.kind = "remove_chain_node"},
        .action_id = "chains.removeNode",
        .action_title = "移除工作链节点",
        .action_description = "Remove a chain node.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kNodesTable,
        .entity_key = "nodeId",
    }),
    declare<&node_id_shape, &reconnect_body>({
        .name = "delete_node_reconnect",
        .summary = "Remove a node, joining its predecessors to its successors.",
        .action_id = "chains.deleteNodeReconnect",
        .action_title = "Delete chain node and reconnect",
        .action_description = "Delete a chain node and reconnect predecessors to successors.",
        .action_affects = "chain_nodes, chain_edges",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kNodesTable,
        .entity_key = "nodeId",
    }),
    declare<&edge_id_shape, &remove_edge_body>({
        .name = "remove_chain_edge",
        .summary = "Delete an edge.",
        .action_id = "chains.removeEdge",
        .action_title = "删除工作链连线",
        .action_description = "Remove a chain edge.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kEdgesTable,
        .entity_key = "edgeId",
    }),
    ops::call_with<&get_node_neighbors, "nodeId">({
        .name = "get_node_neighbors",
        .summary = "Read the nodes joined to a node by incoming and outgoing edges.",
        .read_only = true,
    }),
    ops::call_with<&get_chain_nodes_for_block, "blockId">({
        .name = "get_chain_nodes_for_block",
        .summary = "Read the chain nodes bound to a block, newest first.",
        .read_only = true,
    }),
    ops::call_with<&get_chain_incomplete_required, "chainId">({
        .name = "get_chain_incomplete_required",
        .summary = "Read a chain's required nodes that are not done.",
        .read_only = true,
    }),
    ops::call_with<&list_chain_branch_decisions, "chainId">({
        .name = "list_chain_branch_decisions",
        .summary = "List a chain's branch decisions, newest first.",
        .read_only = true,
    }),
    declare<&chain_change_shape, [](db::Database& db, const ChainChangeArgs& a) {
      // The body is short enough to stand in the entry itself; a lambda without captures can be a
      // template argument like the named functions above. Name and description are both optional
      // texts, so swapping them would compile and store each in the other's place.
      return update_chain(db, a.id, a.name, a.description);
    }>({
        .name = "update_chain",
        .summary = "Rename a chain or change its description.",
    }),
};

}  // namespace

// The only way to reach the table from outside the unnamed namespace. The span points at an array
// that lives for the whole program, so callers may keep it. register_commands adds these entries
// first and then resolve_chain_branch_decision, which is declared beside it and is not part of
// this list.
std::span<const ops::OperationEntry> operations() {
  return kOperations;
}

}  // namespace tavrin::chains

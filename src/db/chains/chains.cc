// The chain read side: value sets, the chain timestamp, the list, whole
// chains, single rows, neighbours and template nodes; and the small writes
// the other chain files share (naming, current node, branch targets).
#include "db/chains/chains.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/chains/chains_internal.h"

namespace tavrin::chains {

namespace {

// Exact and case-sensitive; the linear scan is fine for short fixed lists.
template <size_t N>
bool in_set(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

bool is_node_role(std::string_view role) {
  return in_set(kNodeRoles, role);
}
bool is_node_status(std::string_view status) {
  return in_set(kNodeStatuses, status);
}
bool is_edge_type(std::string_view type) {
  return in_set(kEdgeTypes, type);
}

// Every type not named here is kUnchecked, including text that is_edge_type refuses. A new edge
// type lands there too until it is added to one of the tests.
EdgeClass edge_class(std::string_view type) {
  if (type == "next" || type == "branch" || type == "merge") return EdgeClass::kFlow;
  if (type == "dependency") return EdgeClass::kDependency;
  return EdgeClass::kUnchecked;
}

// Only joins the prefix and the id; whether such a chain exists is not looked up.
std::string chain_page_id(std::string_view chain_id) {
  std::string id(kChainPagePrefix);
  id += chain_id;
  return id;
}

// The one source of the times written by the chain code here. Queries sort on the stored columns,
// so rows written in another format would sort wrongly among these.
std::string format_now_timestamp() {
  return now_sqlite_datetime();
}

// ---- Reads ----

constexpr std::string_view kListChains =
    db::sql<"SELECT ", db::qualified<"c.", kChainSummaryColumns>,
            ", (SELECT COUNT(*) FROM chain_nodes n WHERE n.chain_id = c.id) AS node_count FROM chains c "
            "ORDER BY c.sort_order ASC, c.updated_at DESC">;

// node_count covers nodes of every status, archived ones included. It comes from a subquery rather
// than a join, so a chain without nodes is still listed, with 0.
Result<std::vector<ChainSummary>> list_chains(db::Database& db) {
  return internal::read_all<ChainSummary>(db, kListChains);
}

constexpr std::string_view kGetChainById = db::sql<"SELECT ", kChainColumns, " FROM chains WHERE id = ?1">;

Result<Chain> get_chain_by_id(db::Database& db, std::string_view chain_id) {
  return internal::read_one<Chain>(db, kGetChainById, chain_id);
}

constexpr std::string_view kListChainNodes =
    db::sql<"SELECT ", kChainNodeColumns, " FROM chain_nodes WHERE chain_id = ?1 ORDER BY sort_order ASC">;

// No status is filtered out: archived nodes are returned in their sort position, and callers that
// do not want them must skip them.
Result<std::vector<ChainNode>> list_chain_nodes(db::Database& db, std::string_view chain_id) {
  return internal::read_all<ChainNode>(db, kListChainNodes, chain_id);
}

constexpr std::string_view kListChainEdges =
    db::sql<"SELECT ", kChainEdgeColumns, " FROM chain_edges WHERE chain_id = ?1 ORDER BY created_at ASC">;

Result<std::vector<ChainEdge>> list_chain_edges(db::Database& db, std::string_view chain_id) {
  return internal::read_all<ChainEdge>(db, kListChainEdges, chain_id);
}

// The chain row is read first because the node and edge queries find nothing for an unknown id,
// just as for an empty chain; only the first read can tell the two apart.
Result<ChainDetails> get_chain(db::Database& db, std::string_view chain_id) {
  ChainDetails details;
  TAVRIN_ASSIGN_OR_RETURN(details.chain, get_chain_by_id(db, chain_id));
  TAVRIN_ASSIGN_OR_RETURN(details.nodes, list_chain_nodes(db, chain_id));
  TAVRIN_ASSIGN_OR_RETURN(details.edges, list_chain_edges(db, chain_id));
  return details;
}

namespace {

// Appends `"key":[...]` with every row of `sql` as a record object.
template <class T>
Status append_rows(db::Database& db, std::string_view sql, std::string_view chain_id, std::string_view key, bool sorted,
                   std::string& out) {
  // Writes each record into out as its row is read, so a large chain is never held as a list of
  // records. On an error out is left with an unfinished array, and the caller must drop it, as
  // get_chain_text does by returning the status.
  const auto& shape = db::shape_of<T>();
  jsontext::append_key(out, key);
  out.push_back('[');
  db::Stmt stmt = db.statement(sql);
  stmt.bind(1, chain_id);
  // One record is reused for all rows, so read_row_into has to overwrite every field; anything
  // left over would show up in the next object.
  T row;
  bool first = true;
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    TAVRIN_RETURN_IF_ERROR(shape.read_row_into(stmt, row));
    if (!first) out.push_back(',');
    first = false;
    shape.append_text(row, out, sorted);
    return Status();
  }));
  out.push_back(']');
  return Status();
}

}  // namespace

constexpr std::string_view kCountRows =
    "SELECT (SELECT COUNT(*) FROM chain_nodes WHERE chain_id = ?1), (SELECT COUNT(*) FROM chain_edges WHERE "
    "chain_id = ?1)";

// Gives the chain, nodes and edges of get_chain as JSON text, using the same queries but without
// building ChainDetails or a JSON tree. A change to what get_chain returns has to be made here as
// well.
Result<std::string> get_chain_text(db::Database& db, std::string_view chain_id, bool sorted) {
  TAVRIN_ASSIGN_OR_RETURN(Chain chain, get_chain_by_id(db, chain_id));
  // Sized once from the row counts: regrowing a reply of a megabyte copies
  // it again at each doubling and touches fresh pages every time.
  size_t estimate = 512;
  {
    db::Stmt stmt = db.statement(kCountRows);
    stmt.bind(1, chain_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    // About 400 bytes a node and 260 an edge: 100 nodes and 120 edges reserve 512 + 40000 + 31200
    // = 71712 bytes. The figures affect speed only, since the string still grows when a chain
    // needs more.
    estimate += static_cast<size_t>(stmt.int64(0)) * 400 + static_cast<size_t>(stmt.int64(1)) * 260;
  }
  std::string out;
  out.reserve(estimate);
  out.push_back('{');
  jsontext::append_key(out, "chain");
  record_shape(&chain).append_text(chain, out, sorted);
  out.push_back(',');
  // Members in key order when sorted (chain, edges, nodes), else in record
  // order (chain, nodes, edges).
  if (sorted) {
    TAVRIN_RETURN_IF_ERROR(append_rows<ChainEdge>(db, kListChainEdges, chain_id, "edges", sorted, out));
    out.push_back(',');
    TAVRIN_RETURN_IF_ERROR(append_rows<ChainNode>(db, kListChainNodes, chain_id, "nodes", sorted, out));
  } else {
    TAVRIN_RETURN_IF_ERROR(append_rows<ChainNode>(db, kListChainNodes, chain_id, "nodes", sorted, out));
    out.push_back(',');
    TAVRIN_RETURN_IF_ERROR(append_rows<ChainEdge>(db, kListChainEdges, chain_id, "edges", sorted, out));
  }
  out.push_back('}');
  return out;
}

constexpr std::string_view kGetChainNode = db::sql<"SELECT ", kChainNodeColumns, " FROM chain_nodes WHERE id = ?1">;

Result<ChainNode> get_chain_node(db::Database& db, std::string_view node_id) {
  return internal::read_one<ChainNode>(db, kGetChainNode, node_id);
}

constexpr std::string_view kGetChainEdge = db::sql<"SELECT ", kChainEdgeColumns, " FROM chain_edges WHERE id = ?1">;

Result<ChainEdge> get_chain_edge(db::Database& db, std::string_view edge_id) {
  return internal::read_one<ChainEdge>(db, kGetChainEdge, edge_id);
}

constexpr std::string_view kPrevNodes =
    db::sql<"SELECT ", db::qualified<"n.", kChainNodeColumns>,
            " FROM chain_edges e JOIN chain_nodes n ON n.id = e.from_node_id WHERE e.to_node_id = ?1 "
            "ORDER BY n.sort_order ASC">;
constexpr std::string_view kNextNodes =
    db::sql<"SELECT ", db::qualified<"n.", kChainNodeColumns>,
            " FROM chain_edges e JOIN chain_nodes n ON n.id = e.to_node_id WHERE e.from_node_id = ?1 "
            "ORDER BY n.sort_order ASC">;

// Neighbours are taken over edges of every type and origin, and each edge gives one entry, so a
// node joined by both a next and a dependency edge appears twice. An unknown node gives two empty
// lists.
Result<ChainNodeNeighbors> get_node_neighbors(db::Database& db, std::string_view node_id) {
  ChainNodeNeighbors out;
  TAVRIN_ASSIGN_OR_RETURN(out.prev, internal::read_all<ChainNode>(db, kPrevNodes, node_id));
  TAVRIN_ASSIGN_OR_RETURN(out.next, internal::read_all<ChainNode>(db, kNextNodes, node_id));
  return out;
}

constexpr std::string_view kNodesForBlock =
    db::sql<"SELECT ", kChainNodeColumns, " FROM chain_nodes WHERE block_id = ?1 ORDER BY created_at DESC">;

// A block can stand behind several nodes, also in different chains; the node created last comes
// first.
Result<std::vector<ChainNode>> get_chain_nodes_for_block(db::Database& db, std::string_view block_id) {
  return internal::read_all<ChainNode>(db, kNodesForBlock, block_id);
}

constexpr std::string_view kIncompleteRequired =
    db::sql<"SELECT ", kChainNodeColumns,
            " FROM chain_nodes WHERE chain_id = ?1 AND required = 1 AND status <> 'done' ORDER BY sort_order ASC">;

// Every status but done counts as incomplete, so a required node that is blocked or still empty is
// listed too.
Result<std::vector<ChainNode>> get_chain_incomplete_required(db::Database& db, std::string_view chain_id) {
  return internal::read_all<ChainNode>(db, kIncompleteRequired, chain_id);
}

// ---- Template nodes ----

constexpr std::string_view kBlockContents =
    "SELECT id, content FROM blocks WHERE id IN (SELECT value FROM json_each(?1))";

namespace {

// Counted in characters, not bytes, so that a cut never splits a multi-byte character.
constexpr size_t kTemplateNameChars = 30;

// Names a template node after its block's text and falls back to the role when there is no block,
// its row was not found, or the text is blank. A text of 30 characters is kept whole; one of 31 is
// cut to 30 and gets three dots, 33 in all.
std::string template_node_name(const ChainNode& node, const std::unordered_map<std::string, std::string>& contents) {
  if (!node.block_id) return node.role;
  auto it = contents.find(*node.block_id);
  if (it == contents.end()) return node.role;
  std::string text = trim_unicode(it->second);
  if (text.empty()) return node.role;
  if (utf8_length(text) <= kTemplateNameChars) return text;
  std::string name(utf8_prefix(text, kTemplateNameChars));
  name += "...";
  return name;
}

}  // namespace

// Turns chain nodes into template node objects, one for each node and in the same order, so
// callers can match them by index. `keys` maps a chain node's id to its template key. The contents
// of all blocks are fetched with one query first, then each object is built from memory.
Result<std::vector<json>> template_node_content_from_block(db::Database& db, const std::vector<ChainNode>& nodes,
                                                           const std::unordered_map<std::string, std::string>& keys) {
  std::vector<std::string> block_ids;
  for (const ChainNode& n : nodes) {
    // Repeated ids do no harm: the IN test returns a block once, and all nodes that use it find
    // the same entry in contents.
    if (n.block_id) block_ids.push_back(*n.block_id);
  }
  std::unordered_map<std::string, std::string> contents;
  if (!block_ids.empty()) {
    db::Stmt stmt = db.statement(kBlockContents);
    stmt.bind(1, block_ids);
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      std::string id, content;
      TAVRIN_RETURN_IF_ERROR(stmt.read_row(id, content));
      contents.emplace(std::move(id), std::move(content));
      return Status();
    }));
  }
  std::vector<json> out;
  out.reserve(nodes.size());
  for (const ChainNode& n : nodes) {
    auto key = keys.find(n.id);
    json t = json::object();
    // The null, false and empty values in this object are fixed and do not come from the node; the
    // id is left null rather than reusing the chain node's own.
    t["id"] = nullptr;
    // A node missing from `keys` is not an error; it gets an empty key.
    t["key"] = key == keys.end() ? std::string() : key->second;
    t["name"] = template_node_name(n, contents);
    t["description"] = nullptr;
    t["role"] = n.role;
    // empty and pending are written as null, meaning that the template sets no status. Any other
    // status is carried over, so a node that is done now gives a template node with the default
    // "done".
    t["defaultStatus"] = n.status == "empty" || n.status == "pending" ? json(nullptr) : json(n.status);
    t["required"] = n.required;
    t["allowMultiple"] = false;
    t["allowedSupertags"] = n.allowed_supertags;
    t["skippable"] = n.skippable;
    // These two flags are derived from the role alone, so a role added later is neither a
    // checkpoint nor an output until it is named here.
    t["isCheckpoint"] = n.role == "checkpoint";
    t["isOutput"] = n.role == "output" || n.role == "deliverable";
    t["defaultContent"] = nullptr;
    t["defaultContentType"] = nullptr;
    t["onEnterActions"] = json::array();
    t["onCompleteActions"] = json::array();
    out.push_back(std::move(t));
  }
  return out;
}

// ---- Shared small writes ----

namespace internal {

constexpr std::string_view kBlockContent = "SELECT content FROM blocks WHERE id = ?1";
constexpr std::string_view kRenameChain = "UPDATE chains SET name = ?2, updated_at = ?3 WHERE id = ?1";
// A separate limit from kTemplateNameChars; the two can change independently.
constexpr size_t kChainNameChars = 40;

// Takes the chain's name from the block's trimmed text. It overwrites whatever name the chain has,
// so the caller decides whether renaming is wanted. A text of 40 characters is used whole; a
// longer one becomes its first 40 and an ellipsis.
Status name_chain_from_block(db::Database& db, std::string_view chain_id, std::string_view block_id) {
  std::string content;
  {
    db::Stmt stmt = db.statement(kBlockContent);
    stmt.bind(1, block_id);
    // Uses step and not step_row because a missing block is no failure here: the chain keeps its
    // name, as it does for a blank text.
    TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return Status();
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, content));
  }
  std::string name = trim_unicode(content);
  if (name.empty()) return Status();
  if (utf8_length(name) > kChainNameChars) {
    name = std::string(utf8_prefix(name, kChainNameChars)) + "\xE2\x80\xA6";  // U+2026
  }
  return run(db, kRenameChain, chain_id, name, format_now_timestamp());
}

constexpr std::string_view kSetCurrentNode = "UPDATE chains SET current_node_id = ?2, updated_at = ?3 WHERE id = ?1";

// The id is optional so that a chain can also be left without a current node. The statement does
// not compare the node's chain with chain_id; passing a node of this chain is up to the caller.
Status set_current_node(db::Database& db, std::string_view chain_id, const std::optional<std::string>& node_id) {
  return run(db, kSetCurrentNode, chain_id, node_id, format_now_timestamp());
}

constexpr std::string_view kFollowTarget =
    "UPDATE chain_nodes SET status = CASE WHEN block_id IS NULL THEN 'empty' ELSE 'active' END, updated_at = ?2 "
    "WHERE id = ?1 AND status NOT IN ('done', 'archived')";
constexpr std::string_view kBlockTarget =
    "UPDATE chain_nodes SET status = CASE WHEN block_id IS NULL THEN 'empty' ELSE 'blocked' END, updated_at = ?2 "
    "WHERE id = ?1 AND status NOT IN ('done', 'archived')";

// Both statements work out the new status from the row itself, so callers need not read the node
// first. A blocked node with a block becomes active when followed, and one without a block becomes
// empty either way. Done and archived rows are excluded by the WHERE clause, so their updated_at
// does not move either. Following also undoes an earlier block, which is how resolving a decision
// reopens the targets that evaluate_chain_branches closed.
Status set_branch_target_status(db::Database& db, std::string_view node_id, bool follow) {
  return run(db, follow ? kFollowTarget : kBlockTarget, node_id, format_now_timestamp());
}

}  // namespace internal

}  // namespace tavrin::chains

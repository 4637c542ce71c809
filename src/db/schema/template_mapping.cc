// Maps chains made from a template before template ids existed onto the
// nodes and edges of their migrated first version: nodes by position, edges
// by structure, all or nothing per chain. A chain that does not fit stays
// "legacy_unmapped" and is tried again at the next open.
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "db/database.h"
#include "db/schema/schema_internal.h"
#include "db/statement_records.h"
#include "db/transaction.h"

namespace tavrin::db::schema {

namespace {

// The inner join leaves out a chain whose template version has no row, so it keeps its status
// untouched.
constexpr std::string_view kCandidates =
    "SELECT c.id,v.config_json FROM chains c JOIN chain_template_versions v ON v.id=c.template_version_id WHERE "
    "c.template_mapping_status='legacy_unmapped'";
// Nodes are paired with the template by position, so the order must be the same on each read; id
// settles equal sort_order values.
constexpr std::string_view kChainNodes = "SELECT id FROM chain_nodes WHERE chain_id=?1 ORDER BY sort_order,id";
// Needs no order, since fit_chain finds an edge by its two ends and its type.
constexpr std::string_view kChainEdges =
    "SELECT id,from_node_id,to_node_id,edge_type FROM chain_edges WHERE chain_id=?1";
constexpr std::string_view kMapNode = "UPDATE chain_nodes SET template_node_id=?2,origin='template' WHERE id=?1";
constexpr std::string_view kMapEdge = "UPDATE chain_edges SET template_edge_id=?2,origin='template' WHERE id=?1";
constexpr std::string_view kMarkMapped = "UPDATE chains SET template_mapping_status='mapped' WHERE id=?1";

// from and to hold chain node ids, not template keys; fit_chain translates the template's keys
// before comparing.
struct ChainEdge {
  std::string id, from, to, type;
};

// The chain's node and edge assignments, or none when it does not fit.
struct Mapping {
  std::vector<std::pair<std::string, std::string>> nodes;  // chain node id, template node id
  std::vector<std::pair<std::string, std::string>> edges;  // chain edge id, template edge id
};

// Returns a reference into config, or to the static empty array when the member is absent or not
// an array. The caller must keep config alive while it uses the result.
const json& member_array(const json& config, const char* key) {
  static const json kEmpty = json::array();
  if (!config.is_object()) return kEmpty;
  auto it = config.find(key);
  return it != config.end() && it->is_array() ? *it : kEmpty;
}

std::optional<std::string> non_empty_string(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Unlike non_empty_string, lets an empty string through. An empty "from" then matches no node,
// since node keys are never empty, and an empty "edgeType" stays empty instead of becoming "next".
std::optional<std::string> string_member(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<std::vector<std::string>> read_node_ids(Database& db, const std::string& chain_id) {
  std::vector<std::string> ids;
  Stmt s = db.statement(kChainNodes);
  s.bind(1, chain_id);
  while (true) {
    auto row = s.step();
    if (!row.ok()) return row.status();
    if (!*row) break;
    ids.push_back(s.text(0));
  }
  return ids;
}

Result<std::vector<ChainEdge>> read_edges(Database& db, const std::string& chain_id) {
  std::vector<ChainEdge> edges;
  Stmt s = db.statement(kChainEdges);
  s.bind(1, chain_id);
  while (true) {
    auto row = s.step();
    if (!row.ok()) return row.status();
    if (!*row) break;
    edges.push_back({s.text(0), s.text(1), s.text(2), s.text(3)});
  }
  return edges;
}

// Result of trying one chain: a database error, no fit, or the mapping.
Result<std::optional<Mapping>> fit_chain(Database& db, const std::string& chain_id, const std::string& config_text) {
  json config = json::parse(config_text, nullptr, /*allow_exceptions=*/false);
  // Unreadable config is treated as one without nodes or edges, so it fits only a chain that has
  // none either.
  if (config.is_discarded()) config = nullptr;
  const json& tnodes = member_array(config, "nodes");
  const json& tedges = member_array(config, "edges");

  auto node_ids = read_node_ids(db, chain_id);
  if (!node_ids.ok()) return node_ids.status();
  // An empty optional means "no fit" and lets the caller go on with the next chain; an error
  // status ends the whole run.
  if (node_ids->size() != tnodes.size()) return std::optional<Mapping>();

  std::vector<std::string> keys, template_ids;
  std::set<std::string> seen;
  for (const json& n : tnodes) {
    auto key = non_empty_string(n, "key");
    if (!key) return std::optional<Mapping>();
    // A template node without an id goes by its key. The two can collide: {"id":"b","key":"a"} and
    // {"key":"b"} both give b, and the chain then does not fit.
    std::string tid = non_empty_string(n, "id").value_or(*key);
    if (!seen.insert(tid).second) return std::optional<Mapping>();
    keys.push_back(*key);
    template_ids.push_back(tid);
  }

  auto edges = read_edges(db, chain_id);
  if (!edges.ok()) return edges.status();
  // Equal counts, together with each template edge claiming a different chain edge below,
  // guarantee that no chain edge is left unmapped.
  if (edges->size() != tedges.size()) return std::optional<Mapping>();

  Mapping m;
  std::map<std::string, std::string> by_key;  // the later of two equal keys wins
  for (size_t i = 0; i < keys.size(); ++i) {
    // Links template key to chain node id. With keys a, b and chain nodes n1, n2, a template edge
    // from a to b must be found as a chain edge from n1 to n2.
    by_key[keys[i]] = (*node_ids)[i];
    m.nodes.emplace_back((*node_ids)[i], template_ids[i]);
  }

  // A claimed chain edge cannot be used again, so two parallel template edges of one type need two
  // such chain edges.
  std::vector<bool> matched(edges->size(), false);
  for (size_t i = 0; i < tedges.size(); ++i) {
    const json& e = tedges[i];
    auto from_key = string_member(e, "from");
    auto to_key = string_member(e, "to");
    auto from = from_key ? by_key.find(*from_key) : by_key.end();
    auto to = to_key ? by_key.find(*to_key) : by_key.end();
    if (from == by_key.end() || to == by_key.end()) return std::optional<Mapping>();
    std::string type = string_member(e, "edgeType").value_or("next");
    // An index past the end stands for "nothing found yet".
    size_t pick = edges->size();
    for (size_t j = 0; j < edges->size(); ++j) {
      const ChainEdge& ce = (*edges)[j];
      if (!matched[j] && ce.from == from->second && ce.to == to->second && ce.type == type) {
        pick = j;
        break;
      }
    }
    if (pick == edges->size()) return std::optional<Mapping>();
    matched[pick] = true;
    // The number is the edge's index in the template's array: a third edge without an id becomes
    // "legacy-edge:2". Reordering that array would change the ids.
    std::string tid = non_empty_string(e, "id").value_or("legacy-edge:" + std::to_string(i));
    m.edges.emplace_back((*edges)[pick].id, tid);
  }
  return std::optional<Mapping>(std::move(m));
}

Status write_mapping(Database& db, const std::string& chain_id, const Mapping& m) {
  // One transaction per chain, so a chain is never left half mapped.
  auto txn = Transaction::begin(db, TxnMode::kImmediate, "map_template_chain");
  if (!txn.ok()) return txn.status();
  for (const auto& [id, tid] : m.nodes) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kMapNode, id, tid));
  }
  for (const auto& [id, tid] : m.edges) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kMapEdge, id, tid));
  }
  // Marked within the same transaction as the rows. This takes the chain out of kCandidates, so a
  // mapped chain is not fitted again.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kMarkMapped, chain_id));
  return txn->commit();
}

}  // namespace

// Each chain commits on its own. A database error stops the run, but the chains written before it
// stay mapped and the rest are still candidates next time.
Status map_legacy_template_chains(Database& db) {
  // Read to the end first: write_mapping changes the very status column that the query filters on,
  // so the query must not still be open then.
  std::vector<std::pair<std::string, std::string>> candidates;
  {
    Stmt s = db.statement(kCandidates);
    while (true) {
      auto row = s.step();
      if (!row.ok()) return row.status();
      if (!*row) break;
      candidates.emplace_back(s.text(0), s.text(1));
    }
  }
  for (const auto& [chain_id, config] : candidates) {
    auto fit = fit_chain(db, chain_id, config);
    if (!fit.ok()) return fit.status();
    if (!*fit) continue;
    TAVRIN_RETURN_IF_ERROR(write_mapping(db, chain_id, **fit));
  }
  return Status();
}

}  // namespace tavrin::db::schema

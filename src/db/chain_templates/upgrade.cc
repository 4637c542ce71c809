// Template upgrades of chains: the preview and the upgrade itself.
#include "db/chain_templates/upgrade.h"

#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "db/blocks/blocks.h"
#include "db/chain_templates/chain_templates_internal.h"
#include "db/chains/render.h"
#include "db/errors.h"
#include "db/transaction.h"

namespace tavrin::chain_templates {

using internal::run;
using internal::string_member;

namespace {

constexpr std::string_view kChainTemplateLink =
    "SELECT template_id,template_version_id,template_mapping_status FROM chains WHERE id=?1";
// Leaves out nodes that did not come from a template, so an upgrade neither changes nor archives
// them. Status is not filtered: a node archived by an earlier upgrade is still returned.
constexpr std::string_view kChainTemplateNodes =
    "SELECT template_node_id,id,status,block_id FROM chain_nodes WHERE chain_id=?1 AND origin='template' AND "
    "template_node_id IS NOT NULL";

struct ChainTemplateNodeRow {
  std::string template_node_id;
  std::string id;
  std::string status;
  bool has_block = false;
};

// Used by the preview and again by the upgrade inside its transaction, so both see nodes by the
// same rule.
Result<std::vector<ChainTemplateNodeRow>> template_node_rows(db::Database& db, std::string_view chain_id) {
  db::Stmt stmt = db.statement(kChainTemplateNodes);
  stmt.bind(1, chain_id);
  std::vector<ChainTemplateNodeRow> rows;
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    ChainTemplateNodeRow row;
    std::optional<std::string> block;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(row.template_node_id, row.id, row.status, block));
    row.has_block = block.has_value();
    rows.push_back(std::move(row));
    return Status();
  }));
  return rows;
}

// Nodes without a string id are left out. A null pointer gives an empty set, which makes every
// existing template node count as removed.
std::set<std::string> target_ids(const json* nodes) {
  std::set<std::string> out;
  if (nodes == nullptr) return out;
  for (const json& n : *nodes) {
    if (const std::string* id = string_member(n, "id")) out.insert(*id);
  }
  return out;
}

// The preview with the version it was taken against.
Result<std::pair<TemplateUpgradePreview, ChainTemplateVersion>> preview(db::Database& db, std::string_view chain_id,
                                                                        std::string_view to_version_id) {
  std::optional<std::string> template_id, from_version_id;
  std::string mapping_status;
  {
    db::Stmt stmt = db.statement(kChainTemplateLink);
    stmt.bind(1, chain_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(template_id, from_version_id, mapping_status));
  }
  // Tested before the target version is loaded, so such a chain is refused whatever version is
  // asked for.
  if (mapping_status == "legacy_unmapped") {
    return db::invalid_parameter("Legacy instance requires manual node mapping before upgrade");
  }
  TAVRIN_ASSIGN_OR_RETURN(ChainTemplateVersion version, load_chain_template_version(db, to_version_id));
  // A chain that has no template at all is refused here too, with the same message.
  if (!template_id || *template_id != version.template_id) {
    return db::invalid_parameter("Target version belongs to another template");
  }
  TAVRIN_ASSIGN_OR_RETURN(std::vector<ChainTemplateNodeRow> rows, template_node_rows(db, chain_id));
  // A set, so rows that share a template id count once. Two rows for "a" add one to the preserved
  // count, while the removed list names each row.
  std::set<std::string> current;
  for (const ChainTemplateNodeRow& r : rows) current.insert(r.template_node_id);
  // The comparison uses the version's document as stored, before parameters are rendered into it,
  // so added nodes are shown with their placeholders.
  const json* nodes = internal::array_member(version.config, "nodes");
  const std::set<std::string> target = target_ids(nodes);

  TemplateUpgradePreview p;
  p.chain_id = std::string(chain_id);
  p.template_id = version.template_id;
  p.from_version_id = from_version_id;
  p.to_version = version.version;
  p.to_version_id = std::string(to_version_id);
  if (nodes != nullptr) {
    for (const json& n : *nodes) {
      const std::string* id = string_member(n, "id");
      if (id != nullptr && !current.contains(*id)) p.added_nodes.push_back(n);
    }
  }
  // Goes over rows instead of ids, because a removed entry reports the chain node's own id, its
  // status and whether a block hangs on it.
  for (const ChainTemplateNodeRow& r : rows) {
    if (!target.contains(r.template_node_id)) {
      p.removed_nodes.push_back({r.has_block, r.id, r.status, r.template_node_id});
    }
  }
  for (const std::string& id : current) {
    if (target.contains(id)) ++p.preserved_node_count;
  }
  // nodes points into version.config, so the move has to come after its last use; the preview
  // holds copies of the added nodes.
  return std::make_pair(std::move(p), std::move(version));
}

constexpr std::string_view kChainVersionAndValues =
    "SELECT template_version_id,parameter_values_json FROM chains WHERE id=?1";
// An empty chain gives -1 + 1 = 0, the position that the first node of a newly built chain also
// has.
constexpr std::string_view kNextSortOrder =
    "SELECT COALESCE(MAX(sort_order), -1.0) + 1.0 FROM chain_nodes WHERE chain_id = ?1";
// A removed node keeps its row and its block; only the status and the time of change are written.
constexpr std::string_view kArchiveNode = "UPDATE chain_nodes SET status='archived',updated_at=?2 WHERE id=?1";
// New nodes start without a block and as "empty"; kBindBlock turns them to "pending" once default
// content has become a block.
constexpr std::string_view kUpgradeInsertNode =
    "INSERT INTO chain_nodes (id, chain_id, block_id, role, status, required, skippable, allowed_supertags, "
    "sort_order, created_at, updated_at, template_node_id, origin) VALUES (?1, ?2, NULL, ?3, 'empty', ?4, ?5, ?6, "
    "?7, ?8, ?8, ?9, 'template')";
// Leaves status, block and sort order alone, so a preserved node keeps its progress and its place
// while its definition changes.
constexpr std::string_view kApplyNode =
    "UPDATE chain_nodes SET role=?2,required=?3,skippable=?4,allowed_supertags=?5,updated_at=?6 WHERE id=?1";
constexpr std::string_view kUpgradeChainPage = "SELECT page_id FROM chains WHERE id=?1";
constexpr std::string_view kUpgradeNextRootPos =
    "SELECT COALESCE(MAX(left_pos),0)+1 FROM blocks WHERE page_id=?1 AND parent_id IS NULL";
constexpr std::string_view kBindBlock = "UPDATE chain_nodes SET block_id=?2,status='pending' WHERE id=?1";
// Edges of any other origin survive the upgrade.
constexpr std::string_view kDeleteTemplateEdges = "DELETE FROM chain_edges WHERE chain_id=?1 AND origin='template'";
constexpr std::string_view kUpgradeInsertEdge =
    "INSERT INTO chain_edges (id, chain_id, from_node_id, to_node_id, edge_type, label, created_at, "
    "template_edge_id, origin, condition_json, priority, is_default) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
    "'template', ?9, ?10, ?11)";
constexpr std::string_view kMoveChain =
    "UPDATE chains SET template_version_id=?2,template_mapping_status='mapped',updated_at=?3 WHERE id=?1";
constexpr std::string_view kDismissDecisions =
    "UPDATE chain_branch_decisions SET status='dismissed',resolved_at=?2 WHERE chain_id=?1 AND status='pending'";
constexpr std::string_view kRecordUpgrade =
    "INSERT INTO chain_template_upgrades(id,chain_id,from_version_id,to_version_id,diff_json,status,created_at) "
    "VALUES(?1,?2,?3,?4,?5,'applied',?6)";

// What the upgrade needs to know of a chain node under its template id: the row to write to, and
// whether default content may still be added.
struct MappedNode {
  std::string id;
  bool has_block = false;
};

// The first typed node per key.
std::unordered_map<std::string_view, const TemplateNode*> typed_by_key(const TemplateConfig& config) {
  // Keys and pointers refer into config, which must outlive the map and must not change.
  std::unordered_map<std::string_view, const TemplateNode*> out;
  for (const TemplateNode& n : config.nodes) out.emplace(n.key, &n);
  return out;
}

}  // namespace

Result<TemplateUpgradePreview> preview_chain_template_upgrade(db::Database& db, std::string_view chain_id,
                                                              std::string_view to_version_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto result, preview(db, chain_id, to_version_id));
  return std::move(result.first);
}

Result<chains::ChainDetails> apply_chain_template_upgrade(db::Database& db, std::string_view chain_id,
                                                          std::string_view to_version_id) {
  // Going through the same preview gives the upgrade the same refusals, and the diff is fixed
  // before anything is written.
  TAVRIN_ASSIGN_OR_RETURN(auto previewed, preview(db, chain_id, to_version_id));
  const TemplateUpgradePreview& diff = previewed.first;
  const ChainTemplateVersion& version = previewed.second;
  std::optional<std::string> from_version_id;
  std::string values_text;
  {
    db::Stmt stmt = db.statement(kChainVersionAndValues);
    stmt.bind(1, chain_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(from_version_id, values_text));
  }
  // Parsing without exceptions: text that is not JSON gives a discarded value, which is replaced
  // by no values, so damaged text does not stop the upgrade at this point.
  json values = json::parse(values_text, nullptr, false);
  if (values.is_discarded()) values = json::object();
  // The chain's stored values are rendered into the new version, so texts the user filled in at
  // creation carry over.
  const json rendered = chains::render_template_params(version.config, values);
  auto typed = parse_template_config(rendered);
  if (!typed.ok()) return db::invalid_parameter(typed.status().message());
  const auto typed_nodes = typed_by_key(*typed);
  // Every rendered node needs its typed counterpart; checked before writing.
  const json* nodes = internal::array_member(rendered, "nodes");
  // Runs parallel to the rendered nodes: each element either adds one entry or ends the upgrade,
  // so counterparts[i] belongs to (*nodes)[i] in the loop that writes.
  std::vector<const TemplateNode*> counterparts;
  if (nodes != nullptr) {
    for (const json& n : *nodes) {
      const std::string* key = string_member(n, "key");
      // A missing key is looked up as the empty key, so it passes only if a typed node has an
      // empty key as well.
      auto it = typed_nodes.find(key != nullptr ? std::string_view(*key) : std::string_view());
      if (it == typed_nodes.end()) {
        return db::invalid_parameter("Template node missing key " + (key != nullptr ? *key : std::string()));
      }
      counterparts.push_back(it->second);
    }
  }

  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "apply_chain_template_upgrade");
  if (!txn.ok()) return txn.status();
  const std::string now = chains::format_now_timestamp();
  std::unordered_map<std::string, MappedNode> map;
  {
    // The rows are read again inside the transaction, so the writes rest on the chain's present
    // state and not on what the preview saw earlier.
    TAVRIN_ASSIGN_OR_RETURN(std::vector<ChainTemplateNodeRow> rows, template_node_rows(db, chain_id));
    for (ChainTemplateNodeRow& r : rows) map[r.template_node_id] = {std::move(r.id), r.has_block};
  }
  const std::set<std::string> target = target_ids(nodes);
  // erase already returns the next entry, so only the branch that keeps an entry steps forward.
  // Afterwards the map holds just the nodes that the new version still has.
  for (auto it = map.begin(); it != map.end();) {
    if (target.contains(it->first)) {
      ++it;
      continue;
    }
    TAVRIN_RETURN_IF_ERROR(run(db, kArchiveNode, it->second.id, now));
    it = map.erase(it);
  }

  std::optional<double> next_sort;
  std::optional<std::string> page;
  double next_pos = 1.0;
  if (nodes != nullptr) {
    for (size_t i = 0; i < nodes->size(); ++i) {
      const json& n = (*nodes)[i];
      const std::string* id_member = string_member(n, "id");
      const std::string ident = id_member != nullptr ? *id_member : std::string();
      const TemplateNode& t = *counterparts[i];
      const std::string supertags = jsontext::compact(json(t.allowed_supertags));
      auto mapped = map.find(ident);
      if (mapped == map.end()) {
        // Read when the first added node turns up and counted on from there: with a highest order
        // of 4, added nodes get 5, 6 and so on. An upgrade that adds nothing skips the query.
        if (!next_sort) {
          db::Stmt stmt = db.statement(kNextSortOrder);
          stmt.bind(1, chain_id);
          TAVRIN_RETURN_IF_ERROR(stmt.step_row());
          double v = 0.0;
          TAVRIN_RETURN_IF_ERROR(stmt.read(0, v));
          next_sort = v;
        }
        MappedNode created{new_uuid_v4(), false};
        TAVRIN_RETURN_IF_ERROR(run(db, kUpgradeInsertNode, created.id, chain_id, t.role, t.required, t.skippable,
                                   supertags, *next_sort, now, ident));
        *next_sort += 1.0;
        // Entering the new node into the map lets the shared code below give it content, and lets
        // the edges further down find it.
        mapped = map.emplace(ident, std::move(created)).first;
      } else {
        TAVRIN_RETURN_IF_ERROR(run(db, kApplyNode, mapped->second.id, t.role, t.required, t.skippable, supertags, now));
      }
      const std::string* content = string_member(n, "defaultContent");
      // An existing block is never replaced by default content. A node without one receives it
      // even if it was in the chain before, and blank text creates no block.
      if (mapped->second.has_block || content == nullptr || trim_unicode(*content).empty()) continue;
      // Page and first free position are looked up once, at the first block to be created. A chain
      // without a page is refused only if a block is needed, and the nodes written so far are then
      // undone with the transaction.
      if (!page) {
        std::optional<std::string> p;
        {
          db::Stmt stmt = db.statement(kUpgradeChainPage);
          stmt.bind(1, chain_id);
          TAVRIN_RETURN_IF_ERROR(stmt.step_row());
          TAVRIN_RETURN_IF_ERROR(stmt.read(0, p));
        }
        if (!p) return db::invalid_parameter("Chain has no hidden page");
        db::Stmt stmt = db.statement(kUpgradeNextRootPos);
        stmt.bind(1, *p);
        TAVRIN_RETURN_IF_ERROR(stmt.step_row());
        TAVRIN_RETURN_IF_ERROR(stmt.read(0, next_pos));
        page = std::move(p);
      }
      TAVRIN_ASSIGN_OR_RETURN(blocks::Block b,
                              blocks::create_block(db, *page, std::nullopt, *content, next_pos, std::nullopt));
      next_pos += 1.0;
      TAVRIN_RETURN_IF_ERROR(run(db, kBindBlock, mapped->second.id, b.id));
      // Keeps a later element with the same id, which shares this entry, from creating a second
      // block.
      mapped->second.has_block = true;
    }
  }

  // Has to run before the inserts below, because the new edges carry the origin "template" too and
  // would be deleted with the old ones.
  TAVRIN_RETURN_IF_ERROR(run(db, kDeleteTemplateEdges, chain_id));
  if (const json* edges = internal::array_member(rendered, "edges")) {
    // The identifier of the first rendered node with a key, per key.
    std::unordered_map<std::string, std::string> ident_by_key;
    if (nodes != nullptr) {
      for (const json& n : *nodes) {
        const std::string* key = string_member(n, "key");
        if (key == nullptr) continue;
        const std::string* id = string_member(n, "id");
        ident_by_key.emplace(*key, id != nullptr ? *id : std::string());
      }
    }
    // Edges name keys, but chain nodes are mapped by template id, so an end takes two steps:
    // "from": "a" leads to the id of the node keyed "a", and that id to the chain node. Null means
    // that one of the steps found nothing.
    auto chain_node = [&](const json& e, const char* end) -> const MappedNode* {
      const std::string* key = string_member(e, end);
      auto ident = ident_by_key.find(key != nullptr ? *key : std::string());
      if (ident == ident_by_key.end()) return nullptr;
      auto it = map.find(ident->second);
      // The pointer stays valid because the map no longer changes once the node loop is done.
      return it == map.end() ? nullptr : &it->second;
    };
    for (const json& e : *edges) {
      const MappedNode* from = chain_node(e, "from");
      const MappedNode* to = chain_node(e, "to");
      // An edge with an unresolved end is left out and the upgrade goes on, whereas building a new
      // chain refuses such a document.
      if (from == nullptr || to == nullptr) continue;
      const std::string* type = string_member(e, "edgeType");
      const std::string* label = string_member(e, "label");
      const internal::EdgeTemplateColumns cols = internal::edge_template_columns(e);
      TAVRIN_RETURN_IF_ERROR(run(db, kUpgradeInsertEdge, new_uuid_v4(), chain_id, from->id, to->id,
                                 type != nullptr ? *type : std::string(chains::kDefaultEdgeType),
                                 label != nullptr ? *label : std::string(), now, cols.template_edge_id,
                                 cols.condition_json, cols.priority, cols.is_default));
    }
  }
  // The parameter values are not touched, so the next upgrade renders from the same ones.
  TAVRIN_RETURN_IF_ERROR(run(db, kMoveChain, chain_id, to_version_id, now));
  // Decisions still pending were raised against the edges just replaced; decided ones keep their
  // status.
  TAVRIN_RETURN_IF_ERROR(run(db, kDismissDecisions, chain_id, now));
  std::string diff_text;
  // Records the diff as it was before the writes. Sorted members give equal diffs the same text.
  record_shape(&diff).append_text(diff, diff_text, /*sorted=*/true);
  // from_version_id is null for a chain that was built without a version.
  TAVRIN_RETURN_IF_ERROR(
      run(db, kRecordUpgrade, new_uuid_v4(), chain_id, from_version_id, to_version_id, diff_text, now));
  // Read inside the transaction, so a failure here still undoes the upgrade, and the caller gets
  // the state that is about to be committed.
  TAVRIN_ASSIGN_OR_RETURN(chains::ChainDetails details, chains::get_chain(db, chain_id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return details;
}

}  // namespace tavrin::chain_templates

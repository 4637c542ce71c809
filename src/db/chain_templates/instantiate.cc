// Chains from templates: parameter values, checks of the rendered
// document, and the build of the chain in one transaction.
#include "db/chain_templates/instantiate.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "db/blocks/blocks.h"
#include "db/chain_templates/chain_templates.h"
#include "db/chain_templates/chain_templates_internal.h"
#include "db/chains/hooks.h"
#include "db/chains/lifecycle.h"
#include "db/chains/nodes.h"
#include "db/chains/render.h"
#include "db/errors.h"
#include "db/transaction.h"
#include "query/tree.h"

namespace tavrin::chain_templates {

using internal::run;
using internal::string_member;

namespace {

// The id may be null. prepare then builds from the config held by the template itself, and the
// chain is linked without a version.
constexpr std::string_view kCurrentVersion = "SELECT current_version_id FROM chain_templates WHERE id=?1";
// The table an existence check reads is chosen here, never from input.
constexpr std::string_view kPageExists = "SELECT EXISTS(SELECT 1 FROM pages WHERE id=?1)";
constexpr std::string_view kBlockExists = "SELECT EXISTS(SELECT 1 FROM blocks WHERE id=?1)";
constexpr std::string_view kSupertagExists = "SELECT EXISTS(SELECT 1 FROM supertags WHERE id=?1)";

// EXISTS yields 0 or 1 for every id, so an unknown id comes back as false while an error can only
// mean that the query failed.
Result<bool> row_exists(db::Database& db, std::string_view sql, const std::string& id) {
  TAVRIN_ASSIGN_OR_RETURN(int64_t v, db::query_int(db, sql, id));
  return v != 0;
}

// Whether `value` fits the declared type; a database error is returned as
// it is, never taken as a value that does not exist.
Result<bool> value_fits(db::Database& db, const json& param, const std::string& type, const json& value) {
  // JSON types are matched strictly, with no conversion: the string "5" does not fit "number", and
  // the number 5 does not fit "text".
  if (type == "text") return value.is_string();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  // The types below are all carried as strings, and get_ref needs a string, so this test must stay
  // ahead of it.
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  if (type == "date") return query::parse_calendar_date(s).has_value();
  if (type == "select") {
    const json* options = internal::array_member(param, "options");
    // Without a list of options a select takes any string. With an empty list it takes none,
    // because any_of over nothing is false.
    if (options == nullptr) return true;
    return std::any_of(options->begin(), options->end(), [&](const json& o) { return o.is_string() && o == s; });
  }
  if (type == "page") return row_exists(db, kPageExists, s);
  if (type == "block") return row_exists(db, kBlockExists, s);
  if (type == "supertag") return row_exists(db, kSupertagExists, s);
  // A declared type that is not known here fits no value, so such a parameter is refused as soon
  // as it has one.
  return false;
}

// An absent key, null and "" all count as missing. The values false and 0 do not, so they satisfy
// a required parameter.
bool is_missing(const json& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

// The values of a new chain: the given members and the declared defaults,
// checked against the declared parameters.
Result<json> fill_parameters(db::Database& db, const json& document, const json& given) {
  // Anything other than an object is taken as no values at all. Given members that no parameter
  // declares are kept: they reach the renderer and are stored with the chain.
  json values = given.is_object() ? given : json::object();
  const json* params = internal::array_member(document, "parameters");
  if (params == nullptr) return values;
  for (const json& p : *params) {
    const std::string* key = string_member(p, "key");
    if (key == nullptr || key->empty()) continue;
    // The default only replaces an absent key. With a default of 3, {} becomes {"n": 3}, but {"n":
    // null} stays null and is then treated as missing, which is refused if the parameter is
    // required.
    if (!values.contains(*key)) {
      auto def = p.find("defaultValue");
      if (def != p.end() && !def->is_null()) values[*key] = *def;
    }
    const bool missing = is_missing(values, *key);
    auto required = p.find("required");
    // The comparison is between JSON values, so only the boolean true makes a parameter required;
    // 1 or "true" does not.
    if (missing && required != p.end() && *required == true) {
      return db::invalid_parameter("Missing required template parameter: " + *key);
    }
    // An optional parameter without a value skips the type check, and a given null or "" stays in
    // the result as it is.
    if (missing) continue;
    const std::string* declared = string_member(p, "type");
    const std::string type = declared != nullptr ? *declared : "text";
    // Defaults were copied in above, so they pass through the same check as given values and a
    // default of the wrong type is refused too.
    TAVRIN_ASSIGN_OR_RETURN(bool fits, value_fits(db, p, type, values[*key]));
    if (!fits) return db::invalid_parameter("Invalid " + type + " value for template parameter: " + *key);
  }
  return values;
}

// Runs on the rendered document, so a role, status or edge type that came out of a parameter value
// is checked as well. The first problem found ends the check.
Status check_document(const TemplateConfig& config) {
  // Holds views into the strings of config.nodes. Nodes that share a key collapse into one entry
  // and are not refused here.
  std::set<std::string_view> keys;
  for (const TemplateNode& n : config.nodes) {
    if (!chains::is_node_role(n.role)) return db::invalid_parameter("Invalid role: " + n.role);
    if (n.default_status && !chains::is_node_status(*n.default_status)) {
      return db::invalid_parameter("Invalid defaultStatus: " + *n.default_status);
    }
    keys.insert(n.key);
  }
  for (const TemplateEdge& e : config.edges) {
    // create_chain_from_template resolves edge ends with by_key.at, which throws on an unknown
    // key; these two checks are what keep that from happening.
    if (!keys.contains(e.from)) return db::invalid_parameter("Edge from '" + e.from + "' not found");
    if (!keys.contains(e.to)) return db::invalid_parameter("Edge to '" + e.to + "' not found");
    if (e.from == e.to) return db::invalid_parameter("Self-connecting edge");
    // An edge without a type is judged by the default type, the same one that is stored for it
    // later.
    const std::string_view type = e.edge_type ? std::string_view(*e.edge_type) : chains::kDefaultEdgeType;
    if (!chains::is_edge_type(type)) return db::invalid_parameter("Invalid edgeType: " + std::string(type));
  }
  return Status();
}

// The start node's position: the first root, else the first node that no
// edge leads to, else the first node; none without nodes.
std::optional<size_t> start_index(const TemplateConfig& config) {
  for (size_t i = 0; i < config.nodes.size(); ++i) {
    if (config.nodes[i].role == "root") return i;
  }
  std::set<std::string_view> targets;
  for (const TemplateEdge& e : config.edges) targets.insert(e.to);
  for (size_t i = 0; i < config.nodes.size(); ++i) {
    if (!targets.contains(config.nodes[i].key)) return i;
  }
  // Reached when every node has an edge leading to it. With a to b and b to a and no root, the
  // chain starts at position 0.
  if (!config.nodes.empty()) return 0;
  return std::nullopt;
}

// The first keyed element of the rendered document's nodes per key, and of
// its edges per pair of ends: a positional element has no members to find.
struct DocumentIndex {
  // The pointers refer into the rendered document, which must outlive the index and stay unchanged
  // while it is used.
  std::unordered_map<std::string, const json*> nodes;
  std::map<std::pair<std::string, std::string>, const json*> edges;
};

DocumentIndex index_document(const json& rendered) {
  DocumentIndex out;
  if (const json* nodes = internal::array_member(rendered, "nodes")) {
    for (const json& n : *nodes) {
      // emplace keeps the first element of a key. Two nodes with the key "a" therefore both find
      // the first one, and share its id and default content.
      if (const std::string* key = string_member(n, "key")) out.nodes.emplace(*key, &n);
    }
  }
  if (const json* edges = internal::array_member(rendered, "edges")) {
    for (const json& e : *edges) {
      const std::string* from = string_member(e, "from");
      const std::string* to = string_member(e, "to");
      // Parallel edges between the same two keys likewise all resolve to the first such element
      // and take its id and condition.
      if (from != nullptr && to != nullptr) out.edges.emplace(std::make_pair(*from, *to), &e);
    }
  }
  return out;
}

std::string status_for(const TemplateNode& node, bool has_block, bool is_start) {
  std::string status = node.default_status ? *node.default_status
                       : has_block         ? (is_start ? "active" : "pending")
                                           : "empty";
  // Without a block only "skipped" and "pending" survive: a default of "active" becomes "empty".
  // With a block a declared default is used unchanged, and without a default the start node is
  // "active" and the others "pending".
  if (!has_block && status != "skipped" && status != "pending") status = "empty";
  return status;
}

// ?10 is bound once and fills both created_at and updated_at, so a new node has equal timestamps.
constexpr std::string_view kInsertNode =
    "INSERT INTO chain_nodes (id, chain_id, block_id, role, status, required, skippable, allowed_supertags, "
    "sort_order, created_at, updated_at, template_node_id, origin) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?10, ?11, 'template')";
constexpr std::string_view kInsertEdge =
    "INSERT INTO chain_edges (id, chain_id, from_node_id, to_node_id, edge_type, label, created_at, "
    "template_edge_id, origin, condition_json, priority, is_default) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12)";
constexpr std::string_view kChainPage = "SELECT page_id FROM chains WHERE id=?1";
// Looks at top-level blocks only. An empty page gives 0 + 1, so its first block lands at position
// 1.
constexpr std::string_view kNextRootPos =
    "SELECT COALESCE(MAX(left_pos),0)+1 FROM blocks WHERE page_id=?1 AND parent_id IS NULL";
constexpr std::string_view kSetStatus = "UPDATE chain_nodes SET status = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kLinkChain =
    "UPDATE chains SET template_id=?1,template_version_id=?2,parameter_values_json=?3,template_mapping_status="
    "'mapped',current_node_id=?4,updated_at=?5 WHERE id=?6";

// Blocks for default content go after every top-level block of the hidden
// page; the page and the first position are read once per build.
class BlockPlacer {
 public:
  // missing_page is kept as a view, so the text passed in must outlive the placer; a string
  // literal does.
  BlockPlacer(db::Database& db, std::string chain_id, std::string_view missing_page)
      : db_(db), chain_id_(std::move(chain_id)), missing_page_(missing_page) {}

  // The first call looks up the page and the next position, later calls only count on. A template
  // without default content never gets here, so it does not need the chain to have a page.
  Result<std::string> create(const std::string& content, const std::optional<std::string>& meta) {
    if (!page_) {
      std::optional<std::string> page;
      {
        db::Stmt stmt = db_.statement(kChainPage);
        stmt.bind(1, chain_id_);
        TAVRIN_RETURN_IF_ERROR(stmt.step_row());
        TAVRIN_RETURN_IF_ERROR(stmt.read(0, page));
      }
      if (!page) return db::invalid_parameter(missing_page_);
      db::Stmt stmt = db_.statement(kNextRootPos);
      stmt.bind(1, *page);
      TAVRIN_RETURN_IF_ERROR(stmt.step_row());
      TAVRIN_RETURN_IF_ERROR(stmt.read(0, next_pos_));
      // Set last, because a filled page_ means that next_pos_ has been read too. If either read
      // fails, the placer still counts as not set up.
      page_ = std::move(page);
    }
    TAVRIN_ASSIGN_OR_RETURN(blocks::Block b, blocks::create_block(db_, *page_, std::nullopt, content, next_pos_, meta));
    // Counting in memory replaces a query per block: a page whose highest position is 4 gets 5, 6,
    // 7. This holds as long as nothing else adds top-level blocks to the page during the build.
    next_pos_ += 1.0;
    return b.id;
  }

 private:
  db::Database& db_;
  std::string chain_id_;
  std::string_view missing_page_;
  std::optional<std::string> page_;
  double next_pos_ = 1.0;
};

std::string block_meta(const json& element) {
  json meta = json::object();
  const std::string* type = string_member(element, "defaultContentType");
  const std::string* id = string_member(element, "id");
  // Both members are always written, as null where the element has no such string, so readers of
  // the metadata find the same keys on every block.
  meta["contentType"] = type != nullptr ? json(*type) : json(nullptr);
  meta["templateNodeId"] = id != nullptr ? json(*id) : json(nullptr);
  return jsontext::compact(meta);
}

// rendered and config are one document in two forms. The typed form is what gets checked and
// drives the build; the JSON form is kept for members read directly from it, such as "id" and
// "defaultContent".
struct Prepared {
  ChainTemplate tmpl;
  std::optional<std::string> version_id;
  json values;
  json rendered;
  TemplateConfig config;
  std::string chain_name;
};

// Does all the work that can refuse a request before the transaction opens. The order matters:
// values are filled before rendering, and parsing and checking see only rendered text.
Result<Prepared> prepare(db::Database& db, std::string_view template_id, const std::optional<std::string>& chain_name,
                         const json& parameters, const std::optional<std::string>& initial_block_id) {
  Prepared p;
  TAVRIN_ASSIGN_OR_RETURN(p.tmpl, load_chain_template(db, template_id));
  {
    db::Stmt stmt = db.statement(kCurrentVersion);
    stmt.bind(1, template_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, p.version_id));
  }
  json document;
  if (p.version_id) {
    TAVRIN_ASSIGN_OR_RETURN(ChainTemplateVersion version, load_chain_template_version(db, *p.version_id));
    document = std::move(version.config);
  } else {
    // The stored config is typed, so it is turned back into JSON to take the same path as a
    // version's config.
    document = template_config_value(p.tmpl.config);
  }
  TAVRIN_ASSIGN_OR_RETURN(p.values, fill_parameters(db, document, parameters));
  p.rendered = chains::render_template_params(document, p.values);
  auto config = parse_template_config(p.rendered);
  if (!config.ok()) return db::invalid_parameter(config.status().message());
  p.config = std::move(*config);
  if (chain_name) {
    // A given name may use the parameters as well. If rendering it does not produce a string the
    // name becomes empty, whereas the template's own name falls back to its unrendered text.
    json name = chains::render_template_params(json(*chain_name), p.values);
    p.chain_name = name.is_string() ? name.get<std::string>() : std::string();
  } else {
    json name = chains::render_template_params(json(p.tmpl.name), p.values);
    p.chain_name = name.is_string() ? name.get<std::string>() : p.tmpl.name;
  }
  // start_index finds no node only when there are none, so past this test an initial block always
  // has a start node.
  if (initial_block_id && p.config.nodes.empty()) {
    return db::invalid_parameter("Cannot attach an initial block to an empty template");
  }
  TAVRIN_RETURN_IF_ERROR(check_document(p.config));
  return p;
}

}  // namespace

Result<chains::ChainDetails> create_chain_from_template(db::Database& db, std::string_view template_id,
                                                        const std::optional<std::string>& chain_name,
                                                        const json& parameters,
                                                        const std::optional<std::string>& initial_block_id) {
  TAVRIN_ASSIGN_OR_RETURN(Prepared p, prepare(db, template_id, chain_name, parameters, initial_block_id));
  // From here on every early return leaves the transaction uncommitted, so chain, page, nodes and
  // blocks are kept together or not at all.
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "create_chain_from_template");
  if (!txn.ok()) return txn.status();
  TAVRIN_ASSIGN_OR_RETURN(chains::Chain chain, chains::create_chain(db, p.chain_name, p.tmpl.description));
  const std::string now = chains::format_now_timestamp();
  const DocumentIndex index = index_document(p.rendered);
  const std::optional<size_t> start = start_index(p.config);
  BlockPlacer placer(db, chain.id, "Template chain has no hidden page");

  std::vector<std::string> node_ids;
  node_ids.reserve(p.config.nodes.size());
  std::unordered_map<std::string_view, std::string_view> by_key;  // a later node with the same key wins
  // All ids exist before the loop below stores views of them in by_key; growing node_ids after
  // that could leave those views dangling. It also makes the start node's id known before its row
  // is written.
  for (size_t i = 0; i < p.config.nodes.size(); ++i) node_ids.push_back(new_uuid_v4());
  std::optional<std::string> start_id;
  if (start) start_id = node_ids[*start];

  for (size_t i = 0; i < p.config.nodes.size(); ++i) {
    const TemplateNode& n = p.config.nodes[i];
    const bool is_start = start && *start == i;
    auto element = index.nodes.find(n.key);
    // The key stands in when the element cannot be found or has no id of its own. Upgrades later
    // match nodes by this column.
    std::string template_node_id = n.key;
    if (element != index.nodes.end()) {
      if (const std::string* id = string_member(*element->second, "id")) template_node_id = *id;
    }
    // A start node that takes the given block skips its default content, so no second block is
    // created for it.
    const bool bind_initial = is_start && initial_block_id && element != index.nodes.end();
    std::optional<std::string> block_id;
    if (!bind_initial && element != index.nodes.end()) {
      const std::string* content = string_member(*element->second, "defaultContent");
      if (content != nullptr && !trim_unicode(*content).empty()) {
        TAVRIN_ASSIGN_OR_RETURN(block_id, placer.create(*content, block_meta(*element->second)));
      }
    }
    // A node waiting for the initial block has none yet, so it is normally inserted as "empty" and
    // gets its real status after binding.
    const std::string status = status_for(n, block_id.has_value(), is_start);
    TAVRIN_RETURN_IF_ERROR(run(db, kInsertNode, node_ids[i], chain.id, block_id, n.role, status, n.required,
                               n.skippable, jsontext::compact(json(n.allowed_supertags)), static_cast<double>(i), now,
                               template_node_id));
    by_key[n.key] = node_ids[i];
    if (bind_initial) {
      TAVRIN_RETURN_IF_ERROR(chains::set_chain_node_block(db, node_ids[i], *initial_block_id).status());
      // Computed again now that a block is in place: without a declared default the start node
      // goes from "empty" to "active".
      TAVRIN_RETURN_IF_ERROR(run(db, kSetStatus, status_for(n, true, true), now, node_ids[i]));
    }
  }

  // Edges come after all nodes, when by_key holds every key and the rows they point to exist.
  for (const TemplateEdge& e : p.config.edges) {
    const std::string type = e.edge_type.value_or(std::string(chains::kDefaultEdgeType));
    auto element = index.edges.find(std::make_pair(e.from, e.to));
    std::optional<std::string> template_edge_id;
    // An edge without a keyed element keeps this origin and the default columns. An upgrade
    // deletes only edges of origin "template", so such an edge stays.
    std::string origin = "manual";
    internal::EdgeTemplateColumns cols;
    if (element != index.edges.end()) {
      cols = internal::edge_template_columns(*element->second);
      template_edge_id = cols.template_edge_id;
      origin = "template";
    }
    TAVRIN_RETURN_IF_ERROR(run(db, kInsertEdge, new_uuid_v4(), chain.id, by_key.at(e.from), by_key.at(e.to), type,
                               e.label.value_or(""), now, template_edge_id, origin, cols.condition_json, cols.priority,
                               cols.is_default));
  }

  // Stores the values with defaults filled in, since an upgrade renders the new version from them.
  // For a template without nodes the current node is null.
  TAVRIN_RETURN_IF_ERROR(
      run(db, kLinkChain, p.tmpl.id, p.version_id, jsontext::compact(p.values), start_id, now, chain.id));
  // Queued after the chain points at its start node and before the commit, so a failure here
  // undoes the whole chain.
  if (start_id) TAVRIN_RETURN_IF_ERROR(chains::queue_chain_hook_actions(db, *start_id, chains::ChainHook::kEnter));
  // Read before the commit, so that a failed read also leaves no chain behind.
  TAVRIN_ASSIGN_OR_RETURN(chains::ChainDetails details, chains::get_chain(db, chain.id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return details;
}

}  // namespace tavrin::chain_templates

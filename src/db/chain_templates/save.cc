// Saving a chain as a template.
#include "db/chain_templates/save.h"

#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/chain_templates/chain_templates_json.h"
#include "db/chains/chains.h"
#include "db/errors.h"

namespace tavrin::chain_templates {

Result<ChainTemplate> save_chain_as_template(db::Database& db, std::string_view chain_id,
                                             std::string_view template_name) {
  TAVRIN_ASSIGN_OR_RETURN(chains::ChainDetails details, chains::load_chain_details(db, chain_id));
  if (details.nodes.empty()) return db::invalid_parameter("Chain has no nodes");
  // Maps a chain node's id to its template key by position, so the third node becomes "n2". Edges
  // are translated through the same map.
  std::unordered_map<std::string, std::string> keys;
  for (size_t i = 0; i < details.nodes.size(); ++i) keys[details.nodes[i].id] = "n" + std::to_string(i);
  TAVRIN_ASSIGN_OR_RETURN(std::vector<json> nodes, chains::template_node_content_from_block(db, details.nodes, keys));
  TemplateConfig config;
  config.version = 1;
  const auto& node_shape = record_shape(static_cast<const TemplateNode*>(nullptr));
  for (const json& n : nodes) {
    // The content arrives as JSON and is parsed by the record's shape, so a mismatch ends the save
    // before any template is created.
    TAVRIN_ASSIGN_OR_RETURN(TemplateNode node, jsonr::parse_record_value(node_shape, n));
    config.nodes.push_back(std::move(node));
  }
  for (const chains::ChainEdge& e : details.edges) {
    TemplateEdge edge;
    auto from = keys.find(e.from_node_id);
    auto to = keys.find(e.to_node_id);
    // An end that is not among the loaded nodes becomes an empty key instead of being refused
    // here.
    edge.from = from != keys.end() ? from->second : std::string();
    edge.to = to != keys.end() ? to->second : std::string();
    // A default type and an empty label are left unset; building a chain from the template fills
    // in the same values again.
    if (e.edge_type != chains::kDefaultEdgeType) edge.edge_type = e.edge_type;
    if (!e.label.empty()) edge.label = e.label;
    config.edges.push_back(std::move(edge));
  }
  return create_chain_template(db, template_name, std::nullopt, config);
}

}  // namespace tavrin::chain_templates

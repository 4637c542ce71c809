// Template document validation, normalisation and the identifier check.
#include "db/chain_templates/config.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/strings.h"
#include "db/chains/chains.h"
#include "db/errors.h"

namespace tavrin::chain_templates {

namespace {

// Works on bytes and accepts ASCII only, so a letter outside ASCII fails on its first byte. The
// empty test must come first, as it guards key[0]. `a1_` passes and `1a` does not.
bool valid_parameter_key(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Status check_parameters(const TemplateConfig& config) {
  std::set<std::string> keys;
  for (const TemplateParameter& p : config.parameters) {
    // Syntax and uniqueness are judged on the trimmed key, so ` city ` and `city` count as
    // duplicates.
    const std::string key = trim_unicode(p.key);
    if (!valid_parameter_key(key)) return db::invalid_parameter("Invalid template parameter key: " + p.key);
    if (!keys.insert(key).second) return db::invalid_parameter("Duplicate template parameter key: " + key);
    if (trim_unicode(p.name).empty()) return db::invalid_parameter("Template parameter " + key + " needs a name");
    if (!kParameterTypes.contains(p.type)) {
      return db::invalid_parameter("Unsupported template parameter type: " + p.type);
    }
    if (p.type == "select") {
      std::set<std::string> options;
      for (const std::string& o : p.options) {
        std::string t = trim_unicode(o);
        if (!t.empty()) options.insert(std::move(t));
      }
      // Blank options never enter the set and equal ones collapse, so any loss shows as a size
      // difference: `a` and ` a ` leave 1 entry for 2 options and are refused. The separate empty
      // test catches a list without options, where 0 would equal 0.
      if (options.empty() || options.size() != p.options.size()) {
        return db::invalid_parameter("Select parameter " + key + " needs unique non-empty options");
      }
    }
  }
  return Status();
}

}  // namespace

Status validate_template_config(const TemplateConfig& config) {
  TAVRIN_RETURN_IF_ERROR(check_parameters(config));
  std::set<std::string> trimmed_keys;
  std::set<std::string_view> keys;  // as written: what edge ends must name
  for (const TemplateNode& n : config.nodes) {
    std::string key = trim_unicode(n.key);
    // The emptiness test runs before the insert, which moves `key` away; the message therefore
    // quotes n.key.
    if (key.empty() || !trimmed_keys.insert(std::move(key)).second) {
      return db::invalid_parameter("Template node keys must be non-empty and unique: " + n.key);
    }
    // The set holds views into `config`, which outlives it.
    keys.insert(n.key);
    if (!chains::is_node_role(n.role)) return db::invalid_parameter("Invalid template node role: " + n.role);
    if (n.default_status && !chains::is_node_status(*n.default_status)) {
      return db::invalid_parameter("Invalid template node status: " + *n.default_status);
    }
  }
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  for (const TemplateEdge& e : config.edges) {
    if (!keys.contains(e.from) || !keys.contains(e.to)) {
      return db::invalid_parameter("Template edge references an unknown node: " + e.from + " -> " + e.to);
    }
    if (e.from == e.to) return db::invalid_parameter("Template edge cannot point to itself: " + e.from);
    const std::string_view type = e.edge_type ? std::string_view(*e.edge_type) : chains::kDefaultEdgeType;
    if (!chains::is_edge_type(type)) return db::invalid_parameter("Invalid template edge type: " + std::string(type));
    // The type was resolved first, so an edge without a type and one that spells out the default
    // between the same ends are duplicates. Edges of different types may join the same two nodes.
    if (!seen.emplace(e.from, e.to, type).second) {
      return db::invalid_parameter("Duplicate template edge: " + e.from + " -> " + e.to + " (" + std::string(type) +
                                   ")");
    }
  }
  return Status();
}

namespace {

// The string test must precede get_ref, which fails on a value of another type.
bool non_empty_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

std::string string_or(const json& obj, const char* key, std::string_view fallback) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

}  // namespace

// Works on raw JSON before the strict reading, filling gaps only. Members of the wrong type are
// left alone, so that reading can refuse them.
json normalize_template_config_value(json value) {
  if (!value.is_object()) {
    return json{{"version", 2}, {"parameters", json::array()}, {"nodes", json::array()}, {"edges", json::array()}};
  }
  if (!value.contains("version")) value["version"] = 2;
  if (!value.contains("parameters")) value["parameters"] = json::array();
  auto nodes = value.find("nodes");
  if (nodes != value.end() && nodes->is_array()) {
    for (json& n : *nodes) {
      // A null node becomes an empty object, so it still receives an id, here a new one because it
      // has no key. Other non-objects are skipped.
      if (n.is_null()) n = json::object();
      if (!n.is_object() || non_empty_string(n, "id")) continue;
      n["id"] = non_empty_string(n, "key") ? n["key"] : json(new_uuid_v4());
    }
  }
  auto edges = value.find("edges");
  if (edges != value.end() && edges->is_array()) {
    for (json& e : *edges) {
      if (e.is_null()) e = json::object();
      if (!e.is_object()) continue;
      if (!non_empty_string(e, "id")) {
        // Ends that are missing or not strings count as empty text, so an edge with neither gets
        // `->:` followed by the type.
        e["id"] = string_or(e, "from", "") + "->" + string_or(e, "to", "") + ":" +
                  string_or(e, "edgeType", chains::kDefaultEdgeType);
      }
      // Only a missing condition is filled in; an explicit null is kept.
      if (!e.contains("condition")) e["condition"] = json::object();
    }
  }
  return value;
}

Status check_template_config_ids(const json& value) {
  if (!value.is_object()) return Status();
  for (const char* member : {"nodes", "edges"}) {
    auto list = value.find(member);
    if (list == value.end() || !list->is_array()) continue;
    // A fresh set for each list, so a node and an edge may share an id.
    std::set<std::string> seen;
    for (const json& item : *list) {
      // Stays empty for an item that is not an object or whose id is missing or not text, so these
      // are refused by the same test as a blank id.
      std::string id;
      if (item.is_object()) {
        auto it = item.find("id");
        if (it != item.end() && it->is_string()) id = trim_unicode(it->get_ref<const std::string&>());
      }
      if (id.empty() || !seen.insert(id).second) {
        return db::invalid_parameter(std::string("Template ") + member + " IDs must be non-empty and unique: " + id);
      }
    }
  }
  return Status();
}

}  // namespace tavrin::chain_templates

// Workspace tool argument readers and the shared saved-view schema.
#include "agent/workspace/tool_args.h"

#include "commands/args.h"
#include "common/ids.h"

namespace tavrin::agent {

std::optional<std::string_view> optional_string_arg(const json& arguments, std::string_view key) {
  const json* v = args::find(arguments, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string& text = v->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return std::string_view(text);
}

Result<std::string_view> required_string_arg(const json& arguments, std::string_view key) {
  auto text = optional_string_arg(arguments, key);
  if (!text) return Status::invalid_argument("Missing required parameter: " + std::string(key));
  return *text;
}

Result<double> required_number_arg(const json& arguments, std::string_view key) {
  const json* v = args::find(arguments, key);
  if (v == nullptr || !v->is_number()) {
    return Status::invalid_argument("Missing required number: " + std::string(key));
  }
  return v->get<double>();
}

std::string new_uuid_string() { return new_uuid_v4(); }

json saved_view_tool_schema(bool require_id) {
  json properties = {
      {"id", {{"type", "string"}}},
      {"name", {{"type", "string"}, {"minLength", 1}}},
      {"scope", {{"type", "string"}, {"enum", json::array({"global", "supertag", "page", "block"})}}},
      {"scopeId",
       {{"type", json::array({"string", "null"})}, {"description", "Required for supertag, page, and block scopes; null for global."}}},
      {"dsl", {{"type", "string"}, {"description", "Tavrin query DSL. Supply either dsl or queryAst."}}},
      {"queryAst", {{"type", "object"}}},
      {"layout", {{"type", "string"}, {"enum", json::array({"list", "table", "board", "calendar", "outline"})}}},
      {"config", {{"type", "object"}}},
      {"pinned", {{"type", "integer"}, {"enum", json::array({0, 1})}, {"default", 0}}},
  };
  json required = require_id ? json::array({"id", "name", "scope", "layout"}) : json::array({"name", "scope", "layout"});
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"anyOf", json::array({json{{"required", json::array({"dsl"})}}, json{{"required", json::array({"queryAst"})}}})}};
}

}  // namespace tavrin::agent

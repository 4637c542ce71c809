// Workspace tool argument readers and the shared saved-view schema.
#include "agent/workspace/tool_args.h"

#include <cassert>

#include "commands/args.h"
#include "common/ids.h"
#include "services/actions/arms.h"
#include "services/saved_views/saved_views.h"

namespace tavrin::agent {

// Turns the JSON arguments of a tool call into typed values and builds the catalogue entries that
// carry the tool bodies. The single-value readers look keys up through args::find, and
// optional_text_arg and required_string_arg build on optional_string_arg, so one place decides
// that an empty string is absent. workspace_tool gets its schema by parsing text, operation_tool
// from the operation's declaration; both end in new_tool_definition. No state is kept between
// calls, but a returned string_view points into the arguments, which must outlive it.
std::optional<std::string_view> optional_string_arg(const json& arguments, std::string_view key) {
  const json* v = args::find(arguments, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // Bound by reference because the returned view points into this string; a copy taken here would
  // be destroyed on return and leave the view dangling.
  const std::string& text = v->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return std::string_view(text);
}

std::optional<std::string> optional_text_arg(const json& arguments, std::string_view key) {
  if (auto v = optional_string_arg(arguments, key)) return std::string(*v);
  return std::nullopt;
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

bool flag_arg(const json& arguments, std::string_view key) {
  const json* v = args::find(arguments, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<uint32_t> count_arg(const json& arguments, std::string_view key) {
  const json* v = args::find(arguments, key);
  if (v == nullptr) return std::nullopt;
  uint64_t n = 0;
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and those
  // above INT64_MAX would turn negative as int64_t. The second branch takes non-negative numbers
  // stored as signed, as JSON built in code can hold.
  if (v->is_number_unsigned()) {
    n = v->get<uint64_t>();
  } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    n = static_cast<uint64_t>(v->get<int64_t>());
  } else {
    return std::nullopt;
  }
  // Wraps rather than clamps: 4294967301 becomes 5.
  return static_cast<uint32_t>(n & 0xFFFFFFFFu);
}

json json_arg_or(const json& arguments, std::string_view key, json fallback) {
  const json* v = args::find(arguments, key);
  return v != nullptr ? *v : std::move(fallback);
}

// The action arguments' list reader, whose rule and texts are the same.
Result<std::vector<std::string>> string_list_arg(const json& arguments, std::string_view key) {
  return actions::get_action_string_list(arguments, key);
}

std::optional<std::vector<std::string>> string_elements_arg(const json& arguments, std::string_view key) {
  const json* v = args::find(arguments, key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& e : *v) {
    // Skipped, not reported: ["a", 1] gives one element, and [1] gives an empty list, which a
    // caller can tell from absent.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

ToolDefinition tool_definition_from_text(std::string_view name, std::string_view description, std::string_view schema,
                                         bool mutates) {
  return new_tool_definition(name, description, json::parse(schema), mutates);
}

WorkspaceTool workspace_tool(std::string_view name, std::string_view description, std::string_view schema, bool mutates,
                             WorkspaceToolBody run, std::span<const jsonr::ArgNote> notes) {
  return {tool_definition_from_text(name, description, schema, mutates), run, ToolDoc{.notes = notes}};
}

WorkspaceTool operation_tool(std::span<const ops::OperationEntry> entries, std::string_view name,
                             WorkspaceToolBody own_body) {
  const ops::OperationEntry* op = ops::find_operation(entries, name);
  assert(op != nullptr && !op->facts.tool_description.empty() && "a tool door the area declares");
  ToolDefinition definition = new_tool_definition(op->tool(), op->facts.tool_description,
                                                  jsonr::args_schema(op->record()), op->facts.mutates);
  const ToolDoc doc{.operation = op, .notes = op->facts.notes};
  if (own_body) return {std::move(definition), std::move(own_body), doc};
  // Copied so that the lambda holds run and not op. That lambda ignores the ToolLimits, so a tool
  // that needs them has to bring own_body.
  const ops::OperationRun run = op->run;
  return {std::move(definition),
          [run](db::Database& db, const json& arguments, const ToolLimits&) -> Result<json> {
            Result<ops::Outcome> out = run(db, arguments, ops::Door::kTool, kAgentActor);
            if (!out.ok()) return out.status();
            return std::move(*out).value();
          },
          doc};
}

std::string splice_schema(std::string_view text, std::string_view marker, std::string_view piece) {
  std::string out(text);
  // The quotes belong to the match, so a piece can put an object in place of a string: {"a":"M"}
  // with marker M and piece {} becomes {"a":{}}.
  const std::string quoted = "\"" + std::string(marker) + "\"";
  // The search resumes after the inserted piece, so a piece that holds the quoted marker is not
  // expanded again and the loop ends.
  for (size_t at = out.find(quoted); at != std::string::npos; at = out.find(quoted, at + piece.size())) {
    out.replace(at, quoted.size(), piece);
  }
  return out;
}

std::string new_uuid_string() {
  return new_uuid_v4();
}

namespace {

json set_names_json(const jsonr::ValueSet& set) {
  // Starting from an array keeps an empty set as [] instead of null.
  json out = json::array();
  for (std::string_view v : set) out.push_back(v);
  return out;
}

}  // namespace

json saved_view_tool_schema(bool require_id) {
  json properties = {
      {"id", {{"type", "string"}}},
      {"name", {{"type", "string"}, {"minLength", 1}}},
      {"scope", {{"type", "string"}, {"enum", set_names_json(saved_views::kViewScopes)}}},
      {"scopeId",
       {{"type", json::array({"string", "null"})},
        {"description", "Required for supertag, page, and block scopes; null for global."}}},
      {"dsl", {{"type", "string"}, {"description", "Tavrin query DSL. Supply either dsl or queryAst."}}},
      {"queryAst", {{"type", "object"}}},
      {"layout", {{"type", "string"}, {"enum", set_names_json(saved_views::kViewLayouts)}}},
      {"config", {{"type", "object"}}},
      {"pinned", {{"type", "integer"}, {"enum", json::array({0, 1})}, {"default", 0}}},
  };
  // scopeId is in neither list: its link to scope is told only in its description, so the schema
  // alone does not demand it.
  json required =
      require_id ? json::array({"id", "name", "scope", "layout"}) : json::array({"name", "scope", "layout"});
  // anyOf holds when dsl, queryAst or both are present; name, scope and layout alone match neither
  // branch.
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"anyOf",
               json::array({json{{"required", json::array({"dsl"})}}, json{{"required", json::array({"queryAst"})}}})}};
}

}  // namespace tavrin::agent

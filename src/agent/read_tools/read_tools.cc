// The agent's own read tools and its action and automation tools: the two
// families the tool catalogue gathers, and the helpers their files share.
#include "agent/read_tools/read_tools.h"

#include <nlohmann/json.hpp>

#include "agent/read_tools/read_tools_internal.h"
#include "agent/workspace/tool_args.h"
#include "common/json_reader.h"

namespace tavrin::agent {

namespace read_tools {

// Arguments nested deeper than a request body may be are refused alike.
constexpr size_t kArgumentDepthLimit = 128;

ToolEntry tool_entry(std::string_view name, std::string_view description, std::string_view schema, bool mutates,
                     TextToolBody run) {
  return {tool_definition_from_text(name, description, schema, mutates), text_body(std::move(run))};
}

Result<json> parse_arguments_value(std::string_view arguments) {
  return jsonr::parse_json_text(arguments, kArgumentDepthLimit);
}

const std::string* string_member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<uint64_t> count_member(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

}  // namespace read_tools

std::vector<ToolEntry> core_read_tools() {
  std::vector<ToolEntry> all;
  for (auto family : {read_tools::visualization_tool_entries, read_tools::block_tool_entries,
                      read_tools::search_tool_entries, read_tools::tag_tool_entries, read_tools::chain_tool_entries,
                      read_tools::overview_tool_entries}) {
    for (ToolEntry& e : family()) all.push_back(std::move(e));
  }
  return all;
}

std::vector<ToolEntry> action_automation_tools() { return read_tools::action_tool_entries(); }

}  // namespace tavrin::agent

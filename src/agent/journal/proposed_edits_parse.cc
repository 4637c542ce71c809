// Reading and checking the proposed edit actions: the other shapes a model
// sends (tool-call wrappers, "action" or "tool" for "type", block-tool
// names for tags, "content" for a replacement's "newContent") become the
// one canonical form, and replacements and deletions get the block's
// current text as "originalContent".
#include "agent/journal/proposed_edits.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "db/blocks/blocks.h"

namespace tavrin::agent {

namespace {

constexpr size_t kMaxArgumentDepth = 128;

// The block tools' names a model uses for the four tags.
std::optional<std::string_view> tag_of_alias(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"add_block", "insert"},     {"create_block", "insert"}, {"insert_block", "insert"}, {"edit_block", "replace"},
      {"update_block", "replace"}, {"move_block", "move"},     {"delete_block", "delete"},
  };
  for (const auto& [alias, tag] : kAliases) {
    if (alias == name) return tag;
  }
  return std::nullopt;
}

Result<json> parse_arguments(std::string_view text) {
  auto value = jsonr::parse_json_text(text, kMaxArgumentDepth);
  if (!value.ok()) {
    return Status::invalid_argument("Failed to parse propose_edits arguments: " + value.status().message());
  }
  return std::move(*value);
}

// {"tool": name, "args": {...}, ...} becomes the args' members under the
// tag of that name; the wrapper's own members win.
void unwrap_tool_call(json& element) {
  if (!element.is_object() || !element.contains("tool") || !element.contains("args")) return;
  const json& args = element["args"];
  if (!args.is_object()) return;
  json copy = element;
  copy.erase("tool");
  copy.erase("args");
  const json& tool = element["tool"];
  std::string tag;
  if (tool.is_string()) {
    tag = tool.get<std::string>();
    if (auto mapped = tag_of_alias(tag)) tag = std::string(*mapped);
  }
  copy["type"] = tag;
  for (const auto& [key, value] : args.items()) {
    if (!copy.contains(key)) copy[key] = value;
  }
  element = std::move(copy);
}

void normalise_action(json& element) {
  if (!element.is_object()) return;
  if (!element.contains("type")) {
    if (element.contains("action")) {
      element["type"] = element["action"];
    } else if (element.contains("tool")) {
      element["type"] = element["tool"];
    }
  }
  json* type = element.contains("type") ? &element["type"] : nullptr;
  if (type && type->is_string()) {
    if (auto mapped = tag_of_alias(type->get_ref<const std::string&>())) *type = *mapped;
  }
  const bool is_replace = type && type->is_string() && type->get_ref<const std::string&>() == "replace";
  if (is_replace && !element.contains("newContent") && element.contains("content")) {
    element["newContent"] = element["content"];
  }
  element.erase("action");
  element.erase("tool");
  if (is_replace) element.erase("content");
}

// The rewriting that needs no database.
Result<json> parse_propose_edits(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(json value, parse_arguments(text));
  if (value.is_object() && value.contains("actions") && value["actions"].is_array()) {
    json& actions = value["actions"];
    for (json& element : actions) unwrap_tool_call(element);
    for (json& element : actions) normalise_action(element);
  }
  return value;
}

}  // namespace

Result<std::string> parse_propose_edits_args(db::Database& db, std::string_view arguments_json) {
  TAVRIN_ASSIGN_OR_RETURN(json value, parse_propose_edits(arguments_json));
  if (value.is_object() && value.contains("actions") && value["actions"].is_array()) {
    for (json& element : value["actions"]) {
      if (!element.is_object() || element.contains("originalContent")) continue;
      const json* type = element.contains("type") ? &element["type"] : nullptr;
      if (!type || !type->is_string()) continue;
      const std::string& tag = type->get_ref<const std::string&>();
      if (tag != "replace" && tag != "delete") continue;
      const json* id = element.contains("blockId") ? &element["blockId"] : nullptr;
      if (!id || !id->is_string()) return Status::invalid_argument("replace/delete requires blockId");
      const std::string& block_id = id->get_ref<const std::string&>();
      auto block = blocks::get_block(db, block_id);
      if (!block.ok()) return Status::not_found("Target block " + block_id + " not found");
      element["originalContent"] = block->content;
    }
  }
  return jsontext::compact(value);
}

}  // namespace tavrin::agent

// Reading and checking the proposed edit actions: the other shapes a model
// sends (tool-call wrappers, "action" or "tool" for "type", block-tool
// names for tags, "content" for a replacement's "newContent") become the
// one canonical form, and replacements and deletions get the block's
// current text as "originalContent"; the canonical text is then read into
// the typed record.
#include "agent/journal/proposed_edits.h"

#include <array>

#include <nlohmann/json.hpp>

#include "common/json_messages.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "db/blocks/blocks.h"

namespace tavrin::agent {

namespace {

// Turns the loosely shaped arguments a model sends into typed edit actions in two stages. The
// first parses the text, unwraps tool-call wrappers, settles each tag, reads missing original text
// from the database and writes compact JSON. The second reads that JSON through record shapes and
// needs no database. Shapes the first stage doesn't recognise pass through unchanged, so the
// second stage is where they are refused.
constexpr size_t kMaxArgumentDepth = 128;

// The block tools' names a model uses for the four tags.
std::optional<std::string_view> tag_of_alias(std::string_view name) {
  // Matching is exact. A name outside the table, including the four tags themselves, yields
  // nothing and callers then keep it as it is; "Replace" therefore survives until read_action
  // refuses it. The returned views point at literals and stay valid.
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"add_block", "insert"},     {"create_block", "insert"}, {"insert_block", "insert"}, {"edit_block", "replace"},
      {"update_block", "replace"}, {"move_block", "move"},     {"delete_block", "delete"},
  };
  for (const auto& [alias, tag] : kAliases) {
    if (alias == name) return tag;
  }
  return std::nullopt;
}

// Only the JSON syntax and the nesting limit are judged here; a text that is valid JSON but no
// proposal still succeeds.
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
  // Works on a copy because args and tool refer into element, which may only be overwritten once
  // both have been read.
  json copy = element;
  copy.erase("tool");
  copy.erase("args");
  const json& tool = element["tool"];
  std::string tag;
  if (tool.is_string()) {
    tag = tool.get<std::string>();
    if (auto mapped = tag_of_alias(tag)) tag = std::string(*mapped);
  }
  // Set before the members are merged, so a "type" inside args can't replace it. {"tool":
  // "edit_block", "args": {"blockId": "b1", "content": "hi"}} becomes type "replace" with blockId
  // and content beside it; normalise_action then renames content to newContent.
  copy["type"] = tag;
  for (const auto& [key, value] : args.items()) {
    if (!copy.contains(key)) copy[key] = value;
  }
  element = std::move(copy);
}

void normalise_action(json& element) {
  if (!element.is_object()) return;
  // An existing "type" wins over "action", and "action" over "tool".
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
  // Decided after alias mapping, so "update_block" counts as well. Only a replace has its content
  // renamed, because for an insert "content" is the proper member and must survive.
  const bool is_replace = type && type->is_string() && type->get_ref<const std::string&>() == "replace";
  if (is_replace && !element.contains("newContent") && element.contains("content")) {
    element["newContent"] = element["content"];
  }
  // Removed only now, after they have had their chance to supply the tag. For a replace holding
  // both newContent and content, newContent is kept and content dropped.
  element.erase("action");
  element.erase("tool");
  if (is_replace) element.erase("content");
}

// The rewriting that needs no database.
Result<json> parse_propose_edits(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(json value, parse_arguments(text));
  // Other shapes, such as the bare [actions] form, are returned as parsed, without alias mapping.
  if (value.is_object() && value.contains("actions") && value["actions"].is_array()) {
    json& actions = value["actions"];
    // Unwrapping has to come first: normalise_action erases "tool", and without it a wrapper would
    // no longer be recognised and its args would stay nested.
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
      // Original text that was sent is kept even if it differs from the stored text, since the
      // later comparison uses it to tell whether the agent saw the current block.
      if (!element.is_object() || element.contains("originalContent")) continue;
      const json* type = element.contains("type") ? &element["type"] : nullptr;
      // An action without a usable tag is left alone here, so that read_action reports it with the
      // reader's wording.
      if (!type || !type->is_string()) continue;
      const std::string& tag = type->get_ref<const std::string&>();
      if (tag != "replace" && tag != "delete") continue;
      const json* id = element.contains("blockId") ? &element["blockId"] : nullptr;
      // The id is needed for the lookup, so its absence is reported now and not by the record
      // reader.
      if (!id || !id->is_string()) return Status::invalid_argument("replace/delete requires blockId");
      const std::string& block_id = id->get_ref<const std::string&>();
      auto block = blocks::get_block(db, block_id);
      if (!block.ok()) {
        // Only a missing row is "not found"; any other read error is its own.
        if (!block.status().is_not_found()) return block.status();
        return Status::not_found("Target block " + block_id + " not found");
      }
      // The block's own text as stored at this moment; the later stale test then covers changes
      // made between this read and that comparison.
      element["originalContent"] = block->content;
    }
  }
  return jsontext::compact(value);
}

namespace {

using jsonr::Presence;
using jsonr::RecordShape;

// read_action picks the variant by index, and the unknown-variant message receives the names in
// this order, so reordering needs matching changes there.
constexpr std::array<std::string_view, 4> kTags = {"replace", "insert", "delete", "move"};

// The order of the fields is part of the format, because the array form is read by position. The
// shape is built on first use and never freed, so the returned reference stays valid until the
// process ends; the other shapes work the same way.
const RecordShape<ReplaceAction>& replace_shape() {
  static const auto* s = &(new RecordShape<ReplaceAction>("struct variant ProposalAction::Replace"))
                              ->field<&ReplaceAction::block_id>("blockId", Presence::kRequired)
                              .field<&ReplaceAction::original_content>("originalContent", Presence::kRequired)
                              .field<&ReplaceAction::new_content>("newContent", Presence::kRequired)
                              .field<&ReplaceAction::meta>("meta", Presence::kOptional);
  return *s;
}
// Without prevBlockId the member stays empty, which the application takes as a request to append
// after the last sibling.
const RecordShape<InsertAction>& insert_shape() {
  static const auto* s = &(new RecordShape<InsertAction>("struct variant ProposalAction::Insert"))
                              ->field<&InsertAction::parent_id>("parentId", Presence::kRequired)
                              .field<&InsertAction::prev_block_id>("prevBlockId", Presence::kOptional)
                              .field<&InsertAction::content>("content", Presence::kRequired)
                              .field<&InsertAction::meta>("meta", Presence::kOptional);
  return *s;
}
// In array form ["delete", "b1", "old"] loses its tag in read_action, and the remaining "b1" and
// "old" fill block_id and original_content.
const RecordShape<DeleteAction>& delete_shape() {
  static const auto* s = &(new RecordShape<DeleteAction>("struct variant ProposalAction::Delete"))
                              ->field<&DeleteAction::block_id>("blockId", Presence::kRequired)
                              .field<&DeleteAction::original_content>("originalContent", Presence::kRequired);
  return *s;
}
// Only the block id is required; with no newParentId the block goes to the root of its current
// page.
const RecordShape<MoveAction>& move_shape() {
  static const auto* s = &(new RecordShape<MoveAction>("struct variant ProposalAction::Move"))
                              ->field<&MoveAction::block_id>("blockId", Presence::kRequired)
                              .field<&MoveAction::new_parent_id>("newParentId", Presence::kOptional)
                              .field<&MoveAction::new_prev_block_id>("newPrevBlockId", Presence::kOptional);
  return *s;
}

// Reads the concrete action type first and then wraps it, so that check_action and apply_action
// can branch on the variant.
template <class T>
Result<ProposalAction> read_variant(const RecordShape<T>& shape, const json& members) {
  TAVRIN_ASSIGN_OR_RETURN(T action, jsonr::parse_record_value(shape, members));
  return ProposalAction(std::move(action));
}

// One action from its parsed value: the tag names the variant, whose
// members are then read from the rest (an object's other keys, or the
// array's elements after the tag).
Result<ProposalAction> read_action(const json& value) {
  const json* tag = nullptr;
  json members;
  if (value.is_object()) {
    auto it = value.find("type");
    if (it != value.end()) tag = &*it;
    members = value;  // "type" is no member of any variant, so it is skipped
  } else if (value.is_array()) {
    if (!value.empty()) tag = &value[0];
    members = json::array();
    for (size_t i = 1; i < value.size(); ++i) members.push_back(value[i]);
  } else {
    return Status::invalid_argument(
        jsonr::invalid_type(jsonr::describe_value(value), "internally tagged enum ProposalAction"));
  }
  // Reached by an object without "type" and by an empty array.
  if (tag == nullptr) return Status::invalid_argument(jsonr::missing_field("type"));
  if (!tag->is_string()) {
    return Status::invalid_argument(jsonr::invalid_type(jsonr::describe_value(*tag), "variant identifier"));
  }
  const std::string& name = tag->get_ref<const std::string&>();
  if (name == kTags[0]) return read_variant(replace_shape(), members);
  if (name == kTags[1]) return read_variant(insert_shape(), members);
  if (name == kTags[2]) return read_variant(delete_shape(), members);
  if (name == kTags[3]) return read_variant(move_shape(), members);
  // Names are compared exactly, so a tag in another letter case ends here as well.
  return Status::invalid_argument(jsonr::unknown_variant(name, kTags));
}

const RecordShape<ProposeEditsArgs>& args_shape() {
  static const auto* s = &(new RecordShape<ProposeEditsArgs>("struct ProposeEditsArgs"))
                              ->member("actions", Presence::kRequired, [](jsonr::Reader& r, ProposeEditsArgs& a) {
                                // Actions are appended in the order listed, which is the order
                                // apply_locked runs them in. The first one that can't be read ends
                                // the whole parse.
                                return r.read_list([&a](jsonr::Reader& item) -> Status {
                                  // The tag may follow the members, so the action is
                                  // taken whole before it is read.
                                  json value;
                                  TAVRIN_RETURN_IF_ERROR(item.read(value));
                                  TAVRIN_ASSIGN_OR_RETURN(ProposalAction action, read_action(value));
                                  a.actions.push_back(std::move(action));
                                  return Status();
                                });
                              });
  return *s;
}

}  // namespace

// Touches no shared connection, which lets apply_and_announce call it between its two locked
// sections.
Result<ProposeEditsArgs> read_propose_edits_args(std::string_view canonical) {
  return jsonr::parse_record_text(args_shape(), canonical);
}

}  // namespace tavrin::agent

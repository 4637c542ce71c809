// The shared change records and argument pickers of the preview builders.
#include "agent/journal/preview_records.h"

#include <nlohmann/json.hpp>

#include "agent/workspace/tool_args.h"

namespace tavrin::agent {

namespace {

// Calls `fn` with each key of a comma-separated list.
template <class F>
void for_each_key(std::string_view keys, F&& fn) {
  // "a,b" calls fn with "a" and then "b". Keys are not trimmed, so "a, b" would yield " b" and
  // match nothing. An empty list makes no call, and a trailing comma adds no empty key.
  while (!keys.empty()) {
    const size_t comma = keys.find(',');
    fn(keys.substr(0, comma));
    if (comma == std::string_view::npos) break;
    keys.remove_prefix(comma + 1);
  }
}


}  // namespace

// The pointer refers into value and is valid only while value lives unchanged. A member that holds
// JSON null gives a non-null pointer, which lets callers tell it from an absent one.
const json* find_member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

json single_action(json record) { return json::array({std::move(record)}); }

json create_change_record(std::string_view entity, json name, json after) {
  return json{{"type", "create"}, {"entity", entity}, {"name", std::move(name)}, {"after", std::move(after)}};
}

json update_change_record(std::string_view entity, std::string_view id, json name, json before, json after) {
  return json{{"type", "update"},         {"entity", entity},           {"id", id},
              {"name", std::move(name)}, {"before", std::move(before)}, {"after", std::move(after)}};
}

// The type is "delete_object", distinct from the "delete" that preview_delete_block writes for
// blocks.
json delete_change_record(std::string_view entity, std::string_view id, json name, json before) {
  return json{
      {"type", "delete_object"}, {"entity", entity}, {"id", id}, {"name", std::move(name)}, {"before", std::move(before)}};
}

void copy_listed_keys(json& target, const json& source, std::string_view keys) {
  for_each_key(keys, [&](std::string_view key) {
    // target must be an object or null, since the JSON library throws when a string key is used on
    // another kind.
    if (const json* v = find_member(source, key)) target[std::string(key)] = *v;
  });
}

json pick_json_fields(const json& source, std::string_view keys) {
  // Starting from an object makes an empty pick {} and not null.
  json out = json::object();
  copy_listed_keys(out, source, keys);
  return out;
}

// Needs no database: before has just the id, so the reader sees the new values but not the old
// ones.
json id_update_preview(std::string_view entity, std::string_view id, const json& source, std::string_view keys) {
  json before = {{"id", id}};
  json after = before;
  copy_listed_keys(after, source, keys);
  return json::array({update_change_record(entity, id, nullptr, std::move(before), std::move(after))});
}

json id_delete_preview(std::string_view entity, std::string_view id) {
  return json::array({delete_change_record(entity, id, nullptr, {{"id", id}})});
}

json alias_id_as_page_id(const json& value) {
  json out = value;
  // An existing pageId is overwritten, and "id" itself stays.
  if (const json* id = find_member(value, "id")) out["pageId"] = *id;
  return out;
}

json string_member(const json& arguments, std::string_view key) {
  auto v = optional_string_arg(arguments, key);
  return v ? json(*v) : json(nullptr);
}

// Unlike string_member, this keeps a value of any type, empty strings included.
json copied_member(const json& arguments, std::string_view key) {
  const json* v = find_member(arguments, key);
  return v ? *v : json(nullptr);
}

std::vector<std::string> selection_template_block_ids(const json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  // Elements without a string id are skipped, so the result can be shorter than the list and
  // positions need not line up.
  for (const json& e : list) {
    const json* id = find_member(e, "templateBlockId");
    if (id && id->is_string()) out.push_back(id->get<std::string>());
  }
  return out;
}

const PreviewRow* find_preview_row(std::span<const PreviewRow> rows, std::string_view name) {
  // A linear scan in table order, so the first of two rows with the same name is used.
  for (const PreviewRow& r : rows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

Result<json> build_create_row(db::Database&, const json& arguments, const PreviewRow& row) {
  // An empty key means the entity has no name argument.
  json name = row.key.empty() ? json(nullptr) : string_member(arguments, row.key);
  return json::array({create_change_record(row.entity, std::move(name), pick_json_fields(arguments, row.keys))});
}

Result<json> build_id_update_row(db::Database&, const json& arguments, const PreviewRow& row) {
  // row.key must be filled in for the id builders; unlike in build_create_row, an empty one has no
  // special meaning.
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(arguments, row.key));
  return id_update_preview(row.entity, id, arguments, row.keys);
}

Result<json> build_id_delete_row(db::Database&, const json& arguments, const PreviewRow& row) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(arguments, row.key));
  return id_delete_preview(row.entity, id);
}

}  // namespace tavrin::agent

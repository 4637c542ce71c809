// The change records every preview builder shares, the small argument
// pickers behind them and the row type of the builder tables.
//
// A builder takes the connection and the parsed arguments (any JSON value;
// lookups in a value that is not an object find nothing), only reads, and
// returns the actions array or an error text that the frame passes on
// unchanged.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::agent {

// Arguments and stored JSON nest no deeper than a request body may.
inline constexpr size_t kPreviewJsonDepth = 128;

// The member `key` of an object; null when absent or for any other value.
const json* find_member(const json& value, std::string_view key);
// The actions array of one record.
json single_action(json record);

// {"type": "create", "entity", "name", "after"}; `name` is a string or null.
json create_change_record(std::string_view entity, json name, json after);
// {"type": "update", "entity", "id", "name", "before", "after"}.
json update_change_record(std::string_view entity, std::string_view id, json name, json before, json after);
// {"type": "delete_object", "entity", "id", "name", "before"}.
json delete_change_record(std::string_view entity, std::string_view id, json name, json before);

// Key lists are written as one comma-separated text ("title,parentId").
// For each listed key the source object holds (null included), sets the
// target's member to a copy; other members stay.
void copy_listed_keys(json& target, const json& source, std::string_view keys);
// copy_listed_keys into a new object; {} for a source that is not an object.
json pick_json_fields(const json& source, std::string_view keys);
// [update of {"id": id} to {"id": id} plus the listed keys of `source`].
json id_update_preview(std::string_view entity, std::string_view id, const json& source, std::string_view keys);
// [delete_object with before {"id": id}].
json id_delete_preview(std::string_view entity, std::string_view id);
// A copy whose "pageId" is set from "id" when the value is an object with one.
json alias_id_as_page_id(const json& value);

// The argument when it is a non-empty string, else null.
json string_member(const json& arguments, std::string_view key);
// A copy of the argument when present (null included), else null.
json copied_member(const json& arguments, std::string_view key);
// The "templateBlockId" strings of the object elements of `list` (an array,
// or anything else for none), in order, duplicates kept.
std::vector<std::string> selection_template_block_ids(const json& list);

// One row of a builder table: a tool name or action id, its builder and the
// row's own data, which the table-driven builders read (entity kind, the
// argument naming the record or holding its id, the listed keys).
struct PreviewRow;
using PreviewBuild = Result<json> (*)(db::Database& db, const json& arguments, const PreviewRow& row);
struct PreviewRow {
  std::string_view name;
  PreviewBuild build = nullptr;
  std::string_view entity = {};
  std::string_view key = {};
  std::string_view keys = {};
};

// The row named exactly `name`, or null.
const PreviewRow* find_preview_row(std::span<const PreviewRow> rows, std::string_view name);

// Table-driven builders. create: name from the string member `key` (null
// when `key` is empty), after the picked `keys`. id_update / id_delete: the
// required identifier `key`, then id_update_preview / id_delete_preview.
Result<json> build_create_row(db::Database& db, const json& arguments, const PreviewRow& row);
Result<json> build_id_update_row(db::Database& db, const json& arguments, const PreviewRow& row);
Result<json> build_id_delete_row(db::Database& db, const json& arguments, const PreviewRow& row);

// A builder that needs no row data, as a table entry.
template <Result<json> (*F)(db::Database&, const json&)>
Result<json> plain_build(db::Database& db, const json& arguments, const PreviewRow&) {
  return F(db, arguments);
}

}  // namespace tavrin::agent

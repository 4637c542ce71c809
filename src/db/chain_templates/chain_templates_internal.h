// Helpers shared by the chain template files; not for other areas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/status.h"
#include "db/chain_templates/chain_templates_json.h"
#include "db/database.h"
#include "db/statement_records.h"

namespace tavrin::chain_templates::internal {

using db::bind_all;
using db::read_all;
using db::read_one;
using db::run;

// The member `key` of an object when it is a JSON string.
const std::string* string_member(const json& obj, std::string_view key);
// The array member `key` of an object, or null.
const json* array_member(const json& obj, std::string_view key);

// The template columns of a chain edge made from a document edge: its id
// ("" when not text), its condition as compact text ("{}" when absent), its
// priority when an integer within the signed 64-bit range (else 0) and its
// default flag when a boolean (else false).
struct EdgeTemplateColumns {
  std::string template_edge_id;
  std::string condition_json = "{}";
  int64_t priority = 0;
  bool is_default = false;
};
EdgeTemplateColumns edge_template_columns(const json& edge);

}  // namespace tavrin::chain_templates::internal

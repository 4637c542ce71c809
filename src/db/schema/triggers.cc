// The two builders of the expressions inside the sync capture triggers: the
// row identity and the whole-row payload.
#include "db/schema/schema_internal.h"

namespace tavrin::db::schema {

std::string sync_entity_id_expression(std::string_view alias, const std::vector<std::string>& key_columns) {
  std::vector<std::string> items;
  items.reserve(key_columns.size());
  for (const std::string& c : key_columns) items.push_back(std::string(alias) + "." + quote_ident(c));
  if (items.size() == 1) return items.front();
  std::string out = "json_array(";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += items[i];
  }
  out += ")";
  return out;
}

std::string sync_payload_expression(std::string_view alias, const std::vector<std::string>& columns) {
  std::string out = "json_object(";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ",";
    out += quote_literal(columns[i]) + ", " + std::string(alias) + "." + quote_ident(columns[i]);
  }
  out += ")";
  return out;
}

}  // namespace tavrin::db::schema

// The builders of the expressions inside the sync capture triggers: the
// entity id, the row identity and the whole-row payload.
#include <algorithm>

#include "db/schema/schema_internal.h"
#include "db/sync/secrets.h"
#include "db/sync/tables.h"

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

// json_object writes a REAL with 15 significant digits, so 0.1+0.2 would
// travel as 0.3; 17 digits bring back the same double. A REAL beyond the
// finite range (an infinity) is captured as null, never as a token JSON
// does not have.
std::string captured_column_value(std::string_view alias, std::string_view column) {
  const std::string c = std::string(alias) + "." + quote_ident(column);
  return "CASE WHEN typeof(" + c + ")='real' THEN CASE WHEN abs(" + c +
         ")<=1.7976931348623157e308 THEN json(printf('%!.17g'," + c + ")) END ELSE " + c + " END";
}

std::string sync_payload_expression(std::string_view alias, std::string_view table,
                                    const std::vector<std::string>& columns,
                                    const std::vector<std::string>& text_columns) {
  // The settings rows that hold API keys enter the log with the keys
  // emptied: a key deleted here must not stay readable in the log.
  const bool secrets = sync::table_holds_secrets(table) &&
                       std::find(columns.begin(), columns.end(), "key") != columns.end();
  std::string out = "json_object(";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ",";
    out += quote_literal(columns[i]) + ", ";
    if (secrets && columns[i] == "value") {
      const std::string a(alias);
      out += sync::blanked_settings_value_sql(a + "." + quote_ident("key"), a + "." + quote_ident("value"));
    } else if (std::find(text_columns.begin(), text_columns.end(), columns[i]) != text_columns.end()) {
      out += std::string(alias) + "." + quote_ident(columns[i]);
    } else {
      out += captured_column_value(alias, columns[i]);
    }
  }
  out += ")";
  return out;
}

std::string sync_identity_expression(std::string_view alias, std::string_view table,
                                     const std::vector<std::string>& key_columns,
                                     const std::vector<std::string>& columns,
                                     const std::vector<std::string>& text_columns) {
  const std::vector<std::string>& natural = sync::natural_key_columns(table);
  const std::string id = sync_entity_id_expression(alias, key_columns);
  if (natural.empty()) return id;
  auto listed = [](const std::vector<std::string>& in, const std::string& c) {
    return std::find(in.begin(), in.end(), c) != in.end();
  };
  if (std::all_of(natural.begin(), natural.end(), [&](const std::string& c) { return listed(text_columns, c); })) {
    std::string out = "json_array(";
    for (size_t i = 0; i < natural.size(); ++i) out += (i > 0 ? "," : "") + std::string(alias) + "." + quote_ident(natural[i]);
    return out + ")";
  }
  // Some natural-key column is missing or may hold a number: the identity
  // is read from the payload those columns would make, as from a change.
  std::vector<std::string> present;
  for (const std::string& c : natural) {
    if (listed(columns, c)) present.push_back(c);
  }
  return sync::change_identity_sql(quote_literal(table), id,
                                   sync_payload_expression(alias, table, present, text_columns));
}

}  // namespace tavrin::db::schema

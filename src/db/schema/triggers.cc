// The two builders of the expressions inside the sync capture triggers: the
// row identity and the whole-row payload.
#include <algorithm>

#include "db/schema/schema_internal.h"
#include "db/sync/secrets.h"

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
                                    const std::vector<std::string>& columns) {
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
    } else {
      out += captured_column_value(alias, columns[i]);
    }
  }
  out += ")";
  return out;
}

}  // namespace tavrin::db::schema

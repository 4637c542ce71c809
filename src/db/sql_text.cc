// Quoting of schema names for generated statements.
#include "db/sql_text.h"

namespace tavrin::db {

std::string quote_sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace tavrin::db

// The invalid-parameter refusal and the display text of database failures.
#include "db/errors.h"

namespace tavrin::db {

Status invalid_parameter(std::string_view message) {
  std::string text(kInvalidParameterPrefix);
  text += message;
  return Status::invalid_argument(std::move(text));
}

std::string sql_error_to_string(const Status& status) {
  // A Status already holds its display text: SQLite's message, the no-row
  // text, or the prefixed refusal.
  return status.message();
}

}  // namespace tavrin::db

// The two error forms every database-layer area shares.
//
// Refusals that an operation raises itself inside the database layer (a
// configuration rule, a hierarchy check) travel as the invalid-parameter
// kind: their text carries the fixed prefix "Invalid parameter name: "
// before the message, and clients match on it. Failures reported by SQLite
// keep SQLite's own text ("FOREIGN KEY constraint failed"); a single-row
// read that found nothing is "Query returned no rows" (db::no_rows()).
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::db {

inline constexpr std::string_view kInvalidParameterPrefix = "Invalid parameter name: ";

// A refusal of the invalid-parameter kind: "Invalid parameter name: " +
// message.
Status invalid_parameter(std::string_view message);

// The display text of a database-layer failure, exactly what the dispatcher
// sends for a failed command; for operations that pass a database failure on
// as plain text. Never fails; an ok status gives the empty text.
std::string sql_error_to_string(const Status& status);

}  // namespace tavrin::db

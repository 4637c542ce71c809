// Proposed edits: a set of block edits (insert, move, replace, delete) the
// agent proposes as one call, which the user reviews before any applies.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::agent {

// Checks a propose_edits call's arguments against the database (replace and
// delete name an existing block; every target exists) and returns them
// normalised as JSON text: {"actions": [{"type": ...}, ...], ...}. Reads only.
Result<std::string> parse_propose_edits_args(db::Database& db, std::string_view arguments_json);

}  // namespace tavrin::agent

// Mutation previews: what a mutating tool call would change, as change
// records, with a fingerprint over those records and a guard on the call's
// targets. The user approves a fingerprint; the call runs only while a fresh
// preview still gives the same one. Previews only read.
//
// Thread safety: no state; the caller holds the connection's lock.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::agent {

// {"actions": [...], "fingerprint": "<64 hex>", "toolName": <tool_name>}, or
// the error text of the argument parse, the tool's builder ("No mutation diff
// adapter for tool: <name>" for a tool without one) or the guard.
Result<json> preview_tool_mutation(db::Database& db, std::string_view tool_name, std::string_view arguments_json);

// The fingerprint alone.
Result<std::string> compute_mutation_fingerprint(db::Database& db, std::string_view tool_name,
                                                 std::string_view arguments_json);

}  // namespace tavrin::agent

// The argument readers every workspace tool body uses, so a missing, empty
// or mistyped argument is reported in the same words everywhere.
//
// Keys are looked up exactly when the arguments are a JSON object; for any
// other value every key is absent. A null value counts as a wrong type.
// Readers never touch the database, so a body checks all its arguments
// before its first write.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/status.h"

namespace tavrin::agent {

// A non-empty JSON string (not trimmed: one blank is a value); anything
// else, the empty string included, is absent. Borrowed from `arguments`.
std::optional<std::string_view> optional_string_arg(const json& arguments, std::string_view key);

// As optional_string_arg, else "Missing required parameter: <key>".
Result<std::string_view> required_string_arg(const json& arguments, std::string_view key);

// Any JSON number as a double, else "Missing required number: <key>"
// (a numeric string included).
Result<double> required_number_arg(const json& arguments, std::string_view key);

// A fresh random version-4 UUID, 36 lower-case hyphenated characters.
std::string new_uuid_string();

// The argument schema shared by create_saved_view (require_id false) and
// update_saved_view (true: "id" leads the required list).
json saved_view_tool_schema(bool require_id);

}  // namespace tavrin::agent

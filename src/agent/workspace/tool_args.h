// The argument readers every workspace tool body uses, so a missing, empty
// or mistyped argument is reported in the same words everywhere.
//
// Keys are looked up exactly when the arguments are a JSON object; for any
// other value every key is absent. A null value counts as a wrong type.
// Readers never touch the database, so a body checks all its arguments
// before its first write.
//
// Also the small builders the tool families share for their catalogue
// entries (schemas written as JSON text).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/tool_definition.h"
#include "agent/workspace/workspace_tools.h"
#include "commands/operation.h"
#include "common/json.h"
#include "common/status.h"

namespace tavrin::agent {

// The actor the workspace tools record on what they write.
inline constexpr std::string_view kAgentActor = "ai";

// A non-empty JSON string (not trimmed: one blank is a value); anything
// else, the empty string included, is absent. Borrowed from `arguments`.
std::optional<std::string_view> optional_string_arg(const json& arguments, std::string_view key);

// optional_string_arg as an owned text, for the operations' optional
// members.
std::optional<std::string> optional_text_arg(const json& arguments, std::string_view key);

// As optional_string_arg, else "Missing required parameter: <key>".
Result<std::string_view> required_string_arg(const json& arguments, std::string_view key);

// Any JSON number as a double, else "Missing required number: <key>"
// (a numeric string included).
Result<double> required_number_arg(const json& arguments, std::string_view key);

// True only for JSON true; absent, a string "true" or a number is false.
bool flag_arg(const json& arguments, std::string_view key);

// A non-negative JSON integer cut to its low 32 bits; a negative number, a
// fraction or any other value is absent.
std::optional<uint32_t> count_arg(const json& arguments, std::string_view key);

// A copy of the value when the key is present (null included), else
// `fallback`.
json json_arg_or(const json& arguments, std::string_view key, json fallback);

// A JSON array of strings, in order (the empty string is an element);
// "<key> must be an array" for anything else, absence included, and
// "<key> must contain strings" for an element of another type.
Result<std::vector<std::string>> string_list_arg(const json& arguments, std::string_view key);

// The string elements of a JSON array, in order, others dropped; absent
// when the value is not an array.
std::optional<std::vector<std::string>> string_elements_arg(const json& arguments, std::string_view key);

// A definition whose schema is given as JSON text, so a catalogue entry
// reads like what the model receives. Requires: `schema` is valid JSON.
ToolDefinition tool_definition_from_text(std::string_view name, std::string_view description, std::string_view schema,
                                         bool mutates);

// The schema text with every quoted `marker` ("MARKER" in the text)
// replaced by `piece`, for a member shape that several schemas share.
std::string splice_schema(std::string_view text, std::string_view marker, std::string_view piece);

// A catalogue entry from tool_definition_from_text and its body, with what
// the reference adds to its schema (ToolDoc).
WorkspaceTool workspace_tool(std::string_view name, std::string_view description, std::string_view schema, bool mutates,
                             WorkspaceToolBody run, std::span<const jsonr::ArgNote> notes = {});

// The tool door of a declared operation (commands/operation.h), named by
// its command name in `entries`: its definition from the declaration (the
// tool's name and description, the record's schema, whether it mutates)
// and, unless the tool keeps a body of its own (`own_body`), the record read
// with the tool wording, signed kAgentActor, the body's result as the answer.
// Requires: `entries` declares `name` with a tool description.
WorkspaceTool operation_tool(std::span<const ops::OperationEntry> entries, std::string_view name,
                             WorkspaceToolBody own_body = nullptr);

// A fresh random version-4 UUID, 36 lower-case hyphenated characters.
std::string new_uuid_string();

// The argument schema shared by create_saved_view (require_id false) and
// update_saved_view (true: "id" leads the required list).
json saved_view_tool_schema(bool require_id);

}  // namespace tavrin::agent

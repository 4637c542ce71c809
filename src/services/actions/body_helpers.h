// Small operations the action bodies share beyond the input readers of
// arms.h: the focus-seconds reader, where a moved block goes, whether a
// place lies in a block's own subtree, dotted paths into JSON values and
// the placeholders of prompt templates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/function_ref.h"
#include "common/json.h"
#include "common/status.h"

namespace tavrin::blocks {
struct Block;
}
namespace tavrin::db {
class Database;
}

namespace tavrin::actions {

// A non-negative JSON integer up to 4294967295; anything else (absent,
// negative, a fraction, an exponent, larger, another type) fails with
// "Missing action input: <key>".
Result<uint32_t> get_required_action_u32(const json& input, std::string_view key);

// Where a block moves.
struct MoveTarget {
  std::optional<std::string> parent_id;  // none: the root of the page
  std::string page_id;
};

// With a new parent id: that block (and its page), else the root of the
// page of that id, else "Target parent/page <id> not found"; a lookup that
// fails otherwise than by a missing row gives its own error. Else with a
// new page id: the root of that page, or the page lookup's error. Else the
// root of the block's own page.
Result<MoveTarget> resolve_move_target(db::Database& db, const blocks::Block& block,
                                       const std::optional<std::string>& new_parent_id,
                                       const std::optional<std::string>& new_page_id);

// Whether `block_id` is `root_id` or one of its descendants; the database
// error's text on failure.
Result<bool> subtree_contains_block(db::Database& db, std::string_view root_id, std::string_view block_id);

// The value at a dotted path inside `root`, or null when nothing is there.
// A leading "$." is dropped; empty pieces are skipped; an object steps by
// exact member name, an array by a decimal position (digits, one leading
// "+" allowed, from 0). A path without pieces gives the root. The pointer
// is into `root`.
const json* lookup_json_path(const json& root, std::string_view path);

// Replaces every placeholder of `text` ("{{", optional white space, a path
// of ASCII letters, digits, "_" and ".", optional white space, "}}") with
// what `value_of(path)` gives; a placeholder it gives none for stays as
// written.
std::string render_placeholders(std::string_view text,
                                jsonr::FunctionRef<std::optional<std::string>(std::string_view path)> value_of);

}  // namespace tavrin::actions

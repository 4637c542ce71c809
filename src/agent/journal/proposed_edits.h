// Proposed edits: a set of block edits (insert, move, replace, delete) the
// agent proposes as one call, which the user reviews before any applies.
//
// The model's arguments pass two steps: parse_propose_edits_args rewrites
// the shapes a model sends into one canonical JSON text (and fills in the
// current text of blocks to be replaced or deleted); read_propose_edits_args
// reads that text into the typed record below.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::agent {

// The four actions, tagged by "type" ("replace", "insert", "delete",
// "move"); members in record order. `meta` holds null when absent.
struct ReplaceAction {
  std::string block_id;
  std::string original_content;
  std::string new_content;
  json meta;
};
struct InsertAction {
  std::string parent_id;
  std::optional<std::string> prev_block_id;
  std::string content;
  json meta;
};
struct DeleteAction {
  std::string block_id;
  std::string original_content;
};
struct MoveAction {
  std::string block_id;
  std::optional<std::string> new_parent_id;
  std::optional<std::string> new_prev_block_id;
};
using ProposalAction = std::variant<ReplaceAction, InsertAction, DeleteAction, MoveAction>;

struct ProposeEditsArgs {
  std::vector<ProposalAction> actions;
};

// Checks a propose_edits call's arguments against the database (replace and
// delete name an existing block) and returns them normalised as compact JSON
// text with sorted keys: {"actions": [{"type": ...}, ...], ...}. Reads only.
Result<std::string> parse_propose_edits_args(db::Database& db, std::string_view arguments_json);

// Reads the canonical text into the record. An action is an object whose
// "type" may stand anywhere (other members ignored, a required one missing
// refused) or an array [tag, members in record order...]; the record itself
// may be [actions]. Errors are the reader's descriptions with their position
// ("missing field `content` at line 1 column 40", "unknown variant `Replace`,
// expected one of `replace`, `insert`, `delete`, `move` at ..."), without the
// prefix the callers add.
Result<ProposeEditsArgs> read_propose_edits_args(std::string_view canonical);

}  // namespace tavrin::agent

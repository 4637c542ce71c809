// Revert of captured changes, and the undo of one journalled agent mutation.
//
// A revert applies the inverse of each captured change, last first, after
// checking that the row is still exactly as the mutation left it. It writes
// only tables of the capture set, whatever a stored change names, builds its
// statements from the table's own columns, and checks every row the inverse
// statements touch beside the reverted one (rows a foreign-key cascade would
// remove or change): any such row is a conflict, since the user made it after
// the mutation.
//
// Thread safety: none; the caller holds the connection's lock and an open
// transaction, which it rolls back when a revert fails.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "agent/journal/change_capture.h"
#include "common/json.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::agent {

// The current row with `key` as {column: value}, none when there is no
// such row. "Expected a JSON object row snapshot" when `key` is no object.
Result<std::optional<json>> load_row_by_key(db::Database& db, std::string_view table, const json& key);

// Applies the inverse of `changes`, last first. The first conflict or
// failure ends it; the caller's rollback discards what was reverted.
// Conflicts: "Undo conflict on <table> <key>: the row changed after the AI
// mutation" / "...: the deleted key is in use".
Status revert_captured_changes(db::Database& db, const std::vector<CapturedChange>& changes);

// The body of undo_agent_mutation: reverts the journal row `mutationId` and
// marks it undone; undoing an undo also clears the undone mark of the
// mutation that undo had reverted. Result {"originalTool", "undoneAt",
// "undoneMutationId"}.
Result<json> undo_agent_mutation(db::Database& db, const json& arguments);

// The body of list_agent_mutations: the newest journal rows first, `limit`
// 1..100 (20 by default).
Result<json> list_agent_mutations(db::Database& db, const json& arguments);

}  // namespace tavrin::agent

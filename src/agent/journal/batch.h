// Batched mutations: several mutating workspace tool calls run as one call,
// in order, stopping at the first failure. The journaled execution runs the
// whole batch in one transaction, so it lands whole or not at all; the
// batch itself opens no transaction and writes no journal row.
#pragma once

#include <string>
#include <vector>

#include "agent/workspace/workspace_tools.h"
#include "common/json.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::agent {

// The body of batch_mutate: {"operations": [{"result", "tool"}, ...]}, or
// an error whose text is a repair record (batch_mutate_error_with_repair).
// Nested batches, undo and tools that only read are refused.
Result<json> run_batch_mutate(db::Database& db, const json& arguments, const ToolLimits& limits);

// The compact JSON text of the repair record: the message, that a retry is
// welcome, how to repair the call and a valid example.
std::string batch_mutate_error_with_repair(std::string message);

// The last family of the workspace catalogue: batch_mutate and the journal
// tools (list_agent_mutations, undo_agent_mutation).
std::vector<WorkspaceTool> batch_journal_tools();

}  // namespace tavrin::agent

// The action executor: the one road by which every stable action runs,
// whoever asks (the execute_action command, the agent's tools, automation
// rule runs, batch children, chain node hooks).
//
// One invocation, in order:
//   validate ──refused──> the validation message; nothing written
//      │
//   log row "running" (its own id, request id = requestId or that id)
//      │
//   dry run? ──yes──> row "ok", data {"dryRun": true}; nothing dispatched
//      │
//   dispatch to the action's arm, inside a savepoint
//      ├─ error E ──> arm's writes rolled back; row "error" (E); caller gets E
//      └─ result R ─> row "ok" with R
//   depth <= 4 ──> automation follow-up at depth + 1, in a savepoint of
//                  its own (changes only the returned R: a warning on
//                  failure, its writes rolled back, or data wrapped as
//                  {"automation": summary, "result": data} when a rule was
//                  evaluated); nothing is refused for depth
//
// The log row, the arm, the finishing update and the follow-up share one
// transaction (a savepoint when the caller already holds one), so a failed
// invocation keeps nothing but its "error" row, and an invocation costs one
// commit. The follow-up runs inside it rather than after the commit: an
// event recorded with the action and dispatched later would need a replay
// at start-up and a mark against running twice, while one commit makes the
// action and its automation land together or not at all, whenever the
// process dies.
//
// A batch whose child failed returns its result with `ok` false (every
// child's outcome inside) and its row ends "error"; callers that need
// success check `ok`. Only a batch can return `ok` false.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "services/actions/arms.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::actions {

// Runs one invocation as above on the caller's connection (the caller holds
// its lock). Nested runs (batch children, automation runs) re-enter it on
// the same connection.
Result<ActionResult> execute_action(db::Database& db, ActionInvocation invocation);

// The error a result with `ok` false stands for: its first warning, else
// "Action <id> reported failure".
std::string action_failure_text(const ActionResult& result);

// Runs the arm of the context's action: "Unknown action: <id>" for an id
// without one. Opens no transaction of its own.
Result<ActionResult> dispatch_action(DispatchContext& ctx);

// Finishes a log row: status, the result as JSON text ("{}" if it cannot be
// written), the error message or NULL, and the finish time. An id that
// matches no row is not an error.
Status finish_action_invocation(db::Database& db, const std::string& invocation_id, std::string_view status,
                                const ActionResult& result, const std::optional<std::string>& error_message);

// The body of actions.batch: runs each child through execute_action one
// level deeper, with the batch's actor and source where the child names
// none and the request id "<base>:<index>".
Result<ActionResult> run_action_batch(db::Database& db, const ActionInvocation& batch,
                                      const std::string& invocation_id);

// Every arm table the dispatcher looks ids up in.
std::vector<std::span<const ArmEntry>> all_arm_tables();
// The declared operation whose action door is `action_id` (of the real
// tables, whatever a test installs), or null for an action run by an arm
// of its own or no action.
const ops::OperationEntry* declared_action(std::string_view action_id);

// For tests: while alive, the dispatcher looks ids up in `tables` instead.
// Not thread safe; one at a time.
class ScopedArmTablesForTesting {
 public:
  explicit ScopedArmTablesForTesting(std::vector<std::span<const ArmEntry>> tables);
  ~ScopedArmTablesForTesting();
  ScopedArmTablesForTesting(const ScopedArmTablesForTesting&) = delete;
  ScopedArmTablesForTesting& operator=(const ScopedArmTablesForTesting&) = delete;
};

}  // namespace tavrin::actions

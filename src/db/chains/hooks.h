// Node hook actions: a chain made from a template keeps, per template
// node, actions to run when the node is entered ("enter") or completed
// ("complete"). They never run by themselves: each is queued as a run
// awaiting confirmation, once per node, hook and position, ever.
//
// Run lifecycle:
//   (queued) pending_confirmation --execute--> running --> completed | failed
//            pending_confirmation | failed --cancel--> cancelled
//            failed --execute--> running (again)
// completed and cancelled are final.
//
// The hook-run operations answer plain texts, without the "Invalid
// parameter name: " prefix of the other chain operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/arg_doc.h"
#include "common/json.h"
#include "common/status.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::chains {

enum class ChainHook { kEnter, kComplete };
// "enter" or "complete", as stored.
std::string_view hook_name(ChainHook hook);

struct ChainNodeActionRun {
  std::string id;
  std::optional<std::string> chain_id;  // only in the single-run form; left out of the JSON when none
  std::string node_id;
  std::string hook;
  int64_t action_index = 0;  // position in the hook's list, from 0
  json action;               // stored action JSON; {} when it does not parse
  std::string status;
  json result;  // stored result JSON; {} when it does not parse
  std::optional<std::string> error_message;
  std::string created_at;
  std::optional<std::string> finished_at;
};

inline constexpr db::SqlText kActionRunColumns =
    "id, chain_id, node_id, hook, action_index, action_json, status, result_json, error_message, created_at, "
    "finished_at";

inline constexpr std::string_view kRunNotPending = "Action run is not pending";

// Queues one run per action of the node's template hook list, rendered with
// the chain's parameter values, as "pending_confirmation". A node without a
// template node, a chain without a template version, a template node that
// is not found by its id or has no such list queue nothing; a run that
// exists for the same node, hook and index (in any status) stays as it is.
// All runs or none (a savepoint inside a caller's transaction); an unknown
// node is "Query returned no rows".
Status queue_chain_hook_actions(db::Database& db, std::string_view node_id, ChainHook hook);

// What one action of a node's hook list holds, for the reference.
jsonr::ArgDoc hook_action_doc();

// The chain's runs, newest first, then by index; without chainId.
Result<std::vector<ChainNodeActionRun>> list_chain_node_action_runs(db::Database& db, std::string_view chain_id);
// One run, with chainId. An unknown id: "Query returned no rows".
Result<ChainNodeActionRun> get_chain_node_action_run(db::Database& db, std::string_view run_id);
// Declines a run that is pending confirmation or failed, and returns it;
// any other run (or an unknown id) is kRunNotPending.
Result<ChainNodeActionRun> cancel_chain_node_action_run(db::Database& db, std::string_view run_id);

// What a confirmed run hands the action executor.
struct HookActionCall {
  std::string action_id;
  json input;  // {} when the hook action gives none
  std::string actor;
  std::string source;
  std::string request_id;
};
// Runs the call through the action executor: the result's JSON value, or the
// action's error text. A failed action has kept nothing but its own log
// entry of the failure.
using HookActionExecutor = Result<json> (*)(db::Database& db, const HookActionCall& call);
// The actions layer, above chains, installs its executor once at start-up.
void install_hook_action_executor(HookActionExecutor executor);

// Confirms a run: claims it (pending confirmation or failed, else
// kRunNotPending; "Action run has already been claimed" when the claim
// changes no row), executes its action as actor "user", source
// "chain_node_hook", request id "chain-hook:<run id>" inside a savepoint,
// and stores "completed" with the result, or "failed" with the action's
// error, which is then returned. A stored action that does not parse is
// "Invalid hook Action: <parser message>"; one without a text actionId (or
// action_id) "Hook Action is missing actionId". Claim and outcome commit
// together; any database failure rolls both back. Without an installed
// executor it fails before changing anything.
Result<ChainNodeActionRun> execute_chain_node_action_run(db::Database& db, std::string_view run_id);

}  // namespace tavrin::chains

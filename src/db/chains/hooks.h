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

// The chain's runs, newest first, then by index; without chainId.
Result<std::vector<ChainNodeActionRun>> list_chain_node_action_runs(db::Database& db, std::string_view chain_id);
// One run, with chainId. An unknown id: "Query returned no rows".
Result<ChainNodeActionRun> get_chain_node_action_run(db::Database& db, std::string_view run_id);
// Declines a run that is pending confirmation or failed, and returns it;
// any other run (or an unknown id) is kRunNotPending.
Result<ChainNodeActionRun> cancel_chain_node_action_run(db::Database& db, std::string_view run_id);

}  // namespace tavrin::chains

// Action commands: the catalogue (declared in actions_ops.h) and executing
// one invocation; and the executor that runs the action of a chain node's
// confirmed hook run (the command that confirms one is a chain operation).
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "db/chains/hooks.h"
#include "db/transaction.h"
#include "services/actions/actions.h"
#include "services/actions/actions_json.h"
#include "services/actions/actions_ops.h"
#include "services/actions/executor.h"

namespace tavrin::actions {
namespace {

using commands::CommandContext;

// The invocation is the member `invocation` when present (null included),
// else the whole argument object.
Result<json> handle_execute_action(CommandContext& ctx, const json& args) {
  const json* given = args::find(args, "invocation");
  TAVRIN_ASSIGN_OR_RETURN(ActionInvocation invocation, parse_action_invocation_value(given ? *given : args));
  TAVRIN_ASSIGN_OR_RETURN(ActionResult result, execute_action(ctx.db(), std::move(invocation)));
  return action_result_to_value(result);
}

// A hook run executes one invocation. Any failure, a batch whose child
// failed included, keeps nothing, log row included, since the run's command
// answers an error.
Result<json> run_hook_action(db::Database& db, const chains::HookActionCall& call) {
  ActionInvocation invocation{.action_id = call.action_id,
                              .input = call.input,
                              .actor = call.actor,
                              .source = call.source,
                              .request_id = call.request_id};
  TAVRIN_ASSIGN_OR_RETURN(db::Transaction txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "hook_action"));
  Result<ActionResult> result = execute_action(db, std::move(invocation));
  if (!result.ok()) return result.status();  // rolls back
  if (!result->ok) return Status::invalid_argument(action_failure_text(*result));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return action_result_to_value(*result);
}

constexpr jsonr::ArgNote kExecuteNotes[] = {
    {.key = "invocation",
     .text = "without it the arguments themselves are the invocation, with these members at the top",
     .doc = &jsonr::shape_doc<ActionInvocation>},
};

}  // namespace

void install_action_executor() { chains::install_hook_action_executor(run_hook_action); }

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  r.add({.name = "execute_action",
         .summary = "Validate, log and run one action invocation (or only validate it as a dry run): the object "
                    "`invocation`, or without it the arguments themselves (actionId, input, ...).",
         .args = {"?invocation:object"},
         .handler = handle_execute_action,
         .notes = kExecuteNotes});
}

}  // namespace tavrin::actions

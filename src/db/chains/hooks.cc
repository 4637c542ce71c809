// Queueing, listing, reading and declining the runs of node hook actions.
#include "db/chains/hooks.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "db/chains/chains_internal.h"
#include "db/chains/render.h"
#include "db/chains/template_versions.h"
#include "db/transaction.h"

namespace tavrin::chains {

using internal::run;

// Turns the hook lists of a chain template into stored run rows and moves each row through its
// states. Queueing finds the node's template entry, fills its placeholders and stores one row per
// action. From then on the row alone drives listing, declining and execution, and the template is
// not read again. Execution goes through a process-wide executor pointer, which must be installed
// first. Every status change away from waiting is guarded by the status in its UPDATE, and the
// changed-row count tells whether the caller won the run.
std::string_view hook_name(ChainHook hook) {
  switch (hook) {
    case ChainHook::kEnter: return "enter";
    case ChainHook::kComplete: return "complete";
  }
  return "enter";
}

constexpr std::string_view kNodeTemplate =
    "SELECT cn.chain_id, cn.template_node_id, c.template_version_id, c.parameter_values_json FROM chain_nodes cn "
    "JOIN chains c ON c.id = cn.chain_id WHERE cn.id = ?1";
// OR IGNORE makes queueing repeatable: entering a node a second time leaves its earlier rows
// alone, even those already completed or cancelled.
constexpr std::string_view kQueueRun =
    "INSERT OR IGNORE INTO chain_node_action_runs (id, chain_id, node_id, hook, action_index, action_json, status, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending_confirmation', ?7)";

// Looks up the node's template entry, renders the whole template config and copies the matching
// hook list into run rows. Each early Status() means there is nothing to queue and counts as
// success, so callers can call this for nodes of any origin.
Status queue_chain_hook_actions(db::Database& db, std::string_view node_id, ChainHook hook) {
  std::string chain_id, params_text;
  std::optional<std::string> template_node_id, version_id;
  {
    db::Stmt stmt = db.statement(kNodeTemplate);
    stmt.bind(1, node_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(chain_id, template_node_id, version_id, params_text));
  }
  if (!template_node_id || !version_id) return Status();
  TAVRIN_ASSIGN_OR_RETURN(ChainTemplateVersion version, load_chain_template_version(db, *version_id));
  json params = json::parse(params_text, nullptr, false);
  // With exceptions off, a failed parse gives a discarded value. An empty object takes its place,
  // so unreadable parameters do not stop the queueing.
  if (params.is_discarded()) params = json::object();
  // Placeholders are filled now, so later changes of the chain's parameter
  // values never change a queued run.
  const json rendered = render_template_params(version.config, params);
  const char* list_key = hook == ChainHook::kEnter ? "onEnterActions" : "onCompleteActions";
  if (!rendered.is_object()) return Status();
  auto nodes = rendered.find("nodes");
  if (nodes == rendered.end() || !nodes->is_array()) return Status();
  // Points into `rendered`, which must therefore stay alive and unchanged until the insert loop is
  // done.
  const json* actions = nullptr;
  for (const json& n : *nodes) {
    if (!n.is_object()) continue;
    auto id = n.find("id");
    if (id == n.end() || !id->is_string() || id->get_ref<const std::string&>() != *template_node_id) continue;
    auto list = n.find(list_key);
    if (list != n.end() && list->is_array()) actions = &*list;
    // The first node with the matching id decides, even when it has no list for this hook; later
    // entries with the same id are not looked at.
    break;
  }
  if (actions == nullptr) return Status();
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "queue_chain_hook_actions");
  if (!txn.ok()) return txn.status();
  // One timestamp serves the whole batch. The listing sorts by time and then by index, so three
  // actions queued together come back as 0, 1, 2.
  const std::string now = format_now_timestamp();
  for (size_t i = 0; i < actions->size(); ++i) {
    const std::string text = jsontext::compact((*actions)[i]);
    TAVRIN_RETURN_IF_ERROR(
        run(db, kQueueRun, new_uuid_v4(), chain_id, node_id, hook_name(hook), static_cast<int64_t>(i), text, now));
  }
  return txn->commit();
}

// The member names here, the alias included, must stay in step with the keys that
// execute_chain_node_action_run looks up in the stored action.
jsonr::ArgDoc hook_action_doc() {
  using jsonr::ArgDoc;
  return ArgDoc{.type = "array of objects",
                .note =
                    "queued for the user's confirmation when a chain made from the template enters or completes "
                    "the node (`execute_chain_node_action_run`), `{{key}}` placeholders filled from the chain's "
                    "parameters; other members are kept",
                .members = {ArgDoc{.key = "actionId",
                                   .alias = "action_id",
                                   .type = "string",
                                   .required = true,
                                   .note = "an action id, as `list_actions` lists them"},
                            ArgDoc{.key = "input", .type = "object", .note = "the action's input; absent: {}"}}};
}

constexpr std::string_view kListRuns =
    db::sql<"SELECT ", kActionRunColumns,
            " FROM chain_node_action_runs WHERE chain_id = ?1 ORDER BY created_at DESC, action_index ASC">;

Result<std::vector<ChainNodeActionRun>> list_chain_node_action_runs(db::Database& db, std::string_view chain_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto runs, internal::read_all<ChainNodeActionRun>(db, kListRuns, chain_id));
  for (ChainNodeActionRun& r : runs) r.chain_id.reset();  // the list form has no chainId
  return runs;
}

constexpr std::string_view kGetRun =
    db::sql<"SELECT ", kActionRunColumns, " FROM chain_node_action_runs WHERE id = ?1">;

Result<ChainNodeActionRun> get_chain_node_action_run(db::Database& db, std::string_view run_id) {
  return internal::read_one<ChainNodeActionRun>(db, kGetRun, run_id);
}

// The status test sits in the UPDATE itself, so checking and cancelling are one step and no other
// connection can claim the run in between.
constexpr std::string_view kCancelRun =
    "UPDATE chain_node_action_runs SET status = 'cancelled', finished_at = ?2 WHERE id = ?1 AND status IN "
    "('pending_confirmation', 'failed')";

Result<ChainNodeActionRun> cancel_chain_node_action_run(db::Database& db, std::string_view run_id) {
  TAVRIN_RETURN_IF_ERROR(run(db, kCancelRun, run_id, format_now_timestamp()));
  // Must directly follow the UPDATE, as the count belongs to the latest change. A completed run
  // and an unknown id both give 0 and the same conflict.
  if (db.changes() == 0) return Status::conflict(std::string(kRunNotPending));
  return get_chain_node_action_run(db, run_id);
}

namespace {

// Holds the one executor pointer of the process. The release store on installing pairs with the
// acquire load on executing, so a thread that sees the pointer also sees what was set up before
// it.
std::atomic<HookActionExecutor>& hook_executor() {
  static std::atomic<HookActionExecutor> executor{nullptr};
  return executor;
}

}  // namespace

void install_hook_action_executor(HookActionExecutor executor) {
  hook_executor().store(executor, std::memory_order_release);
}

constexpr std::string_view kPendingAction =
    "SELECT action_json FROM chain_node_action_runs WHERE id = ?1 AND status IN ('pending_confirmation', 'failed')";
// Clears the old error, so a run that failed with a message and succeeds on retry ends as
// "completed" with no message left; kCompleteRun relies on this.
constexpr std::string_view kClaimRun =
    "UPDATE chain_node_action_runs SET status = 'running', error_message = NULL WHERE id = ?1 AND status IN "
    "('pending_confirmation', 'failed')";
constexpr std::string_view kCompleteRun =
    "UPDATE chain_node_action_runs SET status = 'completed', result_json = ?2, finished_at = ?3 WHERE id = ?1";
constexpr std::string_view kFailRun =
    "UPDATE chain_node_action_runs SET status = 'failed', error_message = ?2, finished_at = ?3 WHERE id = ?1";

// Reads and validates the stored action first, then claims the run, calls the executor in a nested
// transaction and stores the outcome. Anything refused before the claim leaves the row as it was,
// so the run can still be cancelled.
Result<ChainNodeActionRun> execute_chain_node_action_run(db::Database& db, std::string_view run_id) {
  // Loaded once into a local, so the null test and the later call use the same pointer.
  HookActionExecutor executor = hook_executor().load(std::memory_order_acquire);
  if (executor == nullptr) return Status::unavailable("No action executor is available");
  std::string action_text;
  {
    db::Stmt stmt = db.statement(kPendingAction);
    stmt.bind(1, run_id);
    auto row = stmt.step();
    if (!row.ok() || !*row || !stmt.read(0, action_text).ok()) return Status::conflict(std::string(kRunNotPending));
  }
  auto action = jsonr::parse_json_text(action_text, 128);
  if (!action.ok()) return Status::invalid_argument("Invalid hook Action: " + action.status().message());
  HookActionCall call{.actor = "user", .source = "chain_node_hook", .request_id = "chain-hook:" + std::string(run_id)};
  // Points into the parsed `action`, which has to outlive it; the input is copied instead, because
  // it is moved into the call.
  const json* id = nullptr;
  json input = json::object();
  if (action->is_object()) {
    auto it = action->find("actionId");
    // "actionId" wins when both spellings are present; "action_id" is consulted only when the
    // first is absent, not when it has the wrong type.
    if (it == action->end()) it = action->find("action_id");
    if (it != action->end()) id = &*it;
    if (auto in = action->find("input"); in != action->end()) input = *in;
  }
  if (id == nullptr || !id->is_string()) return Status::invalid_argument("Hook Action is missing actionId");
  call.action_id = id->get<std::string>();
  call.input = std::move(input);

  // The claim and the outcome commit together, so "running" is never left
  // behind; a database failure undoes both.
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "execute_chain_hook_run");
  if (!txn.ok()) return txn.status();
  TAVRIN_RETURN_IF_ERROR(run(db, kClaimRun, run_id));
  // The status was read outside this transaction, so another connection may have taken or
  // cancelled the run since. Zero changed rows reveals that before the action is executed.
  if (db.changes() == 0) return Status::conflict("Action run has already been claimed");
  // Result needs a starting value; the executor's answer replaces it on every path that reads it.
  Result<json> outcome = Status::internal("unreachable");
  {
    // The inner transaction separates the action's writes from the claim: rolling it back drops
    // what the action did, while the outer one can still record the failure.
    auto hook = db::Transaction::begin(db, db::TxnMode::kImmediate, "execute_chain_hook");
    if (!hook.ok()) return hook.status();
    outcome = executor(db, call);
    // A failed action keeps nothing, its own log row included: the run's
    // "failed" state and message are the record of the failure.
    if (outcome.ok()) {
      TAVRIN_RETURN_IF_ERROR(hook->commit());
    } else {
      hook->rollback();
    }
  }
  const std::string now = format_now_timestamp();
  if (!outcome.ok()) {
    TAVRIN_RETURN_IF_ERROR(run(db, kFailRun, run_id, outcome.status().message(), now));
    // Committed before the error is returned, because leaving early without a commit would lose
    // the "failed" state along with the claim.
    TAVRIN_RETURN_IF_ERROR(txn->commit());
    return outcome.status();
  }
  TAVRIN_RETURN_IF_ERROR(run(db, kCompleteRun, run_id, jsontext::compact(*outcome), now));
  // Read back before the commit, so a failed read undoes the action's database writes too and the
  // run returns to its earlier status.
  TAVRIN_ASSIGN_OR_RETURN(ChainNodeActionRun stored, get_chain_node_action_run(db, run_id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return stored;
}

}  // namespace tavrin::chains

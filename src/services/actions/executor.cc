// The action executor: validation, the invocation log, dry runs, dispatch
// to the arms, and the automation follow-up.
#include "services/actions/executor.h"

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_text.h"
#include "common/time.h"
#include "db/automation/events.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/transaction.h"
#include "services/actions/action_event.h"
#include "services/actions/actions_json.h"
#include "services/actions/validation.h"

namespace tavrin::actions {
namespace {

// Automation follows an action only up to this depth; deeper actions still
// run, they just raise no event.
constexpr uint32_t kMaxFollowUpDepth = 4;
// The one action that may return a result with `ok` false and still have its writes committed;
// run_arm compares against it.
constexpr std::string_view kBatchId = "actions.batch";

using ArmMap = std::unordered_map<std::string_view, ArmEntry>;

// The map copies the entries, but its keys only view the id text, which must therefore outlive the
// map. `emplace` keeps an existing key, so if two tables name the same id, the entry from the
// earlier table wins.
ArmMap map_of(const std::vector<std::span<const ArmEntry>>& tables) {
  ArmMap map;
  for (std::span<const ArmEntry> table : tables) {
    for (const ArmEntry& e : table) map.emplace(e.action_id, e);
  }
  return map;
}

// Returns the pointer by reference so that ScopedArmTablesForTesting can set and clear it. Null
// means no override is installed.
const ArmMap*& test_arms() {
  static const ArmMap* arms = nullptr;
  return arms;
}

// The override is looked at on each call, so installing or removing one takes effect at once, even
// after the real map has been built. The real map is built on first use and never freed, so it
// stays valid while the process shuts down.
const ArmMap& arms() {
  if (const ArmMap* t = test_arms()) return *t;
  static const auto* map = new ArmMap(map_of(all_arm_tables()));
  return *map;
}

// Fills in only the two ids and leaves the rest at its defaults, which is why the failure path has
// to clear `ok` itself.
ActionResult bare_result(const ActionInvocation& inv, const std::string& invocation_id) {
  ActionResult r;
  r.action_id = inv.action_id;
  r.invocation_id = invocation_id;
  return r;
}

// Runs the arm inside a savepoint: an error, or a result that reports
// failure (a batch's excepted: its children's outcomes are its answer),
// rolls the arm's writes back.
Result<ActionResult> run_arm(db::Database& db, const ActionInvocation& inv, const std::string& invocation_id) {
  TAVRIN_ASSIGN_OR_RETURN(db::Transaction body, db::Transaction::begin(db, db::TxnMode::kImmediate, "action_body"));
  DispatchContext ctx{db, inv, invocation_id};
  Result<ActionResult> r = dispatch_action(ctx);
  if (!r.ok()) return r;  // `body` rolls back
  // This must come before the commit, since returning here is what makes `body` roll back. The
  // result itself is dropped: only its first warning, or the fallback text, goes on to the log row
  // and the caller. A batch passes through with `ok` false, so what its successful children wrote
  // is committed.
  if (!r->ok && inv.action_id != kBatchId) return Status::invalid_argument(action_failure_text(*r));
  TAVRIN_RETURN_IF_ERROR(body.commit());
  return r;
}

// Runs inside the invocation's transaction, under a savepoint of its own: a
// failed follow-up keeps nothing and only warns.
void follow_up(db::Database& db, const ActionInvocation& inv, ActionResult& r) {
  automation::AutomationEventInput event = build_action_automation_event(inv, r);
  // A starting value that the block below replaces on both branches. It is declared outside the
  // block so that it outlives `guard`, whose destruction rolls back anything uncommitted before
  // the warning is added.
  Result<automation::AutomationDispatchSummary> summary = Status::internal("unreachable");
  {
    auto guard = db::Transaction::begin(db, db::TxnMode::kImmediate, "action_follow_up");
    // If the savepoint could not be opened, its status stands in for the summary and no event is
    // emitted. An action at depth 4 emits at depth 5, which is past kMaxFollowUpDepth.
    summary = guard.ok() ? automation::emit_automation_event(db, event, inv.depth + 1) : guard.status();
    if (summary.ok()) {
      // `guard` can be dereferenced here because `summary` is only ok when the savepoint was
      // opened. A failed commit overwrites the summary, so it ends in the same warning as a failed
      // emit.
      if (Status st = guard->commit(); !st.ok()) summary = st;
    }
  }
  if (!summary.ok()) {
    r.warnings.push_back("Automation follow-up failed: " + summary.status().message());
    return;
  }
  // With no rule evaluated, `data` keeps the arm's own shape, so callers must expect both the bare
  // and the wrapped form.
  if (summary->rules_evaluated == 0) return;
  // The new object is complete before it is assigned, so the old `data` can be moved into it.
  r.data = json{{"automation", json(*summary)}, {"result", std::move(r.data)}};
}

// The parameters are bound in the order execute_action passes them. Each commit there comes after
// the finishing update, so 'running' is an interim state inside the transaction.
constexpr std::string_view kInsertInvocation =
    "INSERT INTO action_invocations(id,action_id,actor,source,request_id,input_json,result_json,status,created_at)\n"
    "         VALUES(?1,?2,?3,?4,?5,?6,'{}','running',?7)";

// The numbers follow the argument order of the `db::run` call in finish_action_invocation: the id
// is ?1 although it appears last in the statement.
constexpr std::string_view kFinishInvocation =
    "UPDATE action_invocations SET status=?2,result_json=?3,error_message=?4,finished_at=?5 WHERE id=?1";

}  // namespace

std::string action_failure_text(const ActionResult& r) {
  if (!r.warnings.empty()) return r.warnings.front();
  return "Action " + r.action_id + " reported failure";
}

// The result becomes text at the moment of the call. Changes made to it afterwards, such as those
// of follow_up, do not reach the row.
Status finish_action_invocation(db::Database& db, const std::string& invocation_id, std::string_view status,
                                const ActionResult& result, const std::optional<std::string>& error_message) {
  std::string text;
  write_action_result_json(result, text);
  return db::run(db, kFinishInvocation, invocation_id, status, text, error_message, now_rfc3339());
}

Result<ActionResult> dispatch_action(DispatchContext& ctx) {
  const std::string& id = ctx.invocation.action_id;
  auto it = arms().find(id);
  if (it == arms().end()) return Status::invalid_argument("Unknown action: " + id);
  TAVRIN_ASSIGN_OR_RETURN(ActionResult r, run_arm_entry(ctx, it->second));
  // Both ids are stamped over whatever the arm left in them, so the log row, the event and the
  // caller see the ids of this invocation without each arm having to set them.
  r.action_id = id;
  r.invocation_id = ctx.invocation_id;
  return r;
}

Result<ActionResult> execute_action(db::Database& db, ActionInvocation inv) {
  TAVRIN_RETURN_IF_ERROR(validate_action_input(inv));
  const std::string invocation_id = new_uuid_v4();
  const std::string request_id = inv.request_id.value_or(invocation_id);
  // An early return from here on destroys `txn` uncommitted and takes the log row with it. A path
  // that should leave a row has to reach `txn.commit()`.
  TAVRIN_ASSIGN_OR_RETURN(db::Transaction txn,
                          db::Transaction::begin(db, db::TxnMode::kImmediate, "action_invocation"));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertInvocation, invocation_id, inv.action_id, inv.actor, inv.source,
                                 request_id, jsontext::compact(inv.input), now_rfc3339()));

  if (inv.dry_run) {
    ActionResult r = bare_result(inv, invocation_id);
    r.data = json{{"dryRun", true}};
    r.message = "Action dry run validated.";
    TAVRIN_RETURN_IF_ERROR(finish_action_invocation(db, invocation_id, "ok", r, std::nullopt));
    TAVRIN_RETURN_IF_ERROR(txn.commit());
    return r;
  }

  // By the time an error comes back, run_arm has already rolled back its own savepoint, so the
  // outer transaction holds just the log row and can still record the failure.
  Result<ActionResult> outcome = run_arm(db, inv, invocation_id);
  if (!outcome.ok()) {
    const Status& failure = outcome.status();
    ActionResult r = bare_result(inv, invocation_id);
    r.ok = false;
    r.warnings.push_back(failure.message());
    r.message = failure.message();
    TAVRIN_RETURN_IF_ERROR(finish_action_invocation(db, invocation_id, "error", r, failure.message()));
    // Committed even though the action failed, because the "error" row should stay. The arm's
    // writes are already gone.
    TAVRIN_RETURN_IF_ERROR(txn.commit());
    return failure;
  }
  ActionResult r = std::move(*outcome);
  // Only a batch gets here with `ok` false, as run_arm turns that result into an error for other
  // actions. It returns before the follow-up, so a partly failed batch raises no event of its own.
  if (!r.ok) {
    // A batch with a failed child: its row records the failure, and the
    // caller gets every child's outcome.
    TAVRIN_RETURN_IF_ERROR(finish_action_invocation(db, invocation_id, "error", r, action_failure_text(r)));
    TAVRIN_RETURN_IF_ERROR(txn.commit());
    return r;
  }
  // Written before the follow-up runs, so the row holds the action's own result, without an
  // automation summary or warning.
  TAVRIN_RETURN_IF_ERROR(finish_action_invocation(db, invocation_id, "ok", r, std::nullopt));
  // The follow-up commits with the action: a process that dies before the
  // commit keeps neither, after it both, so no follow-up is lost or needs
  // replaying.
  if (inv.depth <= kMaxFollowUpDepth) follow_up(db, inv, r);
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return r;
}

// The order matters when an id occurs twice, since both map_of and declared_action keep the first
// entry they insert.
std::vector<std::span<const ArmEntry>> all_arm_tables() {
  return {page_block_field_arms(), chain_workbench_arms(), annotation_board_time_arms(), prompt_arms(),
          batch_arms()};
}

const ops::OperationEntry* declared_action(std::string_view action_id) {
  // Built once from all_arm_tables() rather than arms(), so the input schemas do not change while
  // a test override is alive. The list of spans is temporary; the map keeps the operation
  // pointers, not pointers into that list.
  static const auto* by_id = [] {
    auto* m = new std::unordered_map<std::string_view, const ops::OperationEntry*>();
    for (std::span<const ArmEntry> table : all_arm_tables()) {
      for (const ArmEntry& e : table) {
        if (e.op != nullptr) m->emplace(e.action_id, e.op);
      }
    }
    return m;
  }();
  auto it = by_id->find(action_id);
  return it == by_id->end() ? nullptr : it->second;
}

ScopedArmTablesForTesting::ScopedArmTablesForTesting(std::vector<std::span<const ArmEntry>> tables) {
  test_arms() = new ArmMap(map_of(tables));
}

ScopedArmTablesForTesting::~ScopedArmTablesForTesting() {
  // The pointer is cleared right after the delete, which makes arms() fall back to the real map
  // instead of reading a freed one.
  delete test_arms();
  test_arms() = nullptr;
}

}  // namespace tavrin::actions

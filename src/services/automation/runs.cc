// Rule runs: claiming and executing a run in a savepoint, recording its
// outcome, folding repeated failures, the queue, waiting runs and their
// cancellation, and per-device statistics.
#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/siphash.h"
#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/sync/devices.h"
#include "db/transaction.h"
#include "services/actions/actions_json.h"
#include "services/actions/executor.h"
#include "services/automation/engine.h"
#include "services/automation/engine_internal.h"

namespace tavrin::automation {
namespace {

using jsonr::Presence;
using OptText = std::optional<std::string>;

// An event can be shared by several runs, so the NOT EXISTS guard keeps it until the last run that
// refers to it is gone.
constexpr std::string_view kDeleteOrphanEvent =
    "DELETE FROM automation_events WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM automation_rule_runs WHERE "
    "event_id=?1)";
// The status test and the change to 'running' are one statement, so a run that is already running
// or has ended 'ok' is not claimed a second time. 'error' is in the list, which makes a failed run
// retryable; clearing the message and finish time removes traces of the earlier attempt.
constexpr std::string_view kClaimRun =
    "UPDATE automation_rule_runs\n  SET status='running', error_message=NULL, finished_at=NULL\n"
    "  WHERE id=?1 AND status IN ('pending_confirmation','queued','manual','error')";
constexpr std::string_view kRunStatus = "SELECT status FROM automation_rule_runs WHERE id=?1";
// The left join and the COALESCE calls let a run whose event row is gone still load, with empty
// entity type and id.
constexpr std::string_view kRunAndEvent =
    "SELECT r.event_id,r.rule_id,r.rendered_actions_json,COALESCE(e.entity_type,''),COALESCE(e.entity_id,'')\n"
    "  FROM automation_rule_runs r LEFT JOIN automation_events e ON e.id=r.event_id WHERE r.id=?1";
constexpr std::string_view kInvalidRun =
    "UPDATE automation_rule_runs SET status='error',error_message=?2,finished_at=?3,last_seen_at=?3 WHERE id=?1";
constexpr std::string_view kRecordOutcome =
    "UPDATE automation_rule_runs\n  SET status=?2,actions_executed=?3,changed_json=?4,error_message=?5,"
    "finished_at=?6\n  WHERE id=?1";
// Finds the oldest other failed run of the same rule with the same fingerprint. The run itself
// (?3) is excluded because a retried run may still carry the fingerprint of its last failure.
constexpr std::string_view kRepeatedFailure =
    "SELECT id FROM automation_rule_runs WHERE rule_id=?1 AND status='error' AND failure_fingerprint=?2 AND "
    "id<>?3 ORDER BY started_at LIMIT 1";
constexpr std::string_view kSetFingerprint =
    "UPDATE automation_rule_runs SET failure_fingerprint=?2,last_seen_at=?3 WHERE id=?1";
constexpr std::string_view kFoldFailure =
    "UPDATE automation_rule_runs SET occurrence_count=occurrence_count+1,last_seen_at=?2,error_message=?3 WHERE "
    "id=?1";
constexpr std::string_view kQueued =
    "SELECT id FROM automation_rule_runs WHERE status='queued' ORDER BY started_at LIMIT ?1";
// 'running' is left out, so a run in progress cannot be cancelled. The statuses are the same ones
// kClaimRun accepts.
constexpr std::string_view kCancellable =
    "SELECT event_id FROM automation_rule_runs WHERE id=?1 AND status IN "
    "('pending_confirmation','queued','manual','error')";
// Matches the run id itself and ids that continue it after a colon. For run "r1" the prefix
// compared is three characters long: "r1:0" gives "r1:" and matches, "r10" gives "r10" and does
// not. Unlike LIKE, substr treats % and _ in an id as plain characters.
constexpr std::string_view kDeleteRunInvocations =
    "DELETE FROM action_invocations WHERE request_id=?1 OR substr(request_id,1,length(?1)+1)=?1||':'";
constexpr std::string_view kDeleteRun = "DELETE FROM automation_rule_runs WHERE id=?1";
// A success clears last_error on this device's row but keeps last_failure_at, which matters to the
// subquery in kStats.
constexpr std::string_view kSuccessStats =
    "INSERT INTO automation_rule_stats(rule_id,device_id,success_count,last_triggered_at,last_success_at) "
    "VALUES(?1,?2,1,?3,?3)\n"
    "  ON CONFLICT(rule_id,device_id) DO UPDATE SET success_count=success_count+1,"
    "last_triggered_at=excluded.last_triggered_at,last_success_at=excluded.last_success_at,last_error=NULL";
constexpr std::string_view kFailureStats =
    "INSERT INTO automation_rule_stats(rule_id,device_id,failure_count,last_triggered_at,last_failure_at,"
    "last_error) VALUES(?1,?2,1,?3,?3,?4)\n"
    "  ON CONFLICT(rule_id,device_id) DO UPDATE SET failure_count=failure_count+1,"
    "last_triggered_at=excluded.last_triggered_at,last_failure_at=excluded.last_failure_at,"
    "last_error=excluded.last_error";
constexpr std::string_view kPendingRuns =
    "SELECT r.id,r.rule_id,COALESCE(ar.name,''),r.event_id,e.event_type,e.entity_type,e.entity_id,\n"
    "       r.status,r.run_mode,r.rendered_actions_json,r.error_message,r.started_at,r.finished_at\n"
    "  FROM automation_rule_runs r\n"
    "  LEFT JOIN automation_rules ar ON ar.id=r.rule_id\n"
    "  LEFT JOIN automation_events e ON e.id=r.event_id\n"
    "  WHERE r.status IN ('pending_confirmation','queued','manual','running','error')\n"
    "  ORDER BY r.started_at DESC\n"
    "  LIMIT 200";
// Adds up the per-device rows of a rule. The error text comes from the device with the latest
// failure, ties going to the highest device_id so the result is stable. If that device has since
// succeeded, its last_error is NULL and the rule shows no error, even when another device holds an
// older one.
constexpr std::string_view kStats =
    "SELECT stats.rule_id, SUM(stats.success_count), SUM(stats.failure_count), MAX(stats.last_triggered_at),\n"
    "       MAX(stats.last_success_at), MAX(stats.last_failure_at),\n"
    "       (SELECT latest.last_error FROM automation_rule_stats latest\n"
    "         WHERE latest.rule_id=stats.rule_id AND latest.last_failure_at IS NOT NULL\n"
    "         ORDER BY latest.last_failure_at DESC, latest.device_id DESC LIMIT 1)\n"
    "  FROM automation_rule_stats stats\n"
    "  GROUP BY stats.rule_id\n"
    "  ORDER BY MAX(stats.last_triggered_at) DESC";

// The run must go before its event: kDeleteOrphanEvent keeps an event while a run still points to
// it.
Status delete_automation_run(db::Database& db, const std::string& run_id, const std::string& event_id) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteRunInvocations, run_id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteRun, run_id));
  return delete_unused_automation_event(db, event_id);
}

// Counts are kept per rule and device, so this device increments its own row and kStats sums them
// on reading. The presence of an error decides between the failure and success counters.
Status record_stats(db::Database& db, const std::string& rule_id, const OptText& error) {
  TAVRIN_ASSIGN_OR_RETURN(db::sync::SyncDevice device, db::sync::register_sync_device(db));
  if (error) return db::run(db, kFailureStats, rule_id, device.device_id, now_rfc3339(), *error);
  return db::run(db, kSuccessStats, rule_id, device.device_id, now_rfc3339());
}

// The hashed form of rendered actions: without the request ids, which name the run.
std::string without_request_ids(const std::string& rendered) {
  auto parsed = parse_invocation_list_json(rendered);
  // Text that does not parse is hashed as it stands, so a fingerprint can still be formed.
  if (!parsed) return rendered;
  for (actions::ActionInvocation& a : *parsed) a.request_id.reset();
  return write_invocation_list_json(*parsed);
}

}  // namespace

// Does nothing, and still succeeds, while another run refers to the event.
Status delete_unused_automation_event(db::Database& db, const std::string& event_id) {
  return db::run(db, kDeleteOrphanEvent, event_id);
}

const jsonr::RecordShape<AutomationRuleRun>& record_shape(const AutomationRuleRun*) {
  using R = AutomationRuleRun;
  // Built once on first use and never freed, so the returned reference stays valid until the
  // process ends.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<R>("struct AutomationRuleRun");
    s->field<&R::id>("id", Presence::kRequired)
        .field<&R::rule_id>("ruleId", Presence::kRequired)
        .field<&R::rule_name>("ruleName", Presence::kRequired)
        .field<&R::event_id>("eventId", Presence::kRequired)
        .field<&R::event_type>("eventType", Presence::kRequired)
        .field<&R::entity_type>("entityType", Presence::kRequired)
        .field<&R::entity_id>("entityId", Presence::kRequired)
        .field<&R::status>("status", Presence::kRequired)
        .field<&R::run_mode>("runMode", Presence::kRequired)
        .field<&R::rendered_actions>("renderedActions", Presence::kRequired)
        .field<&R::error_message>("errorMessage", Presence::kOptional)
        .field<&R::started_at>("startedAt", Presence::kRequired)
        .field<&R::finished_at>("finishedAt", Presence::kOptional);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<AutomationRuleStats>& record_shape(const AutomationRuleStats*) {
  using S = AutomationRuleStats;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<S>("struct AutomationRuleStats");
    // The times and the error are optional because a rule that has only succeeded has no failure
    // time, and the reverse.
    s->field<&S::rule_id>("ruleId", Presence::kRequired)
        .field<&S::success_count>("successCount", Presence::kRequired)
        .field<&S::failure_count>("failureCount", Presence::kRequired)
        .field<&S::last_triggered_at>("lastTriggeredAt", Presence::kOptional)
        .field<&S::last_success_at>("lastSuccessAt", Presence::kOptional)
        .field<&S::last_failure_at>("lastFailureAt", Presence::kOptional)
        .field<&S::last_error>("lastError", Presence::kOptional);
    return s;
  }();
  return *shape;
}

// Fingerprints are stored and compared with those of later runs, so changing the key, the order of
// the texts or the separator would stop new failures from matching stored ones.
std::string automation_failure_fingerprint(const std::string& rule_id, const std::string& entity_type,
                                           const std::string& entity_id, const std::string& rendered_actions,
                                           const std::string& message) {
  SipHasher h = siphash13(0, 0);
  for (const std::string* text : {&rule_id, &entity_type, &entity_id, &rendered_actions, &message}) {
    h.update(*text);
    // The byte 0xff cannot occur in UTF-8 text, so it marks where each text ends: "ab","c" and
    // "a","bc" hash differently.
    h.update("\xff");
  }
  // Sixteen hex digits and the terminating NUL. Zero padding keeps the width fixed, so a hash of
  // 255 becomes 00000000000000ff.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h.finish()));
  return hex;
}

// An action that fails is a recorded outcome, not a failed call: the result is ok and the message
// is in summary.errors. An error status means the run could not be claimed or the database failed,
// so callers must check both.
Result<AutomationDispatchSummary> execute_automation_run(db::Database& db, const std::string& run_id, uint32_t depth) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kClaimRun, run_id));
  // The count belongs to the latest change, so it has to be read before another write. Zero means
  // the run is absent or in a status that cannot be claimed; the status is then looked up for the
  // message.
  if (db.changes() == 0) {
    db::Stmt stmt = db.statement(kRunStatus);
    stmt.bind(1, run_id);
    TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    std::string status = row ? stmt.text(0) : "missing";
    return Status::invalid_argument("Automation run " + run_id + " cannot be executed while " + status);
  }
  std::string event_id, rule_id, rendered_text, entity_type, entity_id;
  {
    db::Stmt stmt = db.statement(kRunAndEvent);
    stmt.bind(1, run_id);
    TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return Status::not_found("Query returned no rows");
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(event_id, rule_id, rendered_text, entity_type, entity_id));
  }
  AutomationDispatchSummary summary;
  summary.event_id = event_id;
  summary.rules_evaluated = 1;
  summary.rules_matched = 1;

  std::vector<actions::ActionInvocation> rendered;
  // Read directly instead of through parse_invocation_list_json, which returns nothing on bad text
  // and would lose the reason put in the message below.
  Status parsed = jsonr::read_text(rendered_text, [&](jsonr::Reader& r) {
    return r.read(record_shape(static_cast<const actions::ActionInvocation*>(nullptr)), rendered);
  });
  if (!parsed.ok()) {
    std::string message = "Automation run " + run_id + " has invalid rendered actions: " + parsed.message();
    // The run was already claimed, so it must be moved out of 'running' here or it could be
    // neither retried nor cancelled.
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInvalidRun, run_id, message, now_rfc3339()));
    TAVRIN_RETURN_IF_ERROR(record_stats(db, rule_id, message));
    summary.errors.push_back(message);
    return summary;
  }

  OptText failure;
  json changed = json::array();
  {
    // All actions of the run share this savepoint, so they take effect together or not at all.
    // Leaving the block without commit undoes them.
    TAVRIN_ASSIGN_OR_RETURN(db::Transaction savepoint,
                            db::Transaction::begin(db, db::TxnMode::kImmediate, "automation_rule_run"));
    for (actions::ActionInvocation& a : rendered) {
      // The depth is raised but never lowered: stored 1 with 3 passed in gives 3, stored 2 with 0
      // passed in stays 2.
      a.depth = std::max(a.depth, depth);
      // Replaces any stored request id with the run id, the key by which kDeleteRunInvocations
      // later finds the invocation records.
      a.request_id = run_id;
      Result<actions::ActionResult> r = actions::execute_action(db, a);
      // The call can succeed while its result reports failure; turning that into an error status
      // sends both cases through the branch below.
      if (r.ok() && !r->ok) r = Status::invalid_argument(actions::action_failure_text(*r));  // a failed batch
      if (!r.ok()) {
        failure = r.status().message();
        summary.errors.push_back(*failure);
        break;
      }
      summary.actions_executed += 1;
      changed.push_back(json(r->changed_entities));
    }
    if (!failure) {
      TAVRIN_RETURN_IF_ERROR(savepoint.commit());
    } else {
      // The rollback also undoes actions that had succeeded, so they must not be reported. If the
      // third of three actions fails, the count goes from 2 back to 0.
      summary.actions_executed = 0;
      changed = json::array();
    }  // a failure rolls the savepoint back here
  }
  // Written after the savepoint has closed; inside it, a rollback would erase the recorded error
  // as well.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kRecordOutcome, run_id, failure ? "error" : "ok",
                                 static_cast<int64_t>(summary.actions_executed), jsontext::compact(changed), failure,
                                 now_rfc3339()));
  if (!failure) {
    TAVRIN_RETURN_IF_ERROR(record_stats(db, rule_id, std::nullopt));
    // A successful run leaves no row behind, just its statistics. Since 'ok' was written first, a
    // run whose deletion fails is not claimed again.
    TAVRIN_RETURN_IF_ERROR(delete_automation_run(db, run_id, event_id));
    return summary;
  }
  // Counted before folding, so repeated failures still add to failure_count although their runs
  // are removed.
  TAVRIN_RETURN_IF_ERROR(record_stats(db, rule_id, failure));
  std::string fingerprint =
      automation_failure_fingerprint(rule_id, entity_type, entity_id, without_request_ids(rendered_text), *failure);
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> earlier,
                          db::query_texts(db, kRepeatedFailure, rule_id, fingerprint, run_id));
  if (earlier.empty()) {
    // The first failure of its kind keeps its row, and the fingerprint stored here is what later
    // ones are matched against.
    TAVRIN_RETURN_IF_ERROR(db::run(db, kSetFingerprint, run_id, fingerprint, now_rfc3339()));
  } else {
    // A repeat is added to the oldest matching row and its own run is deleted. Three runs failing
    // alike thus leave one row, its occurrence_count raised by two.
    TAVRIN_RETURN_IF_ERROR(db::run(db, kFoldFailure, earlier.front(), now_rfc3339(), *failure));
    TAVRIN_RETURN_IF_ERROR(delete_automation_run(db, run_id, event_id));
  }
  return summary;
}

Result<AutomationDispatchSummary> process_automation_queue(db::Database& db, uint64_t limit) {
  // The ids are collected before any run executes, because execution changes and deletes the rows
  // this query selects. The limit is capped because a larger value would turn negative in the
  // cast, and SQLite takes a negative LIMIT as no limit.
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                          db::query_texts(db, kQueued, static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX))));
  AutomationDispatchSummary summary;
  summary.rules_evaluated = summary.rules_matched = ids.size();
  for (const std::string& id : ids) {
    // Depth 0 leaves the depth stored in each action in force.
    Result<AutomationDispatchSummary> run = execute_automation_run(db, id, 0);
    // A run that cannot be executed, for instance because it was claimed since the query, adds its
    // message and the rest of the queue goes on.
    if (!run.ok()) {
      summary.errors.push_back(run.status().message());
      continue;
    }
    summary.actions_executed += run->actions_executed;
    for (std::string& e : run->errors) summary.errors.push_back(std::move(e));
  }
  return summary;
}

// Returns up to 200 runs that have not ended 'ok', newest first, including failed and running
// ones.
Result<std::vector<AutomationRuleRun>> list_automation_pending_runs(db::Database& db) {
  db::Stmt stmt = db.statement(kPendingRuns);
  std::vector<AutomationRuleRun> out;
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    AutomationRuleRun r;
    std::string rendered;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(r.id, r.rule_id, r.rule_name, r.event_id, r.event_type, r.entity_type,
                                         r.entity_id, r.status, r.run_mode, rendered, r.error_message, r.started_at,
                                         r.finished_at));
    // Stored actions that do not parse leave the list empty; the run is still shown, so it can be
    // found and cancelled.
    if (auto list = parse_invocation_list_json(rendered)) r.rendered_actions = std::move(*list);
    out.push_back(std::move(r));
    return Status();
  }));
  return out;
}

Status cancel_automation_pending_run(db::Database& db, const std::string& run_id) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> event, db::query_texts(db, kCancellable, run_id));
  // A run that is missing, running or finished counts as nothing to cancel and gives success.
  if (event.empty()) return Status();
  return delete_automation_run(db, run_id, event.front());
}

// One entry per rule, the most recently triggered first; a rule with no statistics rows does not
// appear.
Result<std::vector<AutomationRuleStats>> list_automation_rule_stats(db::Database& db) {
  db::Stmt stmt = db.statement(kStats);
  std::vector<AutomationRuleStats> out;
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    AutomationRuleStats s;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(s.rule_id, s.success_count, s.failure_count, s.last_triggered_at,
                                         s.last_success_at, s.last_failure_at, s.last_error));
    out.push_back(std::move(s));
    return Status();
  }));
  return out;
}

}  // namespace tavrin::automation

// The automation engine: the rule store, event dispatch with scopes and
// the depth limit, rule runs (immediate, after confirmation, manual and
// queued) in a savepoint each, per-device statistics and folded failures.
//
// A run's life:
//   dispatch ──> pending_confirmation | manual | queued
//   claim (execute_automation_run) ──> running
//   running ──all actions ok──> ok, then deleted with its log rows and,
//                               when no other run needs it, its event
//   running ──an action failed──> error (actions rolled back), kept as the
//            failure record, or folded into an older record of the same
//            failure (occurrence_count + 1) and deleted
//   error ──> can be claimed again; waiting and error runs can be cancelled
//   running at start-up ──> error "Recovered after an interrupted automation run"
//
// Everything runs on the caller's thread and connection; there is no
// worker: queued runs wait for process_automation_queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"
#include "db/automation/events.h"
#include "services/automation/conditions.h"
#include "services/automation/rules.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::automation {

// A run as listed.
struct AutomationRuleRun {
  std::string id;
  std::string rule_id;
  std::string rule_name;  // "" when the rule is gone
  std::string event_id;
  std::string event_type;
  std::string entity_type;
  std::string entity_id;
  std::string status;
  std::string run_mode;
  std::vector<actions::ActionInvocation> rendered_actions;
  std::optional<std::string> error_message;
  std::string started_at;
  std::optional<std::string> finished_at;
};
const jsonr::RecordShape<AutomationRuleRun>& record_shape(const AutomationRuleRun*);

// One rule's statistics summed over devices.
struct AutomationRuleStats {
  std::string rule_id;
  int64_t success_count = 0;
  int64_t failure_count = 0;
  std::optional<std::string> last_triggered_at;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_failure_at;
  std::optional<std::string> last_error;
};
const jsonr::RecordShape<AutomationRuleStats>& record_shape(const AutomationRuleStats*);

// The store. Creation and update normalise and check the input first
// (nothing is written when a check fails); an unknown id fails with
// "Query returned no rows". Deletion removes the rule's runs, their action
// log rows, events no other run needs, and its statistics; Requires: the
// caller holds a transaction when it needs all of that or nothing.
Result<std::vector<AutomationRule>> list_automation_rules(db::Database& db);
Result<AutomationRule> get_automation_rule(db::Database& db, const std::string& id);
Result<AutomationRule> create_automation_rule(db::Database& db, AutomationRuleInput input);
Result<AutomationRule> update_automation_rule(db::Database& db, const std::string& id, AutomationRuleInput input);
Result<AutomationRule> set_automation_rule_enabled(db::Database& db, const std::string& id, bool enabled);
Status delete_automation_rule(db::Database& db, const std::string& id);

// Dispatches one event (the installed emit_automation_event): the enabled
// rules whose trigger, scope and conditions fit get one run each; the
// immediate runs execute at once. At depth kAutomationDepthLimit or more
// nothing is stored and the summary carries kDepthLimitReached.
Result<AutomationDispatchSummary> dispatch_automation_event(db::Database& db, const AutomationEventInput& input,
                                                            uint32_t depth,
                                                            const std::optional<std::string>& only_rule_id);
Result<bool> automation_rule_scope_matches(db::Database& db, const AutomationRule& rule, const AutomationEvent& event);

// Runs. An action failure is a success of these operations, reported in
// the summary's errors; a run that cannot be claimed fails with
// "Automation run <id> cannot be executed while <status>".
Result<AutomationDispatchSummary> execute_automation_run(db::Database& db, const std::string& run_id,
                                                         uint32_t depth);
Result<AutomationDispatchSummary> process_automation_queue(db::Database& db, uint64_t limit);
Result<std::vector<AutomationRuleRun>> list_automation_pending_runs(db::Database& db);
Status cancel_automation_pending_run(db::Database& db, const std::string& run_id);
Result<std::vector<AutomationRuleStats>> list_automation_rule_stats(db::Database& db);

// The fingerprint of a failure: SipHash-1-3 (keys 0) over the rule id,
// entity type, entity id, rendered actions and message, each followed by
// 0xFF, as 16 lower-case hex digits. The rendered actions are hashed
// without their request ids, which name the run: otherwise no two runs
// could ever share a fingerprint.
std::string automation_failure_fingerprint(const std::string& rule_id, const std::string& entity_type,
                                           const std::string& entity_id, const std::string& rendered_actions,
                                           const std::string& message);

}  // namespace tavrin::automation

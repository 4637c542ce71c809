// The automation operations declared once for their commands and tools:
// argument records, the facts of each door, the bodies.
//
// A rule reaches the command door as a JSON value under `input`, read by
// the rule reader (in its place, or by the body where it is the only
// member), so its errors are the rule reader's.
// Rule creation, explanation, validation and event debugging declare their
// command door only: their tools read other records (the rule at the top
// level, the model's own event defaults) and are written out in
// agent/read_tools. Bodies that write several rows do it in one
// transaction, so a failure keeps nothing.
#include "services/automation/automation_ops.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/transaction.h"
#include "services/automation/engine.h"
#include "services/automation/reports.h"
#include "services/automation/rules.h"

namespace tavrin::automation {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::declare;

constexpr std::string_view kTransactionName = "automation";

// A record of one required id, named `expected` in its errors.
const RecordShape<AutomationIdArgs>* new_id_shape(std::string_view expected) {
  auto* s = new RecordShape<AutomationIdArgs>(expected);
  s->field<&AutomationIdArgs::id>("id", Presence::kRequired);
  return s;
}

}  // namespace

// ---- the records the tools read too ----

const RecordShape<RuleEnabledArgs>& rule_enabled_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<RuleEnabledArgs>("struct SetAutomationRuleEnabledArgs");
    s->field<&RuleEnabledArgs::id>("id", Presence::kRequired)
        .field<&RuleEnabledArgs::enabled>("enabled", Presence::kRequired);
    return s;
  }();
  return *s;
}

const RecordShape<AutomationIdArgs>& rule_id_shape() {
  static const auto* s = new_id_shape("struct DeleteAutomationRuleArgs");
  return *s;
}

const RecordShape<AutomationIdArgs>& run_id_shape() {
  static const auto* s = new_id_shape("struct AutomationRunIdArgs");
  return *s;
}

namespace {

// ---- lists ----

Result<std::vector<AutomationRule>> list_rules_body(db::Database& db, const ops::NoArgs&) {
  return list_automation_rules(db);
}

Result<std::vector<AutomationEventSpec>> event_specs_body(db::Database&, const ops::NoArgs&) {
  return list_automation_event_specs();
}

Result<std::vector<AutomationRuleRun>> pending_runs_body(db::Database& db, const ops::NoArgs&) {
  return list_automation_pending_runs(db);
}

Result<std::vector<AutomationRuleStats>> rule_stats_body(db::Database& db, const ops::NoArgs&) {
  return list_automation_rule_stats(db);
}

Result<std::vector<AutomationVariable>> variables_body(db::Database&, const ops::NoArgs&) {
  return list_automation_variables();
}

// ---- a rule given whole ----

struct RuleInputArgs {
  json input;
};

const RecordShape<RuleInputArgs>& rule_input_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<RuleInputArgs>("struct AutomationRuleInputArgs");
    s->field<&RuleInputArgs::input>("input", Presence::kRequired).described_by(&jsonr::shape_doc<AutomationRuleInput>);
    return s;
  }();
  return *s;
}

Result<AutomationRule> create_rule_body(db::Database& db, const RuleInputArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(AutomationRuleInput input, parse_automation_rule_input_value(a.input));
  return create_automation_rule(db, std::move(input));
}

Result<AutomationRuleExplanation> explain_body(db::Database&, const RuleInputArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(AutomationRuleInput input, parse_automation_rule_input_value(a.input));
  return explain_automation_rule(std::move(input));
}

Result<AutomationRuleValidation> validate_body(db::Database&, const RuleInputArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(AutomationRuleInput input, parse_automation_rule_input_value(a.input));
  return validate_automation_rule(std::move(input));
}

// ---- a rule replaced ----

// The rule is read before the id, so a broken rule is the error even when
// the id is missing too.
struct RuleUpdateArgs {
  AutomationRuleInput input;
  std::string id;
};

const RecordShape<RuleUpdateArgs>& rule_update_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<RuleUpdateArgs>("struct UpdateAutomationRuleCommandArgs");
    s->field<&RuleUpdateArgs::input>("input", Presence::kRequired)
        .argument()
        .field<&RuleUpdateArgs::id>("id", Presence::kRequired);
    return s;
  }();
  return *s;
}

Result<AutomationRule> update_rule_body(db::Database& db, const RuleUpdateArgs& a) {
  return update_automation_rule(db, a.id, a.input);
}

// ---- a made-up event ----

// The event's actor is a member of its own: a member `actor` would receive
// the door's signature instead of the event's.
struct DebugEventArgs {
  std::string event_type;
  std::string entity_type;
  std::string entity_id;
  std::string event_actor = "user";
  std::string event_source = "web";
  json payload;
  // Absent: no draft; any value given, null included, must read as a rule.
  std::optional<json> draft_rule;
};

const RecordShape<DebugEventArgs>& debug_event_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<DebugEventArgs>("struct DebugAutomationEventArgs");
    s->field<&DebugEventArgs::event_type>("eventType", Presence::kRequired)
        .field<&DebugEventArgs::entity_type>("entityType", Presence::kRequired)
        .field<&DebugEventArgs::entity_id>("entityId", Presence::kRequired)
        .field<&DebugEventArgs::event_actor>("actor", Presence::kDefault)
        .field<&DebugEventArgs::event_source>("source", Presence::kDefault)
        .field<&DebugEventArgs::payload>("payload", Presence::kDefault)
        .note("the event's payload, any value, as `emit_automation_event` takes it")
        .field<&DebugEventArgs::draft_rule>("draftRule", Presence::kDefault)
        .described_by(&jsonr::shape_doc<AutomationRuleInput>)
        .note("an unsaved rule tried in place of the stored ones");
    return s;
  }();
  return *s;
}

Result<AutomationDebugReport> debug_body(db::Database& db, const DebugEventArgs& a) {
  std::optional<AutomationRuleInput> draft;
  if (a.draft_rule) {
    TAVRIN_ASSIGN_OR_RETURN(draft, parse_automation_rule_input_value(*a.draft_rule));
  }
  const AutomationEventInput event{a.event_type, a.entity_type, a.entity_id, a.event_actor, a.event_source, a.payload};
  return debug_automation_event(db, event, std::move(draft));
}

// ---- one rule or run by id ----

Result<AutomationRule> set_enabled_body(db::Database& db, const RuleEnabledArgs& a) {
  return set_automation_rule_enabled(db, a.id, a.enabled);
}

Status delete_rule_body(db::Database& db, const AutomationIdArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(db::Transaction txn, db::Transaction::begin(db, db::TxnMode::kImmediate, kTransactionName));
  TAVRIN_RETURN_IF_ERROR(delete_automation_rule(db, a.id));
  return txn.commit();
}

// The run's failure record is part of a successful answer and stays.
Result<AutomationDispatchSummary> run_pending_body(db::Database& db, const AutomationIdArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(db::Transaction txn, db::Transaction::begin(db, db::TxnMode::kImmediate, kTransactionName));
  TAVRIN_ASSIGN_OR_RETURN(AutomationDispatchSummary summary, execute_automation_run(db, a.id, 0));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return summary;
}

Status cancel_run_body(db::Database& db, const AutomationIdArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(db::Transaction txn, db::Transaction::begin(db, db::TxnMode::kImmediate, kTransactionName));
  TAVRIN_RETURN_IF_ERROR(cancel_automation_pending_run(db, a.id));
  return txn.commit();
}

constexpr ops::OperationEntry kOperations[] = {
    declare<&ops::no_args_shape, &list_rules_body>({
        .name = "list_automation_rules",
        .summary = "List the automation rules, most recently changed first.",
        .read_only = true,
        .tool_description = "List user-defined automation rules.",
        .tool_groups = "actions_automation",
    }),
    // The tool reads the rule from the top level of its arguments.
    declare<&rule_input_shape, &create_rule_body>({
        .name = "create_automation_rule",
        .summary = "Check and store a new automation rule.",
    }),
    // The tool reads the id and the rule from the model's text itself.
    declare<&rule_update_shape, &update_rule_body>({
        .name = "update_automation_rule",
        .summary = "Check and replace every member of an automation rule.",
    }),
    declare<&rule_id_shape, &delete_rule_body>({
        .name = "delete_automation_rule",
        .summary = "Delete an automation rule with its runs, their logs and events, and its statistics.",
        .tool_description = "Delete an automation rule after user confirmation when the user explicitly asks to "
                            "remove it.",
        .mutates = true,
        .tool_groups = "actions_automation",
        .preview = {.kind = "delete_automation_rule"},
    }),
    declare<&rule_enabled_shape, &set_enabled_body>({
        .name = "set_automation_rule_enabled",
        .summary = "Enable or disable an automation rule.",
        .tool_description = "Enable or disable an automation rule after user confirmation.",
        .mutates = true,
        .tool_groups = "actions_automation",
        .preview = {.kind = "set_automation_rule_enabled"},
    }),
    declare<&ops::no_args_shape, &event_specs_body>({
        .name = "list_automation_event_specs",
        .summary = "List the event types a rule can trigger on.",
        .read_only = true,
        .tool_description = "List the canonical automation event catalog shared by Actions and the automation "
                            "builder.",
        .tool_groups = "actions_automation",
    }),
    declare<&run_id_shape, &run_pending_body>({
        .name = "run_automation_pending_run",
        .summary = "Confirm or start a waiting automation run.",
        .tool_description = "Execute one pending, queued, or manual automation run after user confirmation.",
        .mutates = true,
        .tool_groups = "actions_automation",
        .preview = {.kind = "run_automation_pending_run"},
    }),
    declare<&ops::no_args_shape, &pending_runs_body>({
        .name = "list_automation_pending_runs",
        .summary = "List the automation runs that wait, run or failed (at most 200).",
        .read_only = true,
        .tool_description = "List automation runs waiting for confirmation, queued execution, manual execution, "
                            "running, or errored state.",
        .tool_groups = "actions_automation",
    }),
    declare<&run_id_shape, &cancel_run_body>({
        .name = "cancel_automation_pending_run",
        .summary = "Cancel (delete) a waiting or failed automation run.",
        .tool_description = "Cancel one pending, queued, or manual automation run after user confirmation.",
        .mutates = true,
        .tool_groups = "actions_automation",
        .preview = {.kind = "cancel_automation_pending_run"},
    }),
    declare<&ops::no_args_shape, &rule_stats_body>({
        .name = "list_automation_rule_stats",
        .summary = "List each rule's run statistics summed over devices.",
        .read_only = true,
        .tool_description = "List fixed-size per-rule automation success and failure summaries without retaining "
                            "successful run details.",
        .tool_groups = "actions_automation",
    }),
    declare<&ops::no_args_shape, &variables_body>({
        .name = "list_automation_variables",
        .summary = "List the documented event variables of rule actions.",
        .read_only = true,
        .tool_description = "List semantic template variables available in automation Action inputs, such as "
                            "event, payload, block, page, tag, source, annotation, time entry, and pomodoro "
                            "variables.",
        .tool_groups = "actions_automation",
    }),
    // The tools of the next three read the rule as a record of its own.
    declare<&rule_input_shape, &explain_body>({
        .name = "explain_automation_rule",
        .summary = "Check a rule and explain it in plain language.",
        .read_only = true,
    }),
    declare<&rule_input_shape, &validate_body>({
        .name = "validate_automation_rule",
        .summary = "Report a rule's problems, unknown variables, risk and effective run mode.",
        .read_only = true,
    }),
    // The tool's event defaults to the model's actor and source.
    declare<&debug_event_shape, &debug_body>({
        .name = "debug_automation_event",
        .summary = "Evaluate a made-up event against the stored rules (or a draft) without running anything.",
        .read_only = true,
    }),
};

}  // namespace

std::span<const ops::OperationEntry> operations() {
  return kOperations;
}

}  // namespace tavrin::automation

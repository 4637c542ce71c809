// Reading rules back without running them: the plain-language explanation
// (Chinese phrases), the validation report, the event debugger, and the
// catalogue of documented event variables. Nothing here writes.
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

struct AutomationRuleExplanation {
  std::string summary;
  std::string trigger;
  std::vector<std::string> conditions;
  std::vector<std::string> actions;
  std::vector<std::string> variables;  // "{{path}}", sorted, unique
};
const jsonr::RecordShape<AutomationRuleExplanation>& record_shape(const AutomationRuleExplanation*);

struct AutomationRuleValidation {
  bool valid = true;
  std::string normalized_trigger_event;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::vector<std::string> unresolved_variables;
  std::string risk;
  std::string effective_run_mode;
  bool requires_confirmation = false;
};
const jsonr::RecordShape<AutomationRuleValidation>& record_shape(const AutomationRuleValidation*);

struct AutomationConditionResult {
  uint64_t index = 0;
  bool matched = false;
  std::string explanation;
};
const jsonr::RecordShape<AutomationConditionResult>& record_shape(const AutomationConditionResult*);

struct AutomationRuleDebug {
  std::string rule_id;
  std::string name;
  bool trigger_matched = false;
  bool conditions_matched = false;
  bool would_run = false;
  std::optional<std::string> skipped_reason;
  std::vector<actions::ActionInvocation> rendered_actions;
  std::vector<AutomationConditionResult> condition_results;
  std::vector<std::string> unresolved_variables;
  AutomationRuleExplanation explanation;
};
const jsonr::RecordShape<AutomationRuleDebug>& record_shape(const AutomationRuleDebug*);

struct AutomationDebugReport {
  AutomationEvent event;
  json context;
  std::vector<AutomationRuleDebug> rules;
};
const jsonr::RecordShape<AutomationDebugReport>& record_shape(const AutomationDebugReport*);

struct AutomationVariable {
  std::string key;
  std::string label;
  std::string description;
  std::string example;
};
const jsonr::RecordShape<AutomationVariable>& record_shape(const AutomationVariable*);

// The phrase of one condition node.
std::string describe_automation_condition(const AutomationCondition& c);
AutomationRuleExplanation summarize_automation_rule(const std::string& trigger,
                                                    const std::vector<AutomationCondition>& conditions,
                                                    const std::vector<actions::ActionInvocation>& actions);
// Normalises and checks the input (its first problem is the error), then explains it.
Result<AutomationRuleExplanation> explain_automation_rule(AutomationRuleInput input);
// Never fails.
AutomationRuleValidation validate_automation_rule(AutomationRuleInput input);
// One made-up event (not stored) against every stored rule, or the draft.
Result<AutomationDebugReport> debug_automation_event(db::Database& db, const AutomationEventInput& input,
                                                     std::optional<AutomationRuleInput> draft);
// The 49 documented variables, in catalogue order.
const std::vector<AutomationVariable>& list_automation_variables();

}  // namespace tavrin::automation

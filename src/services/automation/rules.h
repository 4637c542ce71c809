// Automation rules as written and as stored: the condition tree, the rule
// input with its three readers, normalisation, trigger matching, the
// destructive-action test, the event catalogue, and the structural checks
// a rule passes before it is stored. Pure code: nothing here reads the
// database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/arg_doc.h"
#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"
#include "services/actions/arms.h"

namespace tavrin::automation {

// One node of a rule's condition tree. A leaf test by `type`, or a
// combinator (any, all, not) over the list named like its type; the other
// lists are kept as given and never looked at. `negate` inverts the node's
// own outcome. Unknown types read fine and are refused by validation.
struct AutomationCondition {
  std::string type;
  std::optional<std::string> entity_type;
  std::optional<std::string> field_def_id;
  std::optional<std::string> supertag_id;
  std::optional<std::string> value;
  std::optional<std::string> contains;
  std::optional<std::string> event_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> actor;
  std::optional<std::string> source;
  std::optional<std::string> path;
  std::optional<std::string> op;  // key "operator"
  std::optional<std::string> dsl;
  std::vector<AutomationCondition> any;
  std::vector<AutomationCondition> all;
  std::vector<AutomationCondition> not_;  // key "not"
  bool negate = false;
};
// JSON form: the seventeen keys, absent texts as null.
const jsonr::RecordShape<AutomationCondition>& record_shape(const AutomationCondition*);
// What a condition takes by its type (the checks of
// validate_automation_condition), for the reference.
jsonr::ArgDoc automation_condition_doc();

// The comparisons payload_compare knows; any other never holds.
inline constexpr std::string_view kPayloadOperatorNames[] = {
    "eq", "=", "==",  "ne", "!=", "contains", "starts_with", "ends_with",
    "gt", ">", "gte", ">=", "lt", "<",        "lte",         "<="};
inline constexpr jsonr::ValueSet kPayloadOperators{"payload comparison", kPayloadOperatorNames, "never holds"};

// A rule as a client or the agent writes it.
struct AutomationRuleInput {
  std::string name;
  std::string description;
  bool enabled = true;
  std::string trigger_event;  // one pattern or several joined by ","
  std::vector<AutomationCondition> conditions;
  std::vector<actions::ActionInvocation> actions;
  std::string scope = "global";
  std::optional<std::string> scope_id;
  std::string run_mode = "immediate";
  bool require_confirmation = false;
};
const jsonr::RecordShape<AutomationRuleInput>& record_shape(const AutomationRuleInput*);

// A stored rule.
struct AutomationRule {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = true;
  std::string trigger_event;
  std::vector<AutomationCondition> conditions;
  std::vector<actions::ActionInvocation> actions;
  std::string scope = "global";
  std::optional<std::string> scope_id;
  std::string run_mode = "immediate";
  bool require_confirmation = false;
  std::string created_at;
  std::string updated_at;
};
// JSON form: the thirteen members, scopeId null when absent.
const jsonr::RecordShape<AutomationRule>& record_shape(const AutomationRule*);

// One entry of the event catalogue.
struct AutomationEventSpec {
  std::string event_type;
  std::string label;
  std::string description;
};
const jsonr::RecordShape<AutomationEventSpec>& record_shape(const AutomationEventSpec*);

// Readers. A JSON array reads by position, an object by key; any other
// value fails with "invalid type: <found>, expected struct <Record>". The
// text readers add " at line L column C" to every message.
Result<AutomationCondition> parse_automation_condition_value(const json& value);
Result<AutomationRuleInput> parse_automation_rule_input_value(const json& value);
Result<AutomationRuleInput> parse_automation_rule_input_json(std::string_view text);
// A stored list; none when the text is not a JSON array of such records.
std::optional<std::vector<AutomationCondition>> parse_condition_list_json(std::string_view text);
std::optional<std::vector<actions::ActionInvocation>> parse_invocation_list_json(std::string_view text);
// Compact JSON arrays, members in record order.
std::string write_condition_list_json(const std::vector<AutomationCondition>& list);
std::string write_invocation_list_json(const std::vector<actions::ActionInvocation>& list);

// Trims, and turns a singular domain prefix ("page.") into its plural.
std::string normalize_automation_event_type(std::string_view text);
// Normalises every comma piece of a trigger (empty pieces stay).
std::string normalize_trigger(std::string_view trigger);
// Rewrites event_type_is patterns in the tree, to any depth.
void normalize_automation_condition(AutomationCondition& c);
void normalize_automation_rule_input(AutomationRuleInput& input);

// "*", an exact type, "domain.*", or a comma list of those.
bool trigger_event_matches(std::string_view pattern, std::string_view event_type);

// Destructive by risk, or a batch holding a destructive child at any depth.
bool automation_input_is_destructive(const actions::ActionInvocation& invocation);

// The event types a trigger may name: one per action event type (the first
// action's label) and the three chain and workbench events, in byte order.
const std::vector<AutomationEventSpec>& list_automation_event_specs();

// The structural check of one condition tree (exact messages).
Status validate_automation_condition(const AutomationCondition& c);
// The checks of a normalised rule: name, trigger, scope, run mode,
// conditions, then every action's input; the first problem.
Status check_automation_rule_fields(const AutomationRuleInput& input);

}  // namespace tavrin::automation

// Explanations, validation reports, the event debugger and the variable catalogue.
#include "services/automation/reports.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "services/actions/actions_json.h"
#include "services/actions/catalog.h"
#include "services/automation/context.h"
#include "services/automation/engine.h"

namespace tavrin::automation {
namespace {

using jsonr::Presence;

// Fills each "{}" of `tpl` in order.
std::string fill(std::string_view tpl, std::initializer_list<std::string_view> parts) {
  // The text is built in a separate string and the search runs over tpl alone, so a "{}" inside an
  // inserted part is not filled again. That matters for action inputs: an empty input is compacted
  // to "{}" and must appear as it is.
  std::string out;
  auto it = parts.begin();
  size_t pos = 0;
  while (true) {
    size_t at = tpl.find("{}", pos);
    // Stops at whichever runs out first. Surplus parts are dropped, and with too few parts the
    // remaining "{}" stay in the text, copied with the tail below.
    if (at == std::string_view::npos || it == parts.end()) break;
    out.append(tpl.substr(pos, at - pos));
    out.append(*it++);
    pos = at + 2;
  }
  out.append(tpl.substr(pos));
  return out;
}

// An unset field becomes empty text, so a half-filled condition can still be described. Returning
// a copy lets callers pass temporaries to fill, whose views need them just until the full
// expression ends.
std::string opt(const std::optional<std::string>& s) { return s.value_or(""); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The operand shown for conditions that compare one event property. The first field that is set
// wins, in the order listed, whatever the condition's type: with event_type to source unset and
// value "ai" the result is "ai". The test is for presence, so a field set to "" ends the search
// too.
std::string display_value(const AutomationCondition& c) {
  for (const auto* f : {&c.event_type, &c.entity_type, &c.entity_id, &c.actor, &c.source, &c.value}) {
    if (*f) return **f;
  }
  return "";
}

// Recurses with describe_automation_condition, so nested any/all/not groups come out as nested
// parentheses, to the depth of the condition tree. An empty list gives "".
std::string children(const std::vector<AutomationCondition>& list) {
  std::vector<std::string> parts;
  for (const AutomationCondition& c : list) parts.push_back(describe_automation_condition(c));
  return join(parts, "；");
}

// "block.*" is phrased with "block", and repeated suffixes are all stripped, so "a.*.*" gives "a".
// A bare "*" needs its own test because it does not end with ".*" and would otherwise be quoted as
// an event name.
std::string trigger_phrase(const std::string& t) {
  if (t == "*") return "任意事件发生时";
  if (t.ends_with(".*")) {
    // A view into t, which outlives it: fill copies the characters before this function returns.
    std::string_view s = t;
    while (s.ends_with(".*")) s.remove_suffix(2);
    return fill("任意 {} 事件发生时", {s});
  }
  return fill("事件 `{}` 发生时", {t});
}

// std::unique drops adjacent duplicates, so the sort has to come first. It also makes the reported
// order independent of where a placeholder stands in the rule.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The typed lists become JSON arrays so that collect_template_paths can walk the strings at any
// depth. Parentheses matter in both helpers: json{list} could be read as an initializer list and
// wrap the array in another one.
json conditions_value(const std::vector<AutomationCondition>& list) { return json(list); }
json actions_value(const std::vector<actions::ActionInvocation>& list) { return json(list); }

// First path segments that validate_automation_rule accepts; what follows the first dot is not
// checked. The array size has to equal the number of names: a larger one would leave empty entries
// at the end, and those would accept a path that begins with a dot.
constexpr std::array<std::string_view, 15> kRoots{"event", "payload",  "entity", "page",      "block",
                                                  "field", "supertag", "chain",  "chainNode", "thought",
                                                  "marker", "template", "workbench", "params", "now"};

// Gives an unsaved rule the form debug_rule takes. No row exists for it, so the fixed id "draft"
// is what the report shows as ruleId; fields not named here keep their defaults.
AutomationRule rule_from_input(const AutomationRuleInput& in) {
  return AutomationRule{.id = "draft", .name = in.name, .description = in.description, .enabled = in.enabled,
                        .trigger_event = in.trigger_event, .conditions = in.conditions, .actions = in.actions,
                        .scope = in.scope, .scope_id = in.scope_id, .run_mode = in.run_mode,
                        .require_confirmation = in.require_confirmation};
}

// Uses the same predicate as run_status_of in engine.cc, so reports and dispatch agree on which
// actions force a confirmation. False for an empty list.
bool any_destructive(const std::vector<actions::ActionInvocation>& list) {
  return std::any_of(list.begin(), list.end(), [](const auto& a) { return automation_input_is_destructive(a); });
}

// Goes through the decisions of dispatch_automation_event for one rule without storing a run or
// executing an action. It returns a plain record, so a failed scope or condition evaluation counts
// as not matched instead of ending the report. Rendering, single condition results and unresolved
// variables are filled in even for a rule that would be skipped.
AutomationRuleDebug debug_rule(db::Database& db, const AutomationRule& rule, const AutomationEvent& e,
                               const json& ctx) {
  AutomationRuleDebug d;
  d.rule_id = rule.id;
  d.name = rule.name;
  // Dispatch works from the enabled rules alone, so a disabled rule counts as not triggered here
  // even when its trigger fits the event.
  d.trigger_matched = rule.enabled && trigger_event_matches(rule.trigger_event, e.event_type);
  if (d.trigger_matched) {
    // The report has no separate entry for scope. A rule outside its scope leaves
    // conditions_matched unset and gets the same skipped reason as failed conditions, even if the
    // single results below all matched.
    auto scope = automation_rule_scope_matches(db, rule, e);
    if (scope.ok() && *scope) {
      auto held = evaluate_automation_condition(db, rule.conditions, e);
      d.conditions_matched = held.ok() && *held;
    }
  }
  // Same precedence as run_status_of: the rule's own flag or one destructive action leads to
  // pending_confirmation before the run mode is looked at.
  const bool confirm = rule.require_confirmation || any_destructive(rule.actions);
  d.would_run = d.conditions_matched && rule.run_mode == "immediate" && !confirm;
  // The first failed check gives the reason, in the order dispatch applies them, so a disabled
  // rule is reported as disabled whatever else does not fit. A rule that would run passes all the
  // tests and gets no reason.
  if (!rule.enabled) {
    d.skipped_reason = "规则未启用。";
  } else if (!d.trigger_matched) {
    d.skipped_reason = "触发事件不匹配。";
  } else if (!d.conditions_matched) {
    d.skipped_reason = "条件不满足。";
  } else if (confirm) {
    d.skipped_reason = "规则需要确认后执行。";
  } else if (rule.run_mode != "immediate") {
    d.skipped_reason = fill("规则运行模式是 {}，不是立即执行。", {rule.run_mode});
  }
  // Works on a copy, since the rule is const and its placeholders are still needed for the
  // variable scan and the explanation below. Unlike dispatch, this replaces just the input: actor,
  // source, request id and depth stay as the rule has them.
  for (const actions::ActionInvocation& a : rule.actions) {
    actions::ActionInvocation r = a;
    r.input = render_template_value(a.input, ctx);
    d.rendered_actions.push_back(std::move(r));
  }
  // Each top-level condition is evaluated again in a list of its own, which shows which one fails
  // where conditions_matched gives one verdict for the whole list. The index is the zero-based
  // position in rule.conditions. An evaluation error shows as not matched.
  for (size_t i = 0; i < rule.conditions.size(); ++i) {
    auto held = evaluate_automation_condition(db, {rule.conditions[i]}, e);
    d.condition_results.push_back({i, held.ok() && *held, describe_automation_condition(rule.conditions[i])});
  }
  // Collected from the rule as written, not from the rendered actions, where the placeholders are
  // already replaced. Conditions are scanned as well as actions.
  std::vector<std::string> paths;
  collect_template_paths(conditions_value(rule.conditions), paths);
  collect_template_paths(actions_value(rule.actions), paths);
  sort_unique(paths);
  for (const std::string& p : paths) {
    // "now" is skipped because rendering supplies the time itself, without a lookup in the
    // context. Any other path without a value would render as "", so it is listed in braces: for
    // an event whose context has no block, block.id is reported as "{{block.id}}".
    if (p != "now" && lookup_json_path(ctx, p) == nullptr) d.unresolved_variables.push_back("{{" + p + "}}");
  }
  // Built from the unrendered rule, so the explanation shows placeholders, while rendered_actions
  // shows the values put in their place.
  d.explanation = summarize_automation_rule(rule.trigger_event, rule.conditions, rule.actions);
  return d;
}

}  // namespace

// The unnamed pointer parameter is never read; its type selects the overload for the record.
const jsonr::RecordShape<AutomationRuleExplanation>& record_shape(const AutomationRuleExplanation*) {
  using X = AutomationRuleExplanation;
  // Built once, on the first call, and deliberately not deleted: the returned reference stays
  // valid until the process ends, even during static destruction. The other shapes below are held
  // the same way.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<X>("struct AutomationRuleExplanation");
    s->field<&X::summary>("summary", Presence::kRequired)
        .field<&X::trigger>("trigger", Presence::kRequired)
        .field<&X::conditions>("conditions", Presence::kRequired)
        .field<&X::actions>("actions", Presence::kRequired)
        .field<&X::variables>("variables", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// The strings are the external field names, in camelCase where the members use snake_case.
// Renaming a member leaves them unchanged; changing a string changes what readers of the record
// see.
const jsonr::RecordShape<AutomationRuleValidation>& record_shape(const AutomationRuleValidation*) {
  using V = AutomationRuleValidation;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<V>("struct AutomationRuleValidation");
    s->field<&V::valid>("valid", Presence::kRequired)
        .field<&V::normalized_trigger_event>("normalizedTriggerEvent", Presence::kRequired)
        .field<&V::errors>("errors", Presence::kRequired)
        .field<&V::warnings>("warnings", Presence::kRequired)
        .field<&V::unresolved_variables>("unresolvedVariables", Presence::kRequired)
        .field<&V::risk>("risk", Presence::kRequired)
        .field<&V::effective_run_mode>("effectiveRunMode", Presence::kRequired)
        .field<&V::requires_confirmation>("requiresConfirmation", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<AutomationConditionResult>& record_shape(const AutomationConditionResult*) {
  using C = AutomationConditionResult;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<C>("struct AutomationConditionResult");
    s->field<&C::index>("index", Presence::kRequired)
        .field<&C::matched>("matched", Presence::kRequired)
        .field<&C::explanation>("explanation", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// skippedReason is the one field marked optional, since debug_rule sets no reason for a rule that
// would run.
const jsonr::RecordShape<AutomationRuleDebug>& record_shape(const AutomationRuleDebug*) {
  using D = AutomationRuleDebug;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<D>("struct AutomationRuleDebug");
    s->field<&D::rule_id>("ruleId", Presence::kRequired)
        .field<&D::name>("name", Presence::kRequired)
        .field<&D::trigger_matched>("triggerMatched", Presence::kRequired)
        .field<&D::conditions_matched>("conditionsMatched", Presence::kRequired)
        .field<&D::would_run>("wouldRun", Presence::kRequired)
        .field<&D::skipped_reason>("skippedReason", Presence::kOptional)
        .field<&D::rendered_actions>("renderedActions", Presence::kRequired)
        .field<&D::condition_results>("conditionResults", Presence::kRequired)
        .field<&D::unresolved_variables>("unresolvedVariables", Presence::kRequired)
        .field<&D::explanation>("explanation", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<AutomationDebugReport>& record_shape(const AutomationDebugReport*) {
  using R = AutomationDebugReport;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<R>("struct AutomationDebugReport");
    s->field<&R::event>("event", Presence::kRequired)
        .field<&R::context>("context", Presence::kRequired)
        .field<&R::rules>("rules", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<AutomationVariable>& record_shape(const AutomationVariable*) {
  using V = AutomationVariable;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<V>("struct AutomationVariable");
    s->field<&V::key>("key", Presence::kRequired)
        .field<&V::label>("label", Presence::kRequired)
        .field<&V::description>("description", Presence::kRequired)
        .field<&V::example>("example", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// Turns a condition into a Chinese phrase by its type, without evaluating it. Groups recurse
// through children. A type with no branch here still gets a phrase that quotes it, so a new
// condition type needs a branch of its own to be described properly.
std::string describe_automation_condition(const AutomationCondition& c) {
  const std::string& t = c.type;
  // For the contains and regex types: "contains" is preferred and value is the fallback. A set but
  // empty "contains" still wins, because presence is what is tested. The equality types read value
  // directly.
  const std::string text = opt(c.contains ? c.contains : c.value);
  std::string phrase;
  if (t == "any") phrase = fill("任一条件满足（{}）", {children(c.any)});
  else if (t == "all") phrase = fill("全部条件满足（{}）", {children(c.all)});
  else if (t == "not") phrase = fill("以下条件不满足（{}）", {children(c.not_)});
  else if (t == "always") phrase = "总是通过";
  else if (t == "review_due") phrase = "思考复盘提醒到期";
  else if (t == "actor_is_not_sync") phrase = "操作者不是同步导入";
  else if (t == "actor_is") phrase = fill("操作者是 {}", {display_value(c)});
  else if (t == "source_is") phrase = fill("来源是 {}", {display_value(c)});
  else if (t == "entity_id_is") phrase = fill("对象 ID 是 {}", {display_value(c)});
  else if (t == "entity_type_is") phrase = fill("对象类型是 {}", {display_value(c)});
  else if (t == "event_type_is") phrase = fill("事件类型匹配 {}", {display_value(c)});
  else if (t == "field_empty") phrase = fill("字段 {} 为空", {opt(c.field_def_id)});
  else if (t == "field_equals") phrase = fill("字段 {} 等于 {}", {opt(c.field_def_id), opt(c.value)});
  else if (t == "field_contains") phrase = fill("字段 {} 包含 {}", {opt(c.field_def_id), text});
  else if (t == "has_supertag") phrase = fill("块拥有标签 {}", {opt(c.supertag_id)});
  else if (t == "content_contains") phrase = fill("正文包含 {}", {text});
  else if (t == "content_regex") phrase = fill("正文匹配正则 {}", {text});
  else if (t == "query_matches") phrase = fill("当前对象符合查询 `{}`", {opt(c.dsl ? c.dsl : c.value)});
  else if (t == "payload_exists") phrase = fill("事件数据路径 {} 存在", {opt(c.path)});
  else if (t == "payload_equals") phrase = fill("事件数据 {} 等于 {}", {opt(c.path), opt(c.value)});
  else if (t == "payload_contains") phrase = fill("事件数据 {} 包含 {}", {opt(c.path), text});
  else if (t == "payload_compare") phrase = fill("事件数据 {} {} {}", {opt(c.path), c.op.value_or("eq"), opt(c.value)});
  else if (t == "thought_state_is") phrase = fill("思考状态是 {}", {opt(c.value)});
  else if (t == "thought_content_type_is") phrase = fill("内容类型是 {}", {opt(c.value)});
  else if (t == "thought_confidence_is") phrase = fill("置信度是 {}", {opt(c.value)});
  else if (t == "thought_marker_is") phrase = fill("存在辅助标识 {}", {opt(c.value)});
  else phrase = fill("未知条件 `{}`", {t});
  // Negation wraps the finished phrase, so it works for every type, groups included. An actor_is
  // condition with actor "ai" and negate set gives "不是（操作者是 ai）"; a negated "not" group keeps both
  // negations in the text.
  if (c.negate) return fill("不是（{}）", {phrase});
  return phrase;
}

// Shared by explain_automation_rule and debug_rule. It neither checks nor normalises its arguments
// and cannot report an error, so callers pass a rule that has been through those steps or comes
// from the store.
AutomationRuleExplanation summarize_automation_rule(const std::string& trigger,
                                                    const std::vector<AutomationCondition>& conditions,
                                                    const std::vector<actions::ActionInvocation>& actions) {
  AutomationRuleExplanation x;
  x.trigger = trigger_phrase(trigger);
  for (const AutomationCondition& c : conditions) x.conditions.push_back(describe_automation_condition(c));
  if (x.conditions.empty()) x.conditions.push_back("触发事件命中后总是运行。");
  for (const actions::ActionInvocation& a : actions) {
    x.actions.push_back(fill("执行 `{}`，输入 {}", {a.action_id, jsontext::compact(a.input)}));
  }
  if (x.actions.empty()) x.actions.push_back("未配置动作。");
  // For trigger "block.*", one actor_is condition with "ai" and one action x with an empty input
  // this gives "当任意 block 事件发生时，并且操作者是 ai，则执行 `x`，输入 {}。".
  x.summary = fill("当{}，并且{}，则{}。", {x.trigger, join(x.conditions, "，并且"), join(x.actions, "，然后")});
  std::vector<std::string> paths;
  collect_template_paths(conditions_value(conditions), paths);
  collect_template_paths(actions_value(actions), paths);
  // The braces go on before the sort, which affects the order: "{{block.id}}" comes before
  // "{{block}}" because "." sorts before "}". Sorted as bare paths, as in debug_rule, block would
  // come first.
  for (std::string& p : paths) p = "{{" + p + "}}";
  sort_unique(paths);
  x.variables = std::move(paths);
  return x;
}

// Takes the input by value because normalisation rewrites it in place. A failed field check is
// returned as the error and no explanation is built; no database is involved.
Result<AutomationRuleExplanation> explain_automation_rule(AutomationRuleInput input) {
  normalize_automation_rule_input(input);
  TAVRIN_RETURN_IF_ERROR(check_automation_rule_fields(input));
  return summarize_automation_rule(input.trigger_event, input.conditions, input.actions);
}

// Problems with the rule go into the report's errors instead of failing the call, and the
// remaining steps still run, so one call returns the field error together with the risk and the
// unknown variables. The field check yields one status, hence at most one message.
AutomationRuleValidation validate_automation_rule(AutomationRuleInput input) {
  normalize_automation_rule_input(input);
  AutomationRuleValidation v;
  v.normalized_trigger_event = input.trigger_event;
  if (Status st = check_automation_rule_fields(input); !st.ok()) v.errors.push_back(st.message());
  // Looks up the risk by action id alone, while the destructive test takes the whole invocation,
  // input included.
  bool sensitive = std::any_of(input.actions.begin(), input.actions.end(),
                               [](const auto& a) { return actions::action_risk(a.action_id) == "sensitive"; });
  // The highest level found describes the whole rule: one destructive action outranks any number
  // of sensitive ones, and a rule without actions is "safe".
  v.risk = any_destructive(input.actions) ? "destructive" : sensitive ? "sensitive" : "safe";
  std::vector<std::string> paths;
  // Scans action inputs alone. Placeholders in conditions are not checked here, although
  // explanations and the debugger list them.
  for (const actions::ActionInvocation& a : input.actions) collect_template_paths(a.input, paths);
  sort_unique(paths);
  for (const std::string& p : paths) {
    // Without a dot, find returns npos and substr takes the whole path, so "now" is its own root.
    // "payload.input.id" gives "payload" and passes; "blok.id" gives "blok" and is reported.
    std::string root = p.substr(0, p.find('.'));
    if (std::find(kRoots.begin(), kRoots.end(), root) != kRoots.end()) continue;
    // Stored as bare paths here, whereas debug_rule stores its unresolved variables with the
    // braces. An unknown root is also an error, so it makes the rule invalid.
    v.unresolved_variables.push_back(p);
    v.errors.push_back("Unresolved automation variable: {{" + p + "}}");
  }
  // Reads v.risk, so the risk has to be settled first. Either cause is enough, as in dispatch.
  v.requires_confirmation = input.require_confirmation || v.risk == "destructive";
  // Confirmation overrides the configured mode; the text is then the status dispatch gives such a
  // run, not a run mode.
  v.effective_run_mode = v.requires_confirmation ? "pending_confirmation" : input.run_mode;
  // Has to follow every step that can add an error.
  v.valid = v.errors.empty();
  return v;
}

// Shows what an event would do to the stored rules, or to one draft, without dispatching it.
// Failing to build the context, to check the draft or to list the rules ends the call with that
// error; failures while evaluating a single rule do not.
Result<AutomationDebugReport> debug_automation_event(db::Database& db, const AutomationEventInput& in,
                                                     std::optional<AutomationRuleInput> draft) {
  AutomationDebugReport report;
  // The event is not stored, so a fixed id replaces the generated one and "{{event.id}}" renders
  // as "debug-event". The type is normalised as in dispatch, otherwise triggers could match
  // differently here.
  report.event = AutomationEvent{.id = "debug-event",
                                 .event_type = normalize_automation_event_type(in.event_type),
                                 .entity_type = in.entity_type,
                                 .entity_id = in.entity_id,
                                 .actor = in.actor,
                                 .source = in.source,
                                 .payload = in.payload,
                                 .created_at = now_rfc3339()};
  // Built once and shared by all rules, as in dispatch. It reads real workspace rows, so the
  // rendered actions show current data.
  TAVRIN_ASSIGN_OR_RETURN(report.context, automation_entity_context(db, report.event));
  std::vector<AutomationRule> rules;
  // With a draft the stored rules are not read and the report has exactly one entry. The draft is
  // normalised before the check, in the same order as in the explanation and validation.
  if (draft) {
    normalize_automation_rule_input(*draft);
    TAVRIN_RETURN_IF_ERROR(check_automation_rule_fields(*draft));
    rules.push_back(rule_from_input(*draft));
  } else {
    TAVRIN_ASSIGN_OR_RETURN(rules, list_automation_rules(db));
  }
  // No rule is filtered out: those with another trigger also get an entry, with the reason they
  // would be skipped.
  for (const AutomationRule& r : rules) report.rules.push_back(debug_rule(db, r, report.event, report.context));
  return report;
}

// The entries give key, label, description and example in that order. They are built on the first
// call and shared by reference for the life of the process, so callers must not expect a list of
// their own. Keys ending in ".*" describe a family of paths, to be completed by the rule's author,
// as their examples show.
const std::vector<AutomationVariable>& list_automation_variables() {
  static const auto* list = new std::vector<AutomationVariable>{
    {"{{event.id}}", "事件 ID", "当前自动化事件的唯一 ID。", "evt_..."},
    {"{{event.eventType}}", "事件类型", "触发的事件类型，例如 block.updated 或 field.changed。", "block.updated"},
    {"{{event.entityType}}", "对象类型", "触发事件对应的主要对象类型。", "blocks"},
    {"{{event.entityId}}", "对象 ID", "触发事件对应的主要对象 ID。", "block-id"},
    {"{{event.actor}}", "操作者", "是谁造成了事件：user、ai、automation、sync。", "user"},
    {"{{event.source}}", "来源", "事件来自哪里：desktop、web、server、cli、sync 等。", "desktop"},
    {"{{now}}", "当前时间", "自动化运行时的当前时间戳。", "2026-07-08T12:00:00Z"},
    {"{{payload.actionId}}", "来源动作", "触发这个事件的动作 ID。", "blocks.updateContent"},
    {"{{payload.input.*}}", "动作输入", "触发动作输入里的任意嵌套值。", "{{payload.input.id}}"},
    {"{{payload.result.*}}", "动作结果", "触发动作结果里的任意嵌套值。", "{{payload.result.data.id}}"},
    {"{{entity.id}}", "当前对象 ID", "主要对象 ID 的别名。", "block-id"},
    {"{{entity.type}}", "当前对象类型", "主要对象类型的别名。", "blocks"},
    {"{{entityRow.*}}", "当前对象数据行", "能定位到数据库记录时，对应对象的原始字段。", "{{entityRow.title}}"},
    {"{{block.id}}", "块 ID", "当前块或相关块 ID。", "block-id"},
    {"{{block.content}}", "块正文", "当前块或相关块的正文。", "写提案"},
    {"{{block.pageId}}", "块所在页面 ID", "当前块所在页面 ID。", "page-id"},
    {"{{block.parentId}}", "父块 ID", "当前块有父块时的父块 ID。", "parent-block-id"},
    {"{{page.id}}", "页面 ID", "当前页面，或当前块所在页面的 ID。", "page-id"},
    {"{{page.title}}", "页面标题", "当前页面，或当前块所在页面的标题。", "项目 A"},
    {"{{parentBlock.id}}", "父块 ID", "当前块有父块时的父块对象 ID。", "parent-block-id"},
    {"{{parentBlock.content}}", "父块正文", "当前块有父块时的父块正文。", "项目任务"},
    {"{{supertag.id}}", "标签 ID", "事件或动作输入中能识别到的标签 ID。", "supertag-id"},
    {"{{field.id}}", "字段 ID", "事件或动作输入中能识别到的字段定义 ID。", "field-id"},
    {"{{field.oldValue}}", "字段旧值", "字段值变更前的值。", "todo"},
    {"{{field.newValue}}", "字段新值", "字段值变更后的值。", "done"},
    {"{{chain.id}}", "工作链 ID", "事件或动作输入中能识别到的工作链 ID。", "chain-id"},
    {"{{chainNode.id}}", "工作链节点 ID", "事件或动作输入中能识别到的工作链节点 ID。", "node-id"},
    {"{{chainTemplate.id}}", "工作链模板 ID", "事件或动作输入中能识别到的工作链模板 ID。", "template-id"},
    {"{{template.id}}", "模板 ID", "工作链模板的简短别名。", "template-id"},
    {"{{chainTemplateNode.key}}", "模板节点 Key", "工作链模板中的具体节点 key。", "review"},
    {"{{source.id}}", "资料 ID", "事件对象或数据中能识别到的资料 ID。", "source-id"},
    {"{{asset.id}}", "附件 ID", "事件对象或数据中能识别到的附件 ID。", "asset-id"},
    {"{{workbench.id}}", "工作台 ID", "事件对象或数据中能识别到的工作台 ID。", "workbench-id"},
    {"{{thought.id}}", "思考档案 ID", "工作台本地思考档案 ID。", "thought-id"},
    {"{{thought.thinkingState}}", "思考状态", "当前思考所处阶段。", "validating"},
    {"{{thought.contentType}}", "内容类型", "当前思考的内容分类。", "hypothesis"},
    {"{{marker.id}}", "辅助标识 ID", "卡住、搁置、冲突或复盘标识 ID。", "marker-id"},
    {"{{marker.markerType}}", "辅助标识类型", "当前辅助标识类型。", "review_due"},
    {"{{params.*}}", "链实例参数", "可执行链模板实例的参数快照。", "{{params.topic}}"},
    {"{{chain.id}}", "工作链 ID", "事件对象或数据中能识别到的工作链 ID。", "chain-id"},
    {"{{dashboard.id}}", "仪表盘 ID", "事件对象或数据中能识别到的仪表盘 ID。", "dashboard-id"},
    {"{{whiteboard.id}}", "白板 ID", "事件对象或数据中能识别到的白板 ID。", "whiteboard-id"},
    {"{{annotation.id}}", "批注 ID", "事件对象或数据中能识别到的批注 ID。", "annotation-id"},
    {"{{sourceHighlight.id}}", "资料高亮 ID", "事件对象或数据中能识别到的资料高亮 ID。", "highlight-id"},
    {"{{timeEntry.id}}", "手动时间块 ID", "事件对象或数据中能识别到的手动时间块 ID。", "time-entry-id"},
    {"{{timeEntry.startAt}}", "手动时间块开始时间", "当前对象是手动时间块时的开始时间。", "2026-07-08T09:00:00+08:00"},
    {"{{timeEntry.endAt}}", "手动时间块结束时间", "当前对象是手动时间块时的结束时间。", "2026-07-08T10:00:00+08:00"},
    {"{{pomodoro.id}}", "番茄钟记录 ID", "事件对象或数据中能识别到的番茄钟记录 ID。", "pomodoro-session-id"},
    {"{{pomodoro.status}}", "番茄钟状态", "当前对象是番茄钟记录时的状态。", "completed"},
  };
  return *list;
}

}  // namespace tavrin::automation

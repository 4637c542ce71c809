// Event dispatch: which enabled rules an event triggers (trigger, scope and
// conditions), the event and one run per matched rule stored in one
// savepoint, their actions rendered against the event's context, and the
// immediate runs executed at once. The rules live in rule_store.cc and
// rule_cache.cc, runs in runs.cc.
#include "services/automation/engine.h"

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_text.h"
#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/transaction.h"
#include "services/automation/context.h"
#include "services/automation/engine_internal.h"

namespace tavrin::automation {
namespace {

using OptText = std::optional<std::string>;

constexpr std::string_view kInsertEvent =
    "INSERT INTO automation_events(id,event_type,entity_type,entity_id,actor,source,payload_json,created_at)\n"
    "  VALUES(?1,?2,?3,?4,?5,?6,?7,?8)";
constexpr std::string_view kInsertRun =
    "INSERT INTO automation_rule_runs(id,rule_id,event_id,status,rendered_actions_json,run_mode,started_at)\n"
    "  VALUES(?1,?2,?3,?4,?5,?6,?7)";

// The run's status by the rule: first match wins.
std::string_view run_status_of(const AutomationRule& rule, bool& runs_now) {
  runs_now = false;
  if (rule.require_confirmation) return "pending_confirmation";
  for (const actions::ActionInvocation& a : rule.actions) {
    if (automation_input_is_destructive(a)) return "pending_confirmation";
  }
  if (rule.run_mode == "queued") return "queued";
  if (rule.run_mode == "manual") return "manual";
  runs_now = true;
  return "queued";
}

}  // namespace

Result<bool> automation_rule_scope_matches(db::Database& db, const AutomationRule& rule, const AutomationEvent& e) {
  const std::string expected = rule.scope_id.value_or("");
  const std::string& scope = rule.scope;
  if (scope.empty() || scope == "global") return true;
  if (scope == "entity") return e.entity_id == expected;
  if (scope == "block" || scope == "supertag") {
    OptText block = event_block_id(e);
    if (!block) return false;
    if (scope == "block") return *block == expected;
    return block_supertag_exists(db, *block, expected);
  }
  if (scope == "page") {
    OptText page = payload_string(e, "pageId");
    if (!page && (e.entity_type == "page" || e.entity_type == "pages")) page = e.entity_id;
    if (!page) {
      if (OptText block = event_block_id(e)) {
        TAVRIN_ASSIGN_OR_RETURN(auto obj, read_context_block(db, *block));
        if (obj && (*obj)["pageId"].is_string()) page = (*obj)["pageId"].get<std::string>();
      }
    }
    return page && *page == expected;
  }
  return false;
}
Result<AutomationDispatchSummary> dispatch_automation_event(db::Database& db, const AutomationEventInput& input,
                                                            uint32_t depth, const OptText& only_rule_id) {
  AutomationEvent event{.id = new_uuid_v4(),
                        .event_type = normalize_automation_event_type(input.event_type),
                        .entity_type = input.entity_type,
                        .entity_id = input.entity_id,
                        .actor = input.actor,
                        .source = input.source,
                        .payload = input.payload,
                        .created_at = now_rfc3339()};
  std::vector<AutomationRule> storage;
  TAVRIN_ASSIGN_OR_RETURN(const std::vector<AutomationRule>* all, cached_enabled_automation_rules(db, storage));
  std::vector<const AutomationRule*> kept;
  for (const AutomationRule& r : *all) {
    if (!trigger_event_matches(r.trigger_event, event.event_type)) continue;
    if (only_rule_id && r.id != *only_rule_id) continue;
    kept.push_back(&r);
  }
  AutomationDispatchSummary summary;
  summary.event_id = event.id;
  summary.rules_evaluated = kept.size();
  if (depth >= kAutomationDepthLimit) {
    summary.errors.emplace_back(kDepthLimitReached);
    return summary;
  }
  if (kept.empty()) return summary;
  // Copies: running actions may change the rules and reload the cache.
  std::vector<AutomationRule> matched;
  for (const AutomationRule* r : kept) {
    TAVRIN_ASSIGN_OR_RETURN(bool in_scope, automation_rule_scope_matches(db, *r, event));
    if (!in_scope) continue;
    TAVRIN_ASSIGN_OR_RETURN(bool holds, evaluate_automation_condition(db, r->conditions, event));
    if (holds) matched.push_back(*r);
  }
  summary.rules_matched = matched.size();
  if (matched.empty()) return summary;

  // One transaction (a savepoint inside the caller's) for the event, its
  // runs and their execution: a dispatch that fails keeps nothing, and the
  // dozen writes of each run share one commit instead of one each.
  TAVRIN_ASSIGN_OR_RETURN(db::Transaction txn,
                          db::Transaction::begin(db, db::TxnMode::kImmediate, "automation_dispatch"));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertEvent, event.id, event.event_type, event.entity_type, event.entity_id,
                                 event.actor, event.source, jsontext::compact(event.payload), event.created_at));
  // The event's context is the same for every action of every run: it reads
  // the event and workspace rows, and this loop writes only run rows. It is
  // built when the first action needs it, so rules without actions read
  // nothing.
  std::optional<json> context;
  std::vector<std::string> immediate;
  for (const AutomationRule& rule : matched) {
    std::string run_id = new_uuid_v4();
    std::string started = now_rfc3339();
    std::vector<actions::ActionInvocation> rendered;
    for (const actions::ActionInvocation& a : rule.actions) {
      if (!context) {
        TAVRIN_ASSIGN_OR_RETURN(json built, automation_entity_context(db, event));
        context = std::move(built);
      }
      actions::ActionInvocation r = a;
      r.input = render_template_value(a.input, *context);
      r.actor = "automation";
      r.source = event.source;
      r.request_id = run_id;
      r.depth = depth;
      rendered.push_back(std::move(r));
    }
    bool runs_now = false;
    std::string_view status = run_status_of(rule, runs_now);
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertRun, run_id, rule.id, event.id, status,
                                   write_invocation_list_json(rendered), rule.run_mode, started));
    if (runs_now) immediate.push_back(run_id);
  }
  for (const std::string& run_id : immediate) {
    TAVRIN_ASSIGN_OR_RETURN(AutomationDispatchSummary run, execute_automation_run(db, run_id, depth));
    summary.actions_executed += run.actions_executed;
    for (std::string& e : run.errors) summary.errors.push_back(std::move(e));
  }
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return summary;
}

}  // namespace tavrin::automation

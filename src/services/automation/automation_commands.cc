// Automation commands. Each command that writes runs in one transaction,
// so a command that answers an error keeps nothing; the failure records
// of runs are part of a successful answer and stay.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/transaction.h"
#include "services/automation/automation.h"
#include "services/automation/engine.h"
#include "services/automation/reports.h"

namespace tavrin::automation {
namespace {

using commands::CommandContext;

Result<AutomationRuleInput> read_input(const json& args, std::string_view key) {
  TAVRIN_ASSIGN_OR_RETURN(const json* value, args::require_value(args, key));
  return parse_automation_rule_input_value(*value);
}

// The event of emit_automation_event and debug_automation_event.
Result<AutomationEventInput> read_event(const json& args) {
  AutomationEventInput event;
  TAVRIN_ASSIGN_OR_RETURN(event.event_type, args::require_string(args, "eventType"));
  TAVRIN_ASSIGN_OR_RETURN(event.entity_type, args::require_string(args, "entityType"));
  TAVRIN_ASSIGN_OR_RETURN(event.entity_id, args::require_string(args, "entityId"));
  event.actor = args::optional_string(args, "actor").value_or("user");
  event.source = args::optional_string(args, "source").value_or("web");
  if (const json* payload = args::find(args, "payload")) event.payload = *payload;
  return event;
}

// Runs `op` in one IMMEDIATE transaction: its error rolls everything back.
template <class F>
Result<json> in_transaction(db::Database& db, F&& op) {
  TAVRIN_ASSIGN_OR_RETURN(db::Transaction txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "automation"));
  Result<json> out = op();
  if (!out.ok()) return out;
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return out;
}

Result<json> handle_list_rules(CommandContext& ctx, const json&) {
  return commands::reply(list_automation_rules(ctx.db()));
}

Result<json> handle_create_rule(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(AutomationRuleInput input, read_input(args, "input"));
  return commands::reply(create_automation_rule(ctx.db(), std::move(input)));
}

Result<json> handle_update_rule(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(AutomationRuleInput input, read_input(args, "input"));
  TAVRIN_ASSIGN_OR_RETURN(std::string id, args::require_string(args, "id"));
  return commands::reply(update_automation_rule(ctx.db(), id, std::move(input)));
}

Result<json> handle_delete_rule(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, args::require_string(args, "id"));
  return in_transaction(ctx.db(), [&]() -> Result<json> {
    TAVRIN_RETURN_IF_ERROR(delete_automation_rule(ctx.db(), id));
    return json(nullptr);
  });
}

Result<json> handle_set_enabled(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, args::require_string(args, "id"));
  TAVRIN_ASSIGN_OR_RETURN(bool enabled, args::require_bool(args, "enabled"));
  return commands::reply(set_automation_rule_enabled(ctx.db(), id, enabled));
}

Result<json> handle_emit_event(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(AutomationEventInput event, read_event(args));
  std::optional<std::string> rule_id = args::optional_string(args, "ruleId");
  return in_transaction(ctx.db(), [&] { return commands::reply(emit_automation_event(ctx.db(), event, 0, rule_id)); });
}

Result<json> handle_event_specs(CommandContext&, const json&) { return json(list_automation_event_specs()); }

Result<json> handle_run_pending(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, args::require_string(args, "id"));
  return in_transaction(ctx.db(), [&] { return commands::reply(execute_automation_run(ctx.db(), id, 0)); });
}

Result<json> handle_process_queue(CommandContext& ctx, const json& args) {
  uint64_t limit = 20;
  if (const json* given = args::find(args, "limit"); given && given->is_number_integer()) {
    if (given->is_number_unsigned() || given->get<int64_t>() >= 0) limit = given->get<uint64_t>();
  }
  return in_transaction(ctx.db(), [&] { return commands::reply(process_automation_queue(ctx.db(), limit)); });
}

Result<json> handle_list_pending(CommandContext& ctx, const json&) {
  return commands::reply(list_automation_pending_runs(ctx.db()));
}

Result<json> handle_cancel_pending(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, args::require_string(args, "id"));
  return in_transaction(ctx.db(), [&]() -> Result<json> {
    TAVRIN_RETURN_IF_ERROR(cancel_automation_pending_run(ctx.db(), id));
    return json(nullptr);
  });
}

Result<json> handle_rule_stats(CommandContext& ctx, const json&) {
  return commands::reply(list_automation_rule_stats(ctx.db()));
}

Result<json> handle_variables(CommandContext&, const json&) { return json(list_automation_variables()); }

Result<json> handle_explain(CommandContext&, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(AutomationRuleInput input, read_input(args, "input"));
  return commands::reply(explain_automation_rule(std::move(input)));
}

Result<json> handle_validate(CommandContext&, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(AutomationRuleInput input, read_input(args, "input"));
  return json(validate_automation_rule(std::move(input)));
}

Result<json> handle_debug(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(AutomationEventInput event, read_event(args));
  // Absent means no draft; a present value, null included, must read as a rule.
  std::optional<AutomationRuleInput> draft;
  if (const json* given = args::find(args, "draftRule")) {
    TAVRIN_ASSIGN_OR_RETURN(draft, parse_automation_rule_input_value(*given));
  }
  return commands::reply(debug_automation_event(ctx.db(), event, std::move(draft)));
}

}  // namespace

void install_automation() { install_automation_dispatcher(dispatch_automation_event); }

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "list_automation_rules", .summary = "List the automation rules, most recently changed first.",
         .handler = handle_list_rules});
  r.add({.name = "create_automation_rule", .summary = "Check and store a new automation rule.",
         .handler = handle_create_rule});
  r.add({.name = "update_automation_rule", .summary = "Check and replace every member of an automation rule.",
         .handler = handle_update_rule});
  r.add({.name = "delete_automation_rule",
         .summary = "Delete an automation rule with its runs, their logs and events, and its statistics.",
         .handler = handle_delete_rule});
  r.add({.name = "set_automation_rule_enabled", .summary = "Enable or disable an automation rule.",
         .handler = handle_set_enabled});
  r.add({.name = "emit_automation_event", .summary = "Dispatch an event to the automation rules.",
         .handler = handle_emit_event});
  r.add({.name = "list_automation_event_specs", .summary = "List the event types a rule can trigger on.",
         .handler = handle_event_specs});
  r.add({.name = "run_automation_pending_run", .summary = "Confirm or start a waiting automation run.",
         .handler = handle_run_pending});
  r.add({.name = "process_automation_queue", .summary = "Execute the oldest queued automation runs.",
         .handler = handle_process_queue});
  r.add({.name = "list_automation_pending_runs",
         .summary = "List the automation runs that wait, run or failed (at most 200).",
         .handler = handle_list_pending});
  r.add({.name = "cancel_automation_pending_run", .summary = "Cancel (delete) a waiting or failed automation run.",
         .handler = handle_cancel_pending});
  r.add({.name = "list_automation_rule_stats", .summary = "List each rule's run statistics summed over devices.",
         .handler = handle_rule_stats});
  r.add({.name = "list_automation_variables", .summary = "List the documented event variables of rule actions.",
         .handler = handle_variables});
  r.add({.name = "explain_automation_rule", .summary = "Check a rule and explain it in plain language.",
         .handler = handle_explain});
  r.add({.name = "validate_automation_rule",
         .summary = "Report a rule's problems, unknown variables, risk and effective run mode.",
         .handler = handle_validate});
  r.add({.name = "debug_automation_event",
         .summary = "Evaluate a made-up event against the stored rules (or a draft) without running anything.",
         .handler = handle_debug});
}

}  // namespace tavrin::automation

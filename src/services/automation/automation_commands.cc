// Automation commands. Each command that writes runs in one transaction,
// so a command that answers an error keeps nothing; the failure records
// of runs are part of a successful answer and stay.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/transaction.h"
#include "services/automation/automation.h"
#include "services/automation/automation_ops.h"
#include "services/automation/engine.h"

namespace tavrin::automation {
namespace {

using commands::CommandContext;

Result<AutomationRuleInput> read_input(const json& args, std::string_view key) {
  TAVRIN_ASSIGN_OR_RETURN(const json* value, args::require_value(args, key));
  return parse_automation_rule_input_value(*value);
}

// The event of emit_automation_event.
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

// The rule is checked before the id is read: a broken rule is the error
// even when the id is missing too.
Result<json> handle_update_rule(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(AutomationRuleInput input, read_input(args, "input"));
  TAVRIN_ASSIGN_OR_RETURN(std::string id, args::require_string(args, "id"));
  return commands::reply(update_automation_rule(ctx.db(), id, std::move(input)));
}

Result<json> handle_emit_event(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(AutomationEventInput event, read_event(args));
  std::optional<std::string> rule_id = args::optional_string(args, "ruleId");
  return in_transaction(ctx.db(), [&] { return commands::reply(emit_automation_event(ctx.db(), event, 0, rule_id)); });
}

Result<json> handle_process_queue(CommandContext& ctx, const json& args) {
  uint64_t limit = 20;
  if (const json* given = args::find(args, "limit"); given && given->is_number_integer()) {
    if (given->is_number_unsigned() || given->get<int64_t>() >= 0) limit = given->get<uint64_t>();
  }
  return in_transaction(ctx.db(), [&] { return commands::reply(process_automation_queue(ctx.db(), limit)); });
}

}  // namespace

void install_automation() { install_automation_dispatcher(dispatch_automation_event); }

// The declared operations, then those written out here: updating a rule
// (see its handler), emitting an event (no other door) and processing the
// queue (its count reads any non-negative integer).
void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  r.add({.name = "update_automation_rule", .summary = "Check and replace every member of an automation rule.",
         .handler = handle_update_rule});
  r.add({.name = "emit_automation_event", .summary = "Dispatch an event to the automation rules.",
         .handler = handle_emit_event});
  r.add({.name = "process_automation_queue", .summary = "Execute the oldest queued automation runs.",
         .handler = handle_process_queue});
}

}  // namespace tavrin::automation

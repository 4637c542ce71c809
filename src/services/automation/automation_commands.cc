// Automation commands. Each command that writes runs in one transaction,
// so a command that answers an error keeps nothing; the failure records
// of runs are part of a successful answer and stay.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "common/json_reader.h"
#include "db/transaction.h"
#include "services/automation/automation.h"
#include "services/automation/automation_ops.h"
#include "services/automation/engine.h"

namespace tavrin::automation {
namespace {

using commands::CommandContext;

// Runs `op` in one IMMEDIATE transaction: its error rolls everything back.
template <class F>
Result<json> in_transaction(db::Database& db, F&& op) {
  TAVRIN_ASSIGN_OR_RETURN(db::Transaction txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "automation"));
  Result<json> out = op();
  if (!out.ok()) return out;
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return out;
}

// The event's actor and source default to the client's; a payload given
// as null stays null.
// The actor is the caller's: a member named `actor` would take the
// command's signer before the arguments are read.
struct EmitArgs {
  std::string event_type;
  std::string entity_type;
  std::string entity_id;
  std::optional<std::string> given_actor;
  std::optional<std::string> source;
  std::optional<json> payload;
  std::optional<std::string> rule_id;
};

const jsonr::RecordShape<EmitArgs>& emit_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<EmitArgs>("struct EmitAutomationEventArgs");
    s->field<&EmitArgs::event_type>("eventType", jsonr::Presence::kRequired)
        .field<&EmitArgs::entity_type>("entityType", jsonr::Presence::kRequired)
        .field<&EmitArgs::entity_id>("entityId", jsonr::Presence::kRequired)
        .field<&EmitArgs::given_actor>("actor", jsonr::Presence::kOptional)
        .note("absent: `user`")
        .field<&EmitArgs::source>("source", jsonr::Presence::kOptional)
        .note("absent: `web`")
        .field<&EmitArgs::payload>("payload", jsonr::Presence::kOptional)
        .note("any value; rules read it as `{{payload.<path>}}` and test it with the `payload_*` conditions")
        .field<&EmitArgs::rule_id>("ruleId", jsonr::Presence::kOptional)
        .note("only this rule is tried");
    return s;
  }();
  return *s;
}

Result<json> emit_event(db::Database& db, const EmitArgs& a) {
  const AutomationEventInput event{a.event_type,
                                   a.entity_type,
                                   a.entity_id,
                                   a.given_actor.value_or("user"),
                                   a.source.value_or("web"),
                                   a.payload.value_or(json())};
  return in_transaction(db, [&] { return commands::reply(emit_automation_event(db, event, 0, a.rule_id)); });
}

constexpr ops::OperationEntry kAutomationCalls[] = {
    ops::declare<&emit_shape, &emit_event>(
        {.name = "emit_automation_event", .summary = "Dispatch an event to the automation rules."}),
};

Result<json> handle_process_queue(CommandContext& ctx, const json& args) {
  uint64_t limit = 20;
  if (const json* given = args::find(args, "limit"); given && given->is_number_integer()) {
    if (given->is_number_unsigned() || given->get<int64_t>() >= 0) limit = given->get<uint64_t>();
  }
  return in_transaction(ctx.db(), [&] { return commands::reply(process_automation_queue(ctx.db(), limit)); });
}

}  // namespace

void install_automation() { install_automation_dispatcher(dispatch_automation_event); }

// The declared operations, then the one written out here: processing the
// queue (its count reads any non-negative integer).
void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  commands::add_operations(r, kAutomationCalls);
  r.add({.name = "process_automation_queue",
         .summary = "Execute the oldest queued automation runs.",
         .args = {"?limit:u32"},
         .handler = handle_process_queue});
}

}  // namespace tavrin::automation

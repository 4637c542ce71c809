// Record shapes of the action records and their readers and writers.
#include "services/actions/actions_json.h"

#include <nlohmann/json.hpp>

#include "common/arg_doc.h"
#include "common/json_reader.h"
#include "services/actions/catalog.h"

namespace tavrin::actions {

// Maps the action records to and from JSON by way of one member table per record. Each
// record_shape overload builds its table on the first call and returns that same table afterwards;
// the readers and writers at the end only pick a table and let it do the work. A change to a
// member's key or place in a table therefore reaches the readers and writers that use it at once.
jsonr::ArgDoc action_id_doc() {
  static const auto* names = [] {
    auto* out = new std::vector<std::string_view>;
    // The list holds views of the ids, not copies, so the catalogue's id texts must stay alive for
    // as long as the list is used.
    for (const ActionDef& def : action_catalog()) out->push_back(def.id);
    return out;
  }();
  return jsonr::ArgDoc{.note = "as `list_actions` lists them", .values = {.what = "action id", .values = *names}};
}

namespace {

jsonr::ArgDoc action_input_doc() {
  return jsonr::ArgDoc{.type = "object",
                       .note =
                           "the action's input, as its `inputSchema` in `list_actions` gives it; in a rule, "
                           "texts may hold `{{event.id}}`-style placeholders filled from the event"};
}

}  // namespace

// The unnamed pointer is never read: its type alone selects the overload, so a null pointer will
// do.
const jsonr::RecordShape<ActionInvocation>& record_shape(const ActionInvocation*) {
  using jsonr::Presence;
  // The table is allocated once and never deleted, which keeps the returned reference valid until
  // the process ends. The language runs this initialiser a single time even when several threads
  // make the first call together.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ActionInvocation>("struct ActionInvocation");
    // The order of these calls is the order of the array form, so moving one changes what
    // positional callers mean. For example `["fields.setValue", {}, "ai"]` sets the action id, the
    // input and the actor, and leaves the other four members at their defaults.
    s->field<&ActionInvocation::action_id>("actionId", Presence::kRequired)
        .described_by(&action_id_doc)
        .field<&ActionInvocation::input>("input", Presence::kDefault)
        .described_by(&action_input_doc)
        .field<&ActionInvocation::actor>("actor", Presence::kDefault)
        .note("recorded with the invocation: `user`, `ai`, `automation` or `sync` by convention")
        .field<&ActionInvocation::source>("source", Presence::kDefault)
        .note("recorded with the invocation, as `desktop`, `web` or `agent`")
        .field<&ActionInvocation::request_id>("requestId", Presence::kDefault)
        .field<&ActionInvocation::dry_run>("dryRun", Presence::kDefault)
        .note("validates the input and logs the call without running the action")
        .field<&ActionInvocation::depth>("depth", Presence::kDefault)
        .note("how deep in automation the call is, 0 for a direct call; above 4 it raises no automation event");
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<EntityRef>& record_shape(const EntityRef*) {
  using jsonr::Presence;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<EntityRef>("struct EntityRef");
    s->field<&EntityRef::entity_type>("entityType", Presence::kRequired)
        .field<&EntityRef::entity_id>("entityId", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<ActionResult>& record_shape(const ActionResult*) {
  using jsonr::Presence;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ActionResult>("struct ActionResult");
    // In this file the table serves writing alone: the two result writers below use it, and no
    // reader does.
    s->field<&ActionResult::ok>("ok", Presence::kRequired)
        .field<&ActionResult::action_id>("actionId", Presence::kRequired)
        .field<&ActionResult::invocation_id>("invocationId", Presence::kRequired)
        .field<&ActionResult::data>("data", Presence::kRequired)
        .field<&ActionResult::changed_entities>("changedEntities", Presence::kRequired)
        .field<&ActionResult::created_entities>("createdEntities", Presence::kRequired)
        .field<&ActionResult::deleted_entities>("deletedEntities", Presence::kRequired)
        .field<&ActionResult::warnings>("warnings", Presence::kRequired)
        .field<&ActionResult::message>("message", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// No record exists yet at this point, so a typed null pointer stands in to select the table.
Result<ActionInvocation> parse_action_invocation_value(const json& value) {
  return jsonr::parse_record_value(record_shape(static_cast<const ActionInvocation*>(nullptr)), value);
}

// Only the text form can meet a repeated key, since a parsed JSON object already holds each key
// once.
Result<ActionInvocation> read_action_invocation_json(std::string_view text) {
  return jsonr::parse_record_text(record_shape(static_cast<const ActionInvocation*>(nullptr)), text);
}

json action_invocation_to_value(const ActionInvocation& invocation) {
  return record_shape(&invocation).to_value(invocation);
}

void write_action_invocation_json(const ActionInvocation& invocation, std::string& out) {
  record_shape(&invocation).append_text(invocation, out);
}

// This form is the answer of execute_action and of a hook run, and the `result` member of the
// automation event payload, so a renamed key shows in all three.
json action_result_to_value(const ActionResult& result) { return record_shape(&result).to_value(result); }

void write_action_result_json(const ActionResult& result, std::string& out) {
  record_shape(&result).append_text(result, out);
}

json entity_ref_to_value(const EntityRef& ref) { return record_shape(&ref).to_value(ref); }

void write_entity_ref_json(const EntityRef& ref, std::string& out) { record_shape(&ref).append_text(ref, out); }

}  // namespace tavrin::actions

// Workflow fields: a block's state moves only along the transitions its
// field's configuration allows, and every move is logged.
//
// States of one (block, field):
//   no stored value -> the block is in the initial state (initialStateId,
//                      else the first state); its first move may target
//                      the initial state or any state one transition away;
//   stored value s  -> a move to s is always allowed (and logged); a move to
//                      t != s needs the transition s -> t.
// Every successful move stores the target state and appends one event in
// the same transaction. A stored state that the configuration no longer
// lists stays current; transition_workflow cannot leave it, the batch
// writer can.
#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/supertags/field_values.h"
#include "db/supertags/field_values_internal.h"
#include "db/supertags/field_values_json.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags_internal.h"
#include "db/transaction.h"

namespace tavrin::supertags {

namespace internal {

bool workflow_has_state(const json& config, std::string_view state_id) {
  const json* states = member(config, "states");
  if (states == nullptr || !states->is_array()) return false;
  for (const json& state : *states) {
    const std::string* id = string_member(state, "id");
    if (id != nullptr && *id == state_id) return true;
  }
  return false;
}

constexpr std::string_view kInsertEvent = db::sql<"INSERT INTO workflow_transition_events (", kWorkflowEventColumns,
                                                  ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)">;

Status insert_workflow_event(db::Database& db, const WorkflowTransitionEvent& e) {
  return db::run(db, kInsertEvent, e.id, e.block_id, e.field_def_id, e.from_state_id, e.to_state_id, e.actor, e.note,
                 e.created_at);
}

}  // namespace internal

namespace {

// The state of a block that has never moved.
std::string initial_state(const json& config) {
  if (const std::string* initial = internal::string_member(config, "initialStateId")) return *initial;
  const json* states = internal::member(config, "states");
  if (states == nullptr || !states->is_array() || states->empty()) return "";
  const std::string* first = internal::string_member(states->front(), "id");
  return first != nullptr ? *first : "";
}

bool transition_allowed(const json& config, std::string_view from, std::string_view to) {
  const json* transitions = internal::member(config, "transitions");
  if (transitions == nullptr || !transitions->is_array()) return false;
  for (const json& t : *transitions) {
    const std::string* f = internal::string_member(t, "from");
    const std::string* g = internal::string_member(t, "to");
    if (f != nullptr && g != nullptr && *f == from && *g == to) return true;
  }
  return false;
}

}  // namespace

Result<WorkflowTransitionEvent> transition_workflow(db::Database& db, std::string_view block_id,
                                                    std::string_view field_id, std::string_view to_state_id,
                                                    std::string_view actor, std::string_view note) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "transition_workflow"));
  TAVRIN_ASSIGN_OR_RETURN(FieldDefinition field, get_field_definition(db, field_id));
  if (field.field_type != kFieldWorkflow) return Status::invalid_argument("Field is not a workflow");
  TAVRIN_ASSIGN_OR_RETURN(bool applies, block_has_supertag(db, block_id, field.supertag_id, true));
  if (!applies) return Status::invalid_argument("Workflow field does not apply to this block");
  TAVRIN_RETURN_IF_ERROR(validate_workflow_config(field.config));
  if (!internal::workflow_has_state(field.config, to_state_id)) {
    return Status::invalid_argument("Unknown workflow state: " + std::string(to_state_id));
  }
  // Any failure of this read counts as no stored state.
  auto stored = internal::stored_value(db, block_id, field_id);
  std::string current = stored.ok() && stored->has_value() ? **stored : initial_state(field.config);
  if (current != to_state_id && !transition_allowed(field.config, current, to_state_id)) {
    return Status::invalid_argument("Workflow transition is not allowed: " + current + " -> " +
                                    std::string(to_state_id));
  }
  auto written = upsert_field_value(db, block_id, field_id, to_state_id);
  if (!written.ok()) return written.status();
  WorkflowTransitionEvent event{new_uuid_v4(),
                                std::string(block_id),
                                std::string(field_id),
                                std::move(current),
                                std::string(to_state_id),
                                internal::workflow_actor(actor),
                                std::string(note),
                                now_rfc3339()};
  TAVRIN_RETURN_IF_ERROR(internal::insert_workflow_event(db, event));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return event;
}

constexpr std::string_view kHistory =
    db::sql<"SELECT ", kWorkflowEventColumns,
            " FROM workflow_transition_events WHERE block_id = ?1 AND field_def_id = ?2 "
            "ORDER BY created_at DESC, id DESC">;

Result<std::vector<WorkflowTransitionEvent>> get_workflow_history(db::Database& db, std::string_view block_id,
                                                                  std::string_view field_id) {
  return db::read_all<WorkflowTransitionEvent>(db, kHistory, block_id, field_id);
}

}  // namespace tavrin::supertags

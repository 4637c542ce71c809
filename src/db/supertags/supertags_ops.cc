// The supertag and workflow operations declared once for their commands,
// tools and actions: argument records, the facts of each door, the bodies.
#include "db/supertags/supertags_ops.h"

#include <cassert>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/supertags/field_values.h"
#include "db/supertags/field_values_json.h"
#include "db/supertags/supertags.h"
#include "db/supertags/supertags_json.h"

namespace tavrin::supertags {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

// ---- supertags ----

// Only the tool reads `fields` (its own body defines them on the new
// supertag); the member is declared for the tool's schema.
struct NewSupertagArgs {
  std::string name;
  std::string color = std::string(kDefaultSupertagColor);
  std::string icon;
  std::optional<std::string> parent_id;
  json fields;
};

std::string field_list_schema() {
  return R"({"type":"array","items":{"type":"object","properties":{"name":{"type":"string","minLength":1},)"
         R"("fieldType":{"type":"string","enum":)" +
         std::string(kFieldTypesJson) +
         R"(},"config":{"type":"object","description":"Field configuration; select and multi-select commonly use )"
         R"(an options array."}},"required":["name","fieldType"]}})";
}

// Any string names the parent, the empty one included (no supertag has
// that id, so the creation is refused).
const RecordShape<NewSupertagArgs>& new_supertag_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<NewSupertagArgs>("struct CreateSupertagArgs");
    s->field<&NewSupertagArgs::name>("name", Presence::kRequired)
        .schema(R"({"type":"string","minLength":1})")
        .field<&NewSupertagArgs::color>("color", Presence::kDefault)
        .schema(R"({"type":"string","default":")" + std::string(kDefaultSupertagColor) + R"("})")
        .field<&NewSupertagArgs::icon>("icon", Presence::kDefault)
        .schema(R"({"type":"string","default":""})")
        .field<&NewSupertagArgs::parent_id>("parentId", Presence::kOptional)
        .empty_is_value()
        .schema(R"({"type":["string","null"]})")
        .field<&NewSupertagArgs::fields>("fields", Presence::kDefault)
        .schema(field_list_schema());
    return s;
  }();
  return *s;
}

Result<Supertag> new_supertag_body(db::Database& db, const NewSupertagArgs& a) {
  return create_supertag(db, a.name, a.color, a.icon, a.parent_id);
}

// ---- workflows ----

struct WorkflowFieldArgs {
  std::string block_id;
  std::string field_def_id;
};

const RecordShape<WorkflowFieldArgs>& workflow_field_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<WorkflowFieldArgs>("struct WorkflowHistoryArgs");
    s->field<&WorkflowFieldArgs::block_id>("blockId", Presence::kRequired)
        .field<&WorkflowFieldArgs::field_def_id>("fieldDefId", Presence::kRequired);
    return s;
  }();
  return *s;
}

Result<std::vector<WorkflowTransitionEvent>> workflow_history_body(db::Database& db, const WorkflowFieldArgs& a) {
  return get_workflow_history(db, a.block_id, a.field_def_id);
}

// The actor is who the logged move names.
struct TransitionArgs {
  std::string block_id;
  std::string field_def_id;
  std::string to_state_id;
  std::string note;
  std::string actor;
};

const RecordShape<TransitionArgs>& transition_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<TransitionArgs>("struct TransitionWorkflowArgs");
    s->field<&TransitionArgs::block_id>("blockId", Presence::kRequired)
        .field<&TransitionArgs::field_def_id>("fieldDefId", Presence::kRequired)
        .field<&TransitionArgs::to_state_id>("toStateId", Presence::kRequired)
        .field<&TransitionArgs::note>("note", Presence::kDefault);
    return s;
  }();
  return *s;
}

Result<WorkflowTransitionEvent> transition_body(db::Database& db, const TransitionArgs& a) {
  return transition_workflow(db, a.block_id, a.field_def_id, a.to_state_id, a.actor, a.note);
}

const ops::OperationEntry kSupertagOperations[] = {
    // The tool also defines the fields it is given and answers both: it
    // keeps a body of its own over this record.
    declare<&new_supertag_shape, &new_supertag_body>({
        .name = "create_supertag",
        .summary = "Create a supertag, optionally under a parent supertag.",
        .tool_description = "Create a supertag, optionally inheriting from parentId and defining fields. Names must "
                            "be unique among siblings, but different parents may have children with the same name. "
                            "fieldType must match the UI field types. For select or multi-select fields, put options "
                            "in config. This creates the schema only; use apply_tag_to_block to attach it. Requires "
                            "user confirmation.",
        .mutates = true,
        .action_id = "supertags.create",
        .action_effect = ActionEffect::kCreated,
        .action_entity = "supertags",
    }),
    // The command lets its caller name the actor: it keeps a handler of
    // its own over this record.
    declare<&transition_shape, &transition_body>({
        .name = "transition_workflow",
        .summary = "Move a block's workflow field to a state along an allowed transition and log it.",
        .tool_description = "Move one optional workflow field to an allowed next state and append immutable "
                            "transition history. Generic field writes cannot change workflow state. Requires user "
                            "confirmation.",
        .mutates = true,
        .action_id = "workflows.transition",
        .action_effect = ActionEffect::kChanged,
        .action_entity = "workflow_transition_events",
    }),
    declare<&workflow_field_shape, &workflow_history_body>({
        .name = "get_workflow_history",
        .summary = "The logged moves of a block's workflow field, newest first.",
        .read_only = true,
        .tool_description = "Read immutable transition history for one workflow field on one block.",
    }),
};

}  // namespace

std::span<const ops::OperationEntry> operations() {
  return kSupertagOperations;
}

std::span<const ops::OperationEntry> operation(std::string_view name) {
  const ops::OperationEntry* op = ops::find_operation(operations(), name);
  assert(op != nullptr && "an operation the area declares");
  return {op, 1};
}

}  // namespace tavrin::supertags

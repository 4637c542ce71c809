// The supertag, field, tagging and workflow operations declared once for
// their commands, tools and actions: argument records, the facts of each
// door, the bodies.
#include "db/supertags/supertags_ops.h"

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "common/json_reader.h"
#include "db/blocks/blocks.h"
#include "db/blocks/blocks_json.h"
#include "db/supertags/field_values.h"
#include "db/supertags/field_values_json.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags.h"
#include "db/supertags/supertags_json.h"
#include "db/supertags/tagging.h"
#include "db/supertags/tagging_json.h"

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
  // The rule that it is not empty stands in the schema text of new_supertag_shape;
  // new_supertag_body hands the string to create_supertag as it was received.
  std::string name;
  // The initialiser is what a missing `color` leaves in the record. The schema text in
  // new_supertag_shape quotes the same constant as its default, so the advertised and the applied
  // colour change together.
  std::string color = std::string(kDefaultSupertagColor);
  std::string icon;
  // Without a value the new supertag is a root. An empty string is a value and does not mean a
  // root, which is why the shape marks the member empty_is_value.
  std::optional<std::string> parent_id;
  // Holds JSON null, not an empty list, when the key is missing; code that walks it has to allow
  // for that.
  json fields;
};

// The fields the tool defines, for the reference.
jsonr::ArgDoc new_fields_doc() {
  using jsonr::ArgDoc;
  // field_shape uses the same description for its own `config` member, where the member supplies
  // the key. As a nested entry of the `fields` list it has no such member around it, so the key is
  // set here by hand.
  ArgDoc config = field_config_doc();
  config.key = "config";
  return ArgDoc{.note = "read by the tool only, which defines them on the new supertag; the command passes them over",
                .members = {ArgDoc{.key = "name", .type = "string", .required = true},
                            ArgDoc{.key = "fieldType", .type = "string", .required = true, .values = kFieldTypeSet},
                            std::move(config)}};
}

// Spliced together as text, so each piece must leave the JSON open exactly where the next one
// continues: kFieldTypesJson lands right after "enum": and has to be a complete array by itself.
// It is wrapped in std::string because a literal and a string_view cannot be joined with +.
// Nothing here parses the result, so a lost brace would compile without complaint.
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
  // The lambda runs once, on the first call, and the language guards that against concurrent first
  // calls. The shape is held by pointer and not deleted, so the returned reference stays good
  // until the process ends, even while other statics are being destroyed. The other shape
  // functions here follow the same pattern.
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
        .schema(field_list_schema())
        .described_by(&new_fields_doc);
    return s;
  }();
  return *s;
}

// Leaves a.fields unread. With {"name":"Book"} create_supertag gets no parent and makes a root;
// with {"name":"Book","parentId":""} it gets an empty parent id and refuses.
Result<Supertag> new_supertag_body(db::Database& db, const NewSupertagArgs& a) {
  return create_supertag(db, a.name, a.color, a.icon, a.parent_id);
}

// The large listing is written as text straight from the records.
Result<std::string> listing_body(db::Database& db, const ops::NoArgs&) {
  // The result is finished JSON text, so the table declares this body with declare_text; plain
  // declare serves the bodies that return records or a status.
  return read_supertag_listing_text(db);
}

// A supertag or a field by its id.
struct IdArgs {
  // Carries no hint of which kind of id it is: the body that receives the record decides.
  std::string id;
};

// Shared by delete_supertag and delete_field. Both entries also name this key in entity_key, so
// renaming it here means changing it in those two places as well.
const RecordShape<IdArgs>& id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<IdArgs>("struct IdArgs");
    s->field<&IdArgs::id>("id", Presence::kRequired);
    return s;
  }();
  return *s;
}

// Takes the same record type as delete_field_body, so pairing the wrong body with an entry would
// still compile; the table entry is what keeps supertag ids and field ids apart.
Status delete_supertag_body(db::Database& db, const IdArgs& a) {
  return delete_supertag(db, a.id);
}

// ---- fields ----

// An absent configuration is an empty object; any present value, null
// included, is passed on as it is.
struct FieldArgs {
  // One member with two meanings lets a single record serve both operations. The key it is read
  // from, chosen in field_shape, tells the caller which id is wanted.
  std::string owner;  // the supertag of a new field, the field itself on a change
  std::string name;
  std::string field_type;
  // Since a missing key leaves {}, the body cannot tell "left out" from an explicit empty object.
  // An update_field call without `config` therefore passes {} to update_field and does not signal
  // that the stored configuration should be kept.
  json config = json::object();
};

// The owner's key is `owner_key`; the rest are the same for both.
RecordShape<FieldArgs>* field_shape(std::string_view expected, std::string_view owner_key) {
  // Makes a fresh shape on each call, so each caller keeps its result in a static. For example,
  // with owner_key "id" the input {"id":"f1","name":"Due","fieldType":"date"} reads as owner "f1",
  // name "Due", field_type "date" and config {}. The accepted types come from kFieldTypeSet, while
  // the tool schema lists those in kFieldTypesJson; the two must name the same types.
  auto* s = new RecordShape<FieldArgs>(expected);
  s->field<&FieldArgs::owner>(owner_key, Presence::kRequired)
      .field<&FieldArgs::name>("name", Presence::kRequired)
      .field<&FieldArgs::field_type>("fieldType", Presence::kRequired)
      .one_of(kFieldTypeSet)
      .field<&FieldArgs::config>("config", Presence::kDefault)
      .described_by(&field_config_doc);
  return s;
}

// A static of its own, apart from field_change_shape: the two shapes differ in their owner key and
// cannot share one object.
const RecordShape<FieldArgs>& new_field_shape() {
  static const auto* s = field_shape("struct DefineFieldArgs", "supertagId");
  return *s;
}

// Here `id` is the field's own id. The supertag is not among the arguments, so a change cannot ask
// for the field to move to another supertag.
const RecordShape<FieldArgs>& field_change_shape() {
  static const auto* s = field_shape("struct UpdateFieldArgs", "id");
  return *s;
}

// a.owner is the supertag id here. The first three values passed are all strings, so the compiler
// would not notice a swap; keep them in the order define_field expects.
Result<FieldDefinition> define_field_body(db::Database& db, const FieldArgs& a) {
  return define_field(db, a.owner, a.name, a.field_type, a.config);
}

// The same call form as define_field_body, but a.owner is now the id of the field. Name, type and
// configuration are passed together, so a caller who wants to change one of them has to send the
// others again.
Result<FieldDefinition> update_field_body(db::Database& db, const FieldArgs& a) {
  return update_field(db, a.owner, a.name, a.field_type, a.config);
}

// Receives a field id in the record that delete_supertag_body uses for supertag ids.
Status delete_field_body(db::Database& db, const IdArgs& a) {
  return delete_field(db, a.id);
}

// ---- a block's supertags and values ----

// The commands neither check nor supply the block's text: only the actions
// pass an expected and a new content.
struct BlockTagArgs {
  std::string block_id;
  std::string supertag_id;
};

// One shape for attaching and removing, with both keys required. It declares no key for an
// expected or a new content, which is why both bodies below have none to pass on.
const RecordShape<BlockTagArgs>& block_tag_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<BlockTagArgs>("struct BlockSupertagArgs");
    s->field<&BlockTagArgs::block_id>("blockId", Presence::kRequired)
        .field<&BlockTagArgs::supertag_id>("supertagId", Presence::kRequired);
    return s;
  }();
  return *s;
}

// The two empty options switch off the text comparison and the text write in attach_supertag, so
// this command leaves the block's content as it is. The returned list is empty when the tag was
// already there.
Result<std::vector<blocks::Block>> attach_body(db::Database& db, const BlockTagArgs& a) {
  return attach_supertag(db, a.block_id, a.supertag_id, std::nullopt, std::nullopt);
}

// Passing no new content does not mean that the text stays: remove_supertag then takes the inline
// anchors out of the stored text itself and writes the result if it differs.
Status remove_body(db::Database& db, const BlockTagArgs& a) {
  return remove_supertag(db, a.block_id, a.supertag_id, std::nullopt, std::nullopt);
}

// ---- workflows ----

struct WorkflowFieldArgs {
  std::string block_id;
  // A field definition's id, not that of a stored value; together with the block id it picks out
  // one workflow.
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

// Reads alone, to match the read_only flag of its entry.
Result<std::vector<WorkflowTransitionEvent>> workflow_history_body(db::Database& db, const WorkflowFieldArgs& a) {
  return get_workflow_history(db, a.block_id, a.field_def_id);
}

// The actor is who the logged move names.
struct TransitionArgs {
  std::string block_id;
  std::string field_def_id;
  std::string to_state_id;
  // Optional in both shapes; a missing key leaves it empty.
  std::string note;
  // Which shape read the record decides who may set this. transition_shape has no key for it, so
  // whatever signer the door supplies stands; signed_transition_shape lets a caller's text replace
  // it.
  std::string actor;
};

// Returns a shape that can still be changed, so that signed_transition_shape can add its extra
// member before publishing it as const. Each call allocates a separate object; sharing one would
// let the added `actor` key leak into transition_shape.
RecordShape<TransitionArgs>* new_transition_shape() {
  auto* s = new RecordShape<TransitionArgs>("struct TransitionWorkflowArgs");
  s->field<&TransitionArgs::block_id>("blockId", Presence::kRequired)
      .field<&TransitionArgs::field_def_id>("fieldDefId", Presence::kRequired)
      .field<&TransitionArgs::to_state_id>("toStateId", Presence::kRequired)
      .field<&TransitionArgs::note>("note", Presence::kDefault);
  return s;
}

// Used by the entry for the tool and the action. With no `actor` key declared, their callers have
// no argument through which to sign a move with another name.
const RecordShape<TransitionArgs>& transition_shape() {
  static const auto* s = new_transition_shape();
  return *s;
}

// The command's caller may name the actor: a text under `actor` replaces
// the door's signer, anything else leaves it.
const RecordShape<TransitionArgs>& signed_transition_shape() {
  // Takes the four common members from new_transition_shape, so a member added there reaches both
  // entries, and then adds the one that differs.
  static const auto* s = [] {
    auto* s = new_transition_shape();
    s->field<&TransitionArgs::actor>("actor", Presence::kDefault);
    return s;
  }();
  return *s;
}

// Serves both transition entries. The actor goes before the note, the reverse of their order in
// TransitionArgs; both are strings, so swapping them would compile and log the note as the actor.
Result<WorkflowTransitionEvent> transition_body(db::Database& db, const TransitionArgs& a) {
  return transition_workflow(db, a.block_id, a.field_def_id, a.to_state_id, a.actor, a.note);
}

// Names the entity for the three field entries, which keeps their spelling identical.
constexpr std::string_view kFieldsTable = "field_definitions";
// Shared because two entries carry the name transition_workflow and describe the same move; one
// text keeps them from drifting apart.
constexpr std::string_view kTransitionSummary =
    "Move a block's workflow field to a state along an allowed transition and log it.";

// Each declare pairs a shape with the body that takes its record, while call_with needs no record:
// its keys stand for the function's parameters after the database, in order, so "blockId",
// "supertagId" must keep that sequence. The order of entries matters for transition_workflow,
// where the one with command_door = false has to stay ahead of the command's. The initialisers
// must follow the member order of the entry type, and all values must be compile-time constants
// because the table is constexpr.
constexpr ops::OperationEntry kSupertagOperations[] = {
    ops::declare_text<&ops::no_args_shape, &listing_body>({
        .name = "list_supertags",
        .summary = "List all supertags with their effective fields, pinned first, then by name.",
        .read_only = true,
    }),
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
        .tool_groups = "tags_fields_templates",
        .preview = {.kind = "create", .entity = "supertag", .key = "name", .keys = "name,color,icon,parentId,fields"},
        .action_id = "supertags.create",
        .action_title = "创建标签类型",
        .action_description = "Create a supertag.",
        .action_optional = "color icon parentId",  // the fields are the tool's
        .action_effect = ActionEffect::kCreated,
        .action_entity = "supertags",
    }),
    declare<&id_shape, &delete_supertag_body>({
        .name = "delete_supertag",
        .summary = "Delete a supertag; its mentions become plain text and its children become roots.",
        .action_id = "supertags.delete",
        .action_title = "删除标签类型",
        .action_description = "Delete a supertag.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = "supertags",
        .entity_key = "id",
    }),
    ops::call_with<&count_supertag_instances>({
        .name = "count_supertag_instances",
        .summary = "The number of blocks carrying each supertag.",
        .read_only = true,
    }),
    ops::call_with<&preview_supertag_deletion, "id">({
        .name = "preview_supertag_deletion",
        .summary = "What deleting a supertag would touch; changes nothing.",
        .read_only = true,
    }),
    declare<&new_field_shape, &define_field_body>({
        .name = "define_field",
        .summary = "Add a typed field to a supertag.",
        .action_id = "fields.create",
        .action_title = "创建字段",
        .action_description = "Create a field definition.",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kFieldsTable,
    }),
    declare<&field_change_shape, &update_field_body>({
        .name = "update_field",
        .summary = "Replace a field's name, type and configuration.",
        .action_id = "fields.update",
        .action_title = "更新字段",
        .action_description = "Update a field definition.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kFieldsTable,
    }),
    declare<&id_shape, &delete_field_body>({
        .name = "delete_field",
        .summary = "Delete a field with its stored values.",
        .action_id = "fields.delete",
        .action_title = "删除字段",
        .action_description = "Delete a field definition.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kFieldsTable,
        .entity_key = "id",
    }),
    declare<&block_tag_shape, &attach_body>({
        .name = "attach_supertag",
        .summary = "Tag a block with a supertag; a first tag creates the supertag's template blocks below it.",
    }),
    declare<&block_tag_shape, &remove_body>({
        .name = "remove_supertag",
        .summary = "Remove a supertag from a block with its values and its inline mentions in the text.",
    }),
    ops::call_with<&preview_supertag_removal_from_block, "blockId", "supertagId">({
        .name = "preview_supertag_removal_from_block",
        .summary = "What removing a supertag from a block would touch; changes nothing.",
        .read_only = true,
    }),
    ops::call_with<&get_field_values, "blockId">({
        .name = "get_field_values",
        .summary = "A block's stored field values; relation values list their targets in order.",
        .read_only = true,
    }),
    ops::call_with<&get_field_values_computed, "blockId">({
        .name = "get_field_values_computed",
        .summary = "A block's stored field values with the values of its rollup and query relation fields.",
        .read_only = true,
    }),
    ops::call_with<&blocks::get_child_supertags, "parentBlockId">({
        .name = "get_child_supertags",
        .summary = "The supertags carried by a block's direct children, with those children.",
        .read_only = true,
    }),
    // The command lets its caller name the actor: it is the next entry.
    // This one, found first by name, is the tool's and the action's.
    declare<&transition_shape, &transition_body>({
        .name = "transition_workflow",
        .summary = kTransitionSummary,
        .tool_description = "Move one optional workflow field to an allowed next state and append immutable "
                            "transition history. Generic field writes cannot change workflow state. Requires user "
                            "confirmation.",
        .mutates = true,
        .tool_groups = "tags_fields_templates time_workflow",
        .preview = {.kind = "transition_workflow"},
        .action_id = "workflows.transition",
        .action_title = "转换工作流状态",
        .action_description = "Apply a validated workflow transition and record history.",
        .action_affects = "field_values, workflow_transition_events",
        .action_effect = ActionEffect::kChanged,
        .action_entity = "workflow_transition_events",
        .command_door = false,
    }),
    declare<&signed_transition_shape, &transition_body>({
        .name = "transition_workflow",
        .summary = kTransitionSummary,
    }),
    declare<&workflow_field_shape, &workflow_history_body>({
        .name = "get_workflow_history",
        .summary = "The logged moves of a block's workflow field, newest first.",
        .read_only = true,
        .tool_description = "Read immutable transition history for one workflow field on one block.",
        .tool_groups = "tags_fields_templates time_workflow",
    }),
};

}  // namespace

// The span points at the static table without copying it, so it stays valid for the whole run.
std::span<const ops::OperationEntry> operations() {
  return kSupertagOperations;
}

}  // namespace tavrin::supertags

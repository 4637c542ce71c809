// The workbench operations declared once for their commands, tools and
// actions: argument records, the facts of each door, the bodies.
//
// The command door reads the fields of a record it creates or changes from
// the nested object `input` (in_input), the id of the record (or of the
// thought it belongs to) from the top level; the tool and action doors read
// every member from the top level.
#include "db/workbenches/workbenches_ops.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/workbenches/workbenches.h"
#include "db/workbenches/workbenches_json.h"

namespace tavrin::workbenches {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

// These names are passed as action_entity in the table at the end of the file. Setting the focus
// reports the workbenches table and not the items table, because what changes is the workbench's
// active item.
constexpr std::string_view kWorkbenchesTable = "workbenches";
constexpr std::string_view kItemsTable = "workbench_items";
constexpr std::string_view kNotesTable = "workbench_notes";
constexpr std::string_view kProfilesTable = "workbench_thought_profiles";
constexpr std::string_view kMarkersTable = "workbench_thought_markers";
constexpr std::string_view kRelationsTable = "workbench_thought_relations";

// These constants are JSON text, not lists of C++ strings: enum_schema pastes them unchanged into
// a schema, so each must remain a valid JSON array. Roles, lanes and scopes are shared by adding
// and updating an item, which keeps both operations offering the same values.
constexpr std::string_view kRoles = R"(["focus","reference","input","decision","output"])";
constexpr std::string_view kLanes = R"(["focus","context","decisions","outputs","parking"])";
constexpr std::string_view kScopes = R"(["exact","subtree","page","live","snapshot"])";
// Shared by a thought's confidence and importance. Urgency looks similar but has its own values
// (now, soon, later) and is spelled out at its field.
constexpr std::string_view kLevels = R"(["low","medium","high"])";

// A string member's schema with an enumeration and, where given, its default.
std::string enum_schema(std::string_view values, std::string_view default_value = {}) {
  // Built by plain concatenation without escaping, so the arguments must not need any. With
  // kLevels and no default the result is {"type":"string","enum":["low","medium","high"]}.
  std::string out = R"({"type":"string","enum":)" + std::string(values);
  // An empty default means that no default key is written at all, so an empty string cannot be
  // declared as a default through this helper. With "reference" the text gains
  // ,"default":"reference" before the closing brace.
  if (!default_value.empty()) out += R"(,"default":")" + std::string(default_value) + "\"";
  return out + "}";
}

// Rules out the empty string only; a text made of spaces still satisfies minLength 1.
constexpr std::string_view kNonEmptyText = R"({"type":"string","minLength":1})";

// ---- list and create ----

struct ListArgs {
  // Must agree with the default written into the schema below: the two are separate literals and
  // nothing ties them together.
  bool include_archived = false;
};

// Each argument record has such a function, which declare pairs with a body in the operation
// table. The shape is built on first use and never freed, so the returned reference stays valid
// for the whole run.
const RecordShape<ListArgs>& list_shape() {
  // The inner s hides the static of the same name that is being initialized; the pointer returned
  // by the lambda is what the static keeps.
  static const auto* s = [] {
    auto* s = new RecordShape<ListArgs>("struct ListWorkbenchesArgs");
    s->field<&ListArgs::include_archived>("includeArchived", Presence::kDefault)
        .schema(R"({"type":"boolean","default":false})");
    return s;
  }();
  return *s;
}

// Bodies share one form, a database and a const argument record, so that declare can pair them
// with a shape. They do no checking of their own and only unpack the record for the database
// function.
Result<std::vector<Workbench>> list_body(db::Database& db, const ListArgs& a) {
  return list_workbenches(db, a.include_archived);
}

struct CreateArgs {
  std::string title;
  std::string goal;
  // The same false stands in the schema below, so the two have to be changed together.
  bool is_temporary = false;
  // No shape in this file declares a field for actor, so it is not among the arguments a caller
  // can name. It has to be filled in before the body runs, since the body passes it on as it is.
  std::string actor;
};

const RecordShape<CreateArgs>& create_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<CreateArgs>("struct CreateWorkbenchArgs");
    // in_input moves a member for the command door only. A command sends
    // {"input":{"title":"Plan"}}, while a tool or action sends {"title":"Plan"}; both fill the
    // same record.
    s->field<&CreateArgs::title>("title", Presence::kRequired).in_input().schema(kNonEmptyText)
        .field<&CreateArgs::goal>("goal", Presence::kDefault).in_input()
        .field<&CreateArgs::is_temporary>("isTemporary", Presence::kDefault).in_input()
        .schema(R"({"type":"boolean","default":false})");
    return s;
  }();
  return *s;
}

Result<Workbench> create_body(db::Database& db, const CreateArgs& a) {
  // Title and goal are both strings, so swapping them would still compile. The order has to follow
  // create_workbench.
  return create_workbench(db, a.title, a.goal, a.is_temporary, a.actor);
}

// ---- update and delete ----

// The patch's ten members are read alike by every door; only the tool door
// reads an empty text as leaving the member unchanged.
struct UpdateArgs : WorkbenchPatch {
  // Kept outside the patch because it selects the record and is not itself something to change.
  std::string workbench_id;
  std::string actor;
};

// The members named here as UpdateArgs members are inherited from WorkbenchPatch, so a value read
// through this shape lands directly in the patch and no copying step is needed before update_body
// hands it on.
const RecordShape<UpdateArgs>& update_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<UpdateArgs>("struct UpdateWorkbenchArgs");
    // The id is the one member without in_input. A command that pauses a workbench sends
    // {"workbenchId":"w1","input":{"status":"paused"}}, and the nine members left out stay unset.
    // No schema here has a default, since a default would suggest that an omitted member is reset.
    s->field<&UpdateArgs::workbench_id>("workbenchId", Presence::kRequired)
        .field<&UpdateArgs::title>("title", Presence::kOptional).in_input().schema(kNonEmptyText)
        .field<&UpdateArgs::description>("description", Presence::kOptional).in_input()
        .field<&UpdateArgs::goal>("goal", Presence::kOptional).in_input()
        .field<&UpdateArgs::definition_of_done>("definitionOfDone", Presence::kOptional).in_input()
        .field<&UpdateArgs::next_action>("nextAction", Presence::kOptional).in_input()
        .field<&UpdateArgs::summary>("summary", Presence::kOptional).in_input()
        .field<&UpdateArgs::status>("status", Presence::kOptional).in_input()
        .schema(enum_schema(R"(["active","paused","completed","archived"])"))
        .field<&UpdateArgs::ai_scope>("aiScope", Presence::kOptional).in_input()
        .schema(enum_schema(R"(["workbench","workspace"])"))
        .field<&UpdateArgs::allow_workspace_search>("allowWorkspaceSearch", Presence::kOptional).in_input()
        .field<&UpdateArgs::allow_mutations>("allowMutations", Presence::kOptional).in_input();
    return s;
  }();
  return *s;
}

Result<Workbench> update_body(db::Database& db, const UpdateArgs& a) {
  // The record is passed a second time as its WorkbenchPatch base, so the id and the actor do not
  // travel with the patch and are given separately.
  return update_workbench(db, a.workbench_id, a, a.actor);
}

// Has no actor, unlike the other id records in this file, because delete_workbench takes none.
struct WorkbenchIdArgs {
  std::string workbench_id;
};

const RecordShape<WorkbenchIdArgs>& workbench_id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<WorkbenchIdArgs>("struct WorkbenchIdArgs");
    s->field<&WorkbenchIdArgs::workbench_id>("workbenchId", Presence::kRequired);
    return s;
  }();
  return *s;
}

// Returns a bare Status, as there is no record left to hand back. That is why the table entries
// with the effect kDeleted name an entity_key: the id is to be found among the arguments, here
// under workbenchId, not in a result.
Status delete_body(db::Database& db, const WorkbenchIdArgs& a) {
  return delete_workbench(db, a.workbench_id);
}

// ---- items ----

// The actor both signs the event and is who the item says added it.
struct AddItemArgs : NewWorkbenchItem {
  std::string workbench_id;
  std::string actor;
};

// Combines the workbench id from the top level with the members of NewWorkbenchItem, which the
// command door reads from input.
const RecordShape<AddItemArgs>& add_item_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<AddItemArgs>("struct AddWorkbenchItemArgs");
    // targetType is the one enumerated member in this file that has one_of(kTargetTypes) besides
    // its schema text, so a new kind of target has to be added in both places. The two raw strings
    // are adjacent literals that join into a single array; the comma at the end of the first is
    // needed. The defaults shown for role, lane and scope should match what a fresh
    // NewWorkbenchItem holds, because add_item_body fills nothing in.
    s->field<&AddItemArgs::workbench_id>("workbenchId", Presence::kRequired)
        .field<&AddItemArgs::target_type>("targetType", Presence::kRequired).in_input().one_of(kTargetTypes)
        .schema(enum_schema(R"(["page","block","saved_view","chain","source","source_highlight","annotation",)"
                            R"("whiteboard","dashboard"])"))
        .field<&AddItemArgs::target_id>("targetId", Presence::kRequired).in_input()
        .field<&AddItemArgs::role>("role", Presence::kDefault).in_input().schema(enum_schema(kRoles, "reference"))
        .field<&AddItemArgs::lane>("lane", Presence::kDefault).in_input().schema(enum_schema(kLanes, "context"))
        .field<&AddItemArgs::scope>("scope", Presence::kDefault).in_input().schema(enum_schema(kScopes, "exact"))
        .field<&AddItemArgs::note>("note", Presence::kDefault).in_input();
    return s;
  }();
  return *s;
}

Result<WorkbenchItem> add_item_body(db::Database& db, const AddItemArgs& a) {
  // The actor goes in twice, once for each of the two uses named at the record. A caller cannot
  // make them differ through this operation.
  return add_workbench_item(db, a.workbench_id, a, a.actor, a.actor);
}

struct UpdateItemArgs : WorkbenchItemPatch {
  // The item id is enough to find the record, so no workbench id is asked for.
  std::string item_id;
  std::string actor;
};

// Reuses the role, lane and scope lists from adding an item but without their defaults: an omitted
// role must stay as it is and not fall back to "reference".
const RecordShape<UpdateItemArgs>& update_item_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<UpdateItemArgs>("struct UpdateWorkbenchItemArgs");
    // The target's type and id are not offered, so an item cannot be pointed at another object
    // this way. State, position and pinned, on the other hand, can be set here but not when the
    // item is added.
    s->field<&UpdateItemArgs::item_id>("itemId", Presence::kRequired)
        .field<&UpdateItemArgs::role>("role", Presence::kOptional).in_input().schema(enum_schema(kRoles))
        .field<&UpdateItemArgs::state>("state", Presence::kOptional).in_input()
        .schema(enum_schema(R"(["open","in_progress","resolved","dismissed"])"))
        .field<&UpdateItemArgs::lane>("lane", Presence::kOptional).in_input().schema(enum_schema(kLanes))
        .field<&UpdateItemArgs::scope>("scope", Presence::kOptional).in_input().schema(enum_schema(kScopes))
        .field<&UpdateItemArgs::note>("note", Presence::kOptional).in_input()
        .field<&UpdateItemArgs::position>("position", Presence::kOptional).in_input()
        .field<&UpdateItemArgs::pinned>("pinned", Presence::kOptional).in_input();
    return s;
  }();
  return *s;
}

Result<WorkbenchItem> update_item_body(db::Database& db, const UpdateItemArgs& a) {
  // As in update_body, the record doubles as the patch through its base class, so only members
  // that were given are set in it.
  return update_workbench_item(db, a.item_id, a, a.actor);
}

// Shared by removing an item and marking it seen, which is why it carries an actor that only the
// first of them uses.
struct ItemIdArgs {
  std::string item_id;
  std::string actor;
};

const RecordShape<ItemIdArgs>& item_id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<ItemIdArgs>("struct WorkbenchItemIdArgs");
    s->field<&ItemIdArgs::item_id>("itemId", Presence::kRequired);
    return s;
  }();
  return *s;
}

// Removes the reference from the workbench; the page, block or other object it points to is not
// named in the call.
Status remove_item_body(db::Database& db, const ItemIdArgs& a) {
  return remove_workbench_item(db, a.item_id, a.actor);
}

Result<WorkbenchItem> mark_seen_body(db::Database& db, const ItemIdArgs& a) {
  // The record's actor is left out because mark_workbench_item_seen has no parameter for it. The
  // updated item is returned, so the caller gets the new state without a second read.
  return mark_workbench_item_seen(db, a.item_id);
}

// Any string names the item, the empty one included; anything else clears
// the focus.
struct FocusArgs {
  std::string workbench_id;
  // Unset means clear the focus, not leave it unchanged, which is the opposite of what an unset
  // optional means in the update records.
  std::optional<std::string> item_id;
  std::string actor;
};

const RecordShape<FocusArgs>& focus_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<FocusArgs>("struct SetWorkbenchFocusArgs");
    // The extra calls on itemId belong together. Reading treats it as optional, so null ends as an
    // unset value, while listed_required makes the published schema ask for the key, so that
    // clearing is stated and not the result of forgetting it. empty_is_value keeps "" as a string:
    // dropped as an empty text, it would clear the focus instead of being looked up. So "i1"
    // focuses that item, null clears, and "" is passed on as an id.
    s->field<&FocusArgs::workbench_id>("workbenchId", Presence::kRequired)
        .field<&FocusArgs::item_id>("itemId", Presence::kOptional)
        .empty_is_value()
        .listed_required()
        .schema(R"({"type":["string","null"]})");
    return s;
  }();
  return *s;
}

Result<Workbench> focus_body(db::Database& db, const FocusArgs& a) {
  // The optional is passed on as it is, so setting and clearing go through the same call.
  return set_workbench_focus(db, a.workbench_id, a.item_id, a.actor);
}

// ---- notes ----

struct CreateNoteArgs {
  std::string workbench_id;
  // Unset for a note that belongs to the workbench and not to one of its items.
  std::optional<std::string> item_id;
  std::string note_type;
  std::string content;
  std::string actor;
};

// No member is marked in_input, so the command door reads a note's fields from the top level,
// unlike those of a workbench or an item. Adding in_input here would change the form that commands
// have to send.
const RecordShape<CreateNoteArgs>& create_note_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<CreateNoteArgs>("struct CreateWorkbenchNoteArgs");
    s->field<&CreateNoteArgs::workbench_id>("workbenchId", Presence::kRequired)
        .field<&CreateNoteArgs::item_id>("itemId", Presence::kOptional)
        .field<&CreateNoteArgs::note_type>("noteType", Presence::kRequired)
        .schema(enum_schema(R"(["todo","question","decision","note"])"))
        .field<&CreateNoteArgs::content>("content", Presence::kRequired)
        .schema(kNonEmptyText);
    return s;
  }();
  return *s;
}

Result<WorkbenchNote> create_note_body(db::Database& db, const CreateNoteArgs& a) {
  // Type and content are neighbouring strings and must keep this order. The record has no title,
  // so the title of a new note is not something a caller can choose here. The tool for this body
  // is called record_workbench_note, not by the operation's name.
  return create_workbench_note(db, a.workbench_id, a.item_id, a.note_type, a.content, a.actor);
}

struct UpdateNoteArgs {
  std::string note_id;
  // Unset leaves the content alone; a status change alone, such as
  // {"noteId":"n1","status":"resolved"}, therefore does not need to repeat the text.
  std::optional<std::string> content;
  std::optional<std::string> status;
  std::string actor;
};

// Like creating a note, this takes its members from the top level at the command door too. The
// schema offers no way to empty a note: content must have at least one character.
const RecordShape<UpdateNoteArgs>& update_note_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<UpdateNoteArgs>("struct UpdateWorkbenchNoteArgs");
    s->field<&UpdateNoteArgs::note_id>("noteId", Presence::kRequired)
        .field<&UpdateNoteArgs::content>("content", Presence::kOptional)
        .schema(kNonEmptyText)
        .field<&UpdateNoteArgs::status>("status", Presence::kOptional)
        .schema(enum_schema(R"(["open","resolved","dismissed"])"));
    return s;
  }();
  return *s;
}

// Passes both optionals on without checking that at least one is set, so a call with nothing but a
// noteId still reaches update_workbench_note.
Result<WorkbenchNote> update_note_body(db::Database& db, const UpdateNoteArgs& a) {
  return update_workbench_note(db, a.note_id, a.content, a.status, a.actor);
}

struct NoteIdArgs {
  // The only argument a caller names; the workbench is not asked for, although the event types
  // around it belong to one.
  std::string note_id;
  std::string actor;
};

const RecordShape<NoteIdArgs>& note_id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<NoteIdArgs>("struct WorkbenchNoteIdArgs");
    s->field<&NoteIdArgs::note_id>("noteId", Presence::kRequired);
    return s;
  }();
  return *s;
}

Status delete_note_body(db::Database& db, const NoteIdArgs& a) {
  // The actor goes along here, in contrast to deleting a whole workbench.
  return delete_workbench_note(db, a.note_id, a.actor);
}

// ---- thoughts ----

// The patch's six texts and its detail, which counts whenever the key is
// there (null included).
struct UpdateThoughtArgs : WorkbenchThoughtPatch {
  std::string profile_id;
  // Kept apart from the patch's own detail member so that it can be read as plain json. The
  // optional separates two cases that a bare json would merge: no key leaves it unset, while a
  // null value sets it to JSON null.
  std::optional<json> given_detail;
  std::string actor;
};

// Fills the texts of the inherited patch directly, but the detail goes to given_detail and reaches
// the patch only in update_thought_body.
const RecordShape<UpdateThoughtArgs>& update_thought_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<UpdateThoughtArgs>("struct UpdateWorkbenchThoughtArgs");
    // None of the enumerations has a default, so an omitted rating is not reset. Detail has a note
    // in place of a schema because its form is left open. Where an enumeration is split over two
    // raw strings, the literals join into one array, so the comma before the break must stay.
    s->field<&UpdateThoughtArgs::profile_id>("profileId", Presence::kRequired)
        .field<&UpdateThoughtArgs::content_type>("contentType", Presence::kOptional).in_input()
        .schema(enum_schema(R"(["question","idea","hypothesis","evidence","option","judgment","decision","action",)"
                            R"("principle"])"))
        .field<&UpdateThoughtArgs::thinking_state>("thinkingState", Presence::kOptional).in_input()
        .schema(enum_schema(R"(["capturing","needs_clarification","exploring","hypothesizing","validating",)"
                            R"("weighing","judged","decided","distilled"])"))
        .field<&UpdateThoughtArgs::confidence>("confidence", Presence::kOptional).in_input()
        .schema(enum_schema(kLevels))
        .field<&UpdateThoughtArgs::importance>("importance", Presence::kOptional).in_input()
        .schema(enum_schema(kLevels))
        .field<&UpdateThoughtArgs::urgency>("urgency", Presence::kOptional).in_input()
        .schema(enum_schema(R"(["now","soon","later"])"))
        .field<&UpdateThoughtArgs::impact_scope>("impactScope", Presence::kOptional).in_input()
        .schema(enum_schema(R"(["current_task","current_project","multiple_projects","long_term_principle"])"))
        .field<&UpdateThoughtArgs::given_detail>("detail", Presence::kOptional).in_input()
        .note("any value, stored as the thought's detail as given (null included)");
    return s;
  }();
  return *s;
}

Result<WorkbenchThoughtProfile> update_thought_body(db::Database& db, const UpdateThoughtArgs& a) {
  // Copies only the WorkbenchThoughtPatch part of the record. The copy is needed because the
  // record is const and the detail still has to be put into the patch.
  WorkbenchThoughtPatch patch = a;
  // Tests whether the key was given, not what it holds. {"detail":null} sets the patch's detail to
  // a JsonValue with null, and false or {} are taken over just the same; without the key the
  // patch's detail is left as it was. Testing the value instead would make it impossible to store
  // null.
  if (a.given_detail) patch.detail = JsonValue(*a.given_detail);
  return update_workbench_thought(db, a.profile_id, patch, a.actor);
}

// The marker's metadata is the given value (null included), else the
// empty object.
struct AddMarkerArgs : NewThoughtMarker {
  std::string profile_id;
  // Read as optional json for the same reason as a thought's detail, but being unset means
  // something else here: the new marker keeps the metadata it starts with.
  std::optional<json> given_metadata;
  std::string actor;
};

const RecordShape<AddMarkerArgs>& add_marker_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<AddMarkerArgs>("struct CreateWorkbenchThoughtMarkerArgs");
    // profileId names the thought that gets the marker and so stays at the top level;
    // relatedProfileId names a second thought and is part of the marker itself, hence in input.
    // Subtype, reason and resume condition are defaulted texts, while remindAt may stay unset.
    s->field<&AddMarkerArgs::profile_id>("profileId", Presence::kRequired)
        .field<&AddMarkerArgs::marker_type>("markerType", Presence::kRequired).in_input()
        .schema(enum_schema(R"(["blocked","shelved","overturned","conflicted","review_due"])"))
        .field<&AddMarkerArgs::subtype>("subtype", Presence::kDefault).in_input()
        .field<&AddMarkerArgs::reason>("reason", Presence::kDefault).in_input()
        .field<&AddMarkerArgs::resume_condition>("resumeCondition", Presence::kDefault).in_input()
        .field<&AddMarkerArgs::related_profile_id>("relatedProfileId", Presence::kOptional).in_input()
        .field<&AddMarkerArgs::remind_at>("remindAt", Presence::kOptional).in_input()
        .field<&AddMarkerArgs::given_metadata>("metadata", Presence::kOptional).in_input()
        .note("any value, stored with the marker as given; absent: {}");
    return s;
  }();
  return *s;
}

Result<WorkbenchThoughtMarker> add_marker_body(db::Database& db, const AddMarkerArgs& a) {
  // A copy of the NewThoughtMarker part that can be changed, with its initial metadata still in
  // place.
  NewThoughtMarker marker = a;
  // Overwrites the metadata only if the key was given. {"metadata":null} stores null and
  // {"metadata":{"k":1}} stores that object, while a call without the key leaves the marker's own
  // value.
  if (a.given_metadata) marker.metadata = JsonValue(*a.given_metadata);
  return create_workbench_thought_marker(db, a.profile_id, marker, a.actor);
}

struct ResolveMarkerArgs {
  std::string marker_id;
  // A plain string and not an optional: the new status has to be stated, there is no implied
  // "resolved".
  std::string status;
  std::string actor;
};

// The list includes active, so the operation also reopens a marker. Both members are read from the
// top level at each door.
const RecordShape<ResolveMarkerArgs>& resolve_marker_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<ResolveMarkerArgs>("struct ResolveWorkbenchThoughtMarkerArgs");
    s->field<&ResolveMarkerArgs::marker_id>("markerId", Presence::kRequired)
        .field<&ResolveMarkerArgs::status>("status", Presence::kRequired)
        .schema(enum_schema(R"(["active","resolved","dismissed"])"));
    return s;
  }();
  return *s;
}

Result<WorkbenchThoughtMarker> resolve_marker_body(db::Database& db, const ResolveMarkerArgs& a) {
  // Id and status are both strings, so their order is not checked by the compiler. The function
  // gets the status as given, whatever the word resolve in its name suggests.
  return resolve_workbench_thought_marker(db, a.marker_id, a.status, a.actor);
}

struct LinkArgs {
  // Source and target give the relation its direction: with "supports", p1 as source and p2 as
  // target says that p1 supports p2, not the reverse.
  std::string source_profile_id;
  std::string target_profile_id;
  std::string relation_type;
  std::string description;
  std::string actor;
};

const RecordShape<LinkArgs>& link_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<LinkArgs>("struct CreateWorkbenchThoughtRelationArgs");
    // Both ends are part of the new relation and neither one owns it, so even the ids come from
    // input at the command door:
    // {"input":{"sourceProfileId":"p1","targetProfileId":"p2","relationType":"supports"}}. No
    // workbench is named, as the caller supplies only the two thoughts.
    s->field<&LinkArgs::source_profile_id>("sourceProfileId", Presence::kRequired).in_input()
        .field<&LinkArgs::target_profile_id>("targetProfileId", Presence::kRequired).in_input()
        .field<&LinkArgs::relation_type>("relationType", Presence::kRequired).in_input()
        .schema(enum_schema(R"(["supports","opposes","validates","conflicts_with","overturns","basis_for",)"
                            R"("alternative_to","derived_from"])"))
        .field<&LinkArgs::description>("description", Presence::kDefault).in_input();
    return s;
  }();
  return *s;
}

Result<WorkbenchThoughtRelation> link_body(db::Database& db, const LinkArgs& a) {
  // Five strings in a row, so a swapped pair would compile and, for the two profiles, quietly turn
  // the relation around.
  return create_workbench_thought_relation(db, a.source_profile_id, a.target_profile_id, a.relation_type,
                                           a.description, a.actor);
}

struct RelationIdArgs {
  // The relation's own id, not that of either thought, so two thoughts linked by several relations
  // can lose one and keep the others.
  std::string relation_id;
  std::string actor;
};

const RecordShape<RelationIdArgs>& relation_id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<RelationIdArgs>("struct WorkbenchThoughtRelationIdArgs");
    s->field<&RelationIdArgs::relation_id>("relationId", Presence::kRequired);
    return s;
  }();
  return *s;
}

Status unlink_body(db::Database& db, const RelationIdArgs& a) {
  // Only the relation's id and the actor are passed; the two thoughts are not named. Like the
  // other deleting bodies it returns no record, so its table entry names relationId as entity_key.
  return delete_workbench_thought_relation(db, a.relation_id, a.actor);
}

// Each entry ties a shape and a body to the texts of its doors. Designated initializers must
// follow the order in which the members are declared, so a new one cannot simply go at the end.
// Entries without tool texts, such as delete_workbench, or without an action_id, such as
// list_workbenches, leave those members at their defaults. Here mutates goes with the tools whose
// text asks for user confirmation. When a shape gains a member, check the comma-separated preview
// keys as well: they repeat the JSON names by hand.
constexpr ops::OperationEntry kOperations[] = {
    declare<&list_shape, &list_body>({
        .name = "list_workbenches",
        .summary = "List workbenches, most recently changed first; archived ones with includeArchived.",
        .read_only = true,
        .tool_description = "List task workbenches with goals, next actions, status, and AI scope. The legacy chain "
                            "workspace is a separate feature.",
        .tool_groups = "workbench_context",
    }),
    declare<&create_shape, &create_body>({
        .name = "create_workbench",
        .summary = "Create a workbench from input {title, goal, isTemporary}.",
        .tool_description = "Create an independent task workbench with a title and optional goal. It does not "
                            "create or modify a Chain. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "workbench_context",
        .preview = {.kind = "create", .entity = "workbench", .key = "title", .keys = "title,goal,isTemporary"},
        .action_id = "workbenches.create",
        .action_title = "创建工作台",
        .action_description = "Create a workbench.",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kWorkbenchesTable,
    }),
    declare<&update_shape, &update_body>({
        .name = "update_workbench",
        .summary = "Change a workbench's task fields, status and assistant permissions.",
        .tool_description = "Update task-memory fields or lifecycle status on a workbench. Omitted fields remain "
                            "unchanged. Read get_workbench_context first. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "workbench_context",
        .preview = {.kind = "update_workbench"},
        .action_id = "workbenches.update",
        .action_title = "更新工作台",
        .action_description = "Update a workbench.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kWorkbenchesTable,
    }),
    declare<&workbench_id_shape, &delete_body>({
        .name = "delete_workbench",
        .summary = "Delete a workbench with everything attached to it.",
        .action_id = "workbenches.delete",
        .action_title = "删除工作台",
        .action_description = "Delete a workbench.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kWorkbenchesTable,
        .entity_key = "workbenchId",
    }),
    declare<&add_item_shape, &add_item_body>({
        .name = "add_workbench_item",
        .summary = "Place a page, block, view, chain, source, highlight, annotation or board on a workbench.",
        .tool_description = "Add a reference to an existing business object without copying or changing that "
                            "object. The target must exist at insertion time. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "workbench_context",
        .preview = {.kind = "create",
                    .entity = "workbench_item",
                    .key = "targetId",
                    .keys = "workbenchId,targetType,targetId,role,lane,scope,note"},
        .action_id = "workbenches.addItem",
        .action_title = "添加工作台材料",
        .action_description = "Add workbench item.",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kItemsTable,
    }),
    declare<&update_item_shape, &update_item_body>({
        .name = "update_workbench_item",
        .summary = "Change an item's role, state, lane, scope, note, position or pin.",
        .tool_description = "Change only task metadata for a referenced workbench item. This never changes the "
                            "underlying page, block, query, chain, source, annotation, whiteboard, or dashboard. "
                            "Requires user confirmation.",
        .mutates = true,
        .tool_groups = "workbench_context",
        .preview = {.kind = "update_workbench_item"},
        .action_id = "workbenches.updateItem",
        .action_title = "更新工作台材料",
        .action_description = "Update workbench item.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kItemsTable,
    }),
    // The tool answers what was removed and that the object stays: it
    // keeps a body of its own over this record.
    declare<&item_id_shape, &remove_item_body>({
        .name = "remove_workbench_item",
        .summary = "Take an item off its workbench.",
        .tool_description = "Remove a reference from a task workbench while retaining the referenced business "
                            "object. Never use this to claim the original object was deleted. Requires user "
                            "confirmation.",
        .mutates = true,
        .tool_groups = "workbench_context",
        .preview = {.kind = "remove_workbench_item"},
        .action_id = "workbenches.removeItem",
        .action_title = "移除工作台材料",
        .action_description = "Remove workbench item.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kItemsTable,
        .entity_key = "itemId",
    }),
    declare<&item_id_shape, &mark_seen_body>({
        .name = "mark_workbench_item_seen",
        .summary = "Mark an item's target as seen now.",
    }),
    declare<&focus_shape, &focus_body>({
        .name = "set_workbench_focus",
        .summary = "Set or clear the item a workbench is focused on.",
        .tool_description = "Set or clear the single current focus item for a workbench. The item must belong to "
                            "that workbench. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "workbench_context",
        .preview = {.kind = "set_workbench_focus"},
        .action_id = "workbenches.setFocus",
        .action_title = "设置工作台焦点",
        .action_description = "Set active workbench item.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kWorkbenchesTable,
    }),
    declare<&create_note_shape, &create_note_body>({
        .name = "create_workbench_note",
        .summary = "Write a todo, question, decision or note on a workbench.",
        .tool_description = "Record a task-local todo, open question, decision, or note, optionally linked to one "
                            "workbench item. This is task memory, not a page or block. Requires user "
                            "confirmation.",
        .mutates = true,
        .tool_name = "record_workbench_note",
        .tool_groups = "workbench_context",
        .preview = {.kind = "create", .entity = "workbench_note", .keys = "workbenchId,itemId,noteType,content"},
        .action_id = "workbenches.createNote",
        .action_title = "创建工作台笔记",
        .action_description = "Create workbench note.",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kNotesTable,
    }),
    declare<&update_note_shape, &update_note_body>({
        .name = "update_workbench_note",
        .summary = "Change a workbench note's content or status.",
        .tool_description = "Update or resolve a task-local workbench note. Omitted fields remain unchanged. "
                            "Requires user confirmation.",
        .mutates = true,
        .tool_groups = "workbench_context",
        .preview = {.kind = "update_workbench_note"},
        .action_id = "workbenches.updateNote",
        .action_title = "更新工作台笔记",
        .action_description = "Update workbench note.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kNotesTable,
    }),
    declare<&note_id_shape, &delete_note_body>({
        .name = "delete_workbench_note",
        .summary = "Delete a workbench note.",
        .action_id = "workbenches.deleteNote",
        .action_title = "删除工作台笔记",
        .action_description = "Delete workbench note.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kNotesTable,
        .entity_key = "noteId",
    }),
    declare<&update_thought_shape, &update_thought_body>({
        .name = "update_workbench_thought",
        .summary = "Change a thought profile's type, state, confidence, importance, urgency, scope or detail.",
        .tool_description = "Update the workbench-local content type, thinking state, confidence, priority, impact "
                            "scope, or state detail for a referenced material or thought card. Omit fields that "
                            "should remain unchanged. Values never write back to the referenced object. Requires "
                            "user confirmation.",
        .mutates = true,
        .tool_groups = "workbench_thinking",
        .preview = {.kind = "id_update",
                    .entity = "workbench_thought",
                    .key = "profileId",
                    .keys = "contentType,thinkingState,confidence,importance,urgency,impactScope,detail"},
        .action_id = "workbenches.updateThought",
        .action_title = "更新思考标识",
        .action_description = "Update workbench-local thinking metadata.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kProfilesTable,
    }),
    declare<&add_marker_shape, &add_marker_body>({
        .name = "create_workbench_thought_marker",
        .summary = "Mark a thought as blocked, shelved, overturned, conflicted or due for review.",
        .tool_description = "Add a blocker, shelved, overturned, conflict, or review marker with optional reason, "
                            "related thought, and reminder time. Requires user confirmation.",
        .mutates = true,
        .tool_name = "add_workbench_thought_marker",
        .tool_groups = "workbench_thinking",
        .preview = {.kind = "create",
                    .entity = "workbench_thought_marker",
                    .key = "reason",
                    .keys = "profileId,markerType,subtype,reason,resumeCondition,relatedProfileId,remindAt,metadata"},
        .action_id = "workbenches.addThoughtMarker",
        .action_title = "添加思考辅助标识",
        .action_description = "Add a workbench thought marker or review reminder.",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kMarkersTable,
    }),
    declare<&resolve_marker_shape, &resolve_marker_body>({
        .name = "resolve_workbench_thought_marker",
        .summary = "Set a thought marker's status (active, resolved or dismissed).",
        .tool_description = "Resolve, dismiss, or reopen a thought marker. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "workbench_thinking",
        .preview = {.kind = "id_update", .entity = "workbench_thought_marker", .key = "markerId", .keys = "status"},
        .action_id = "workbenches.resolveThoughtMarker",
        .action_title = "更新思考辅助标识",
        .action_description = "Resolve, dismiss, or reopen a thought marker.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kMarkersTable,
    }),
    declare<&link_shape, &link_body>({
        .name = "create_workbench_thought_relation",
        .summary = "Link two thoughts of one workbench by a typed relation.",
        .tool_description = "Create a typed relation between two thoughts in the same Workbench. Requires user "
                            "confirmation.",
        .mutates = true,
        .tool_name = "link_workbench_thoughts",
        .tool_groups = "workbench_thinking",
        .preview = {.kind = "create",
                    .entity = "workbench_thought_relation",
                    .key = "description",
                    .keys = "sourceProfileId,targetProfileId,relationType,description"},
        .action_id = "workbenches.linkThoughts",
        .action_title = "关联思考卡",
        .action_description = "Create a typed relation between workbench thoughts.",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kRelationsTable,
    }),
    // The tool answers that the relation went: it keeps a body of its own
    // over this record.
    declare<&relation_id_shape, &unlink_body>({
        .name = "delete_workbench_thought_relation",
        .summary = "Remove a thought relation.",
        .tool_description = "Remove one workbench thought relation while retaining both thoughts. Requires user "
                            "confirmation.",
        .mutates = true,
        .tool_name = "unlink_workbench_thoughts",
        .tool_groups = "workbench_thinking",
        .preview = {.kind = "id_delete", .entity = "workbench_thought_relation", .key = "relationId"},
        .action_id = "workbenches.unlinkThoughts",
        .action_title = "取消思考关联",
        .action_description = "Remove a thought relation.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kRelationsTable,
        .entity_key = "relationId",
    }),
};

}  // namespace

// The one way out of the unnamed namespace for the table. The span does not own or copy anything;
// it stays valid throughout the run because the array has static storage.
std::span<const ops::OperationEntry> operations() {
  return kOperations;
}

}  // namespace tavrin::workbenches

// The workbench records: members, JSON keys and rows, declared once.
#include "db/workbenches/workbenches_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/row.h"
#include "db/pages/pages_json.h"

namespace tavrin::workbenches {

// ---- JsonValue ----

JsonValue::JsonValue(const json& value) : value_(std::make_unique<json>(value)) {}
// Takes over the caller's document instead of copying it, which is how a freshly parsed value or
// json::object() gets in without a deep copy.
JsonValue::JsonValue(json&& value) : value_(std::make_unique<json>(std::move(value))) {}
// Copies deeply: the two objects never share a document, so changing one through get() leaves the
// other alone. A source that holds nothing gives a copy that holds nothing, not an allocated null.
JsonValue::JsonValue(const JsonValue& other) : value_(other.value_ ? std::make_unique<json>(*other.value_) : nullptr) {}
JsonValue& JsonValue::operator=(const JsonValue& other) {
  // The new document is built before the old one is released, so an allocation that throws leaves
  // this object as it was. The self check only saves a pointless deep copy.
  if (this != &other) value_ = other.value_ ? std::make_unique<json>(*other.value_) : nullptr;
  return *this;
}
// Moves the pointer alone. The source is left holding nothing, and reading it afterwards through
// get() yields JSON null, not the old value.
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
// Defaulted here and not inline because deleting through the unique_ptr needs json to be a
// complete type, and this file includes nlohmann/json.hpp.
JsonValue::~JsonValue() = default;

// An empty object is a different value from a JsonValue that holds nothing: this one is written as
// {}, the other as null, and operator== tells them apart.
JsonValue JsonValue::empty_object() {
  return JsonValue(json::object());
}

const json& JsonValue::get() const {
  // One shared null stands in for every object that holds nothing, so a const read never
  // allocates. It is never deleted, which keeps references to it valid even while other statics
  // are destroyed at exit.
  static const json* kNull = new json();
  return value_ ? *value_ : *kNull;
}

json& JsonValue::get() {
  // A writable reference must not point at the shared null, or one caller's write would show up in
  // all the empty values. So an own null document is created first, which the caller can then
  // assign through.
  if (!value_) value_ = std::make_unique<json>();
  return *value_;
}

// Compares what get() yields, not the pointers. An object that holds nothing therefore equals one
// that holds an explicit JSON null, while neither equals {}.
bool JsonValue::operator==(const JsonValue& other) const {
  return get() == other.get();
}

// nlohmann finds this function by argument-dependent lookup when a record member is a JsonValue.
// The value is embedded as it stands, not as a quoted string: a detail of {"a":1} comes out as an
// object, and a JsonValue holding nothing as null.
void to_json(json& j, const JsonValue& v) {
  j = v.get();
}

namespace {

using jsonr::Presence;

// Stored JSON text as its value; `fallback` when the text does not parse.
// Parsing is iterative and bounded, whatever a peer may have stored.
Status read_stored_json(const RowReader& row, int i, JsonValue& out, const json& fallback) {
  std::string text;
  // On a failed read the function leaves here with `out` untouched.
  TAVRIN_RETURN_IF_ERROR(row.read(i, text));
  // The shortcut matches exactly these two characters and skips the parser. Text such as "{ }"
  // takes the longer way below and ends as the same empty object.
  if (text == "{}") {  // what most rows hold
    out = JsonValue::empty_object();
    return Status();
  }
  // The fallback is for unparsable text only. Stored text `{bad` gives a copy of the fallback,
  // while the valid text `null` is kept as JSON null and is not turned into the fallback.
  auto parsed = jsonr::parse_json_text(text, 128);
  out = parsed.ok() ? JsonValue(std::move(*parsed)) : JsonValue(fallback);
  return Status();
}

}  // namespace

// The pointer parameter is unnamed and never read: its type alone picks the overload, so a null
// pointer of the record type will do. The other overloads below work the same way. The shape is
// built on the first call, and C++ makes that initialization run once even with concurrent
// callers.
const jsonr::RecordShape<Workbench>& record_shape(const Workbench*) {
  static const auto* shape = [] {
    // Allocated and never deleted, so the reference handed out stays valid for the whole run and
    // no destructor order at exit matters.
    auto* s = new jsonr::RecordShape<Workbench>("struct Workbench");
    // Each member pointer is tied to its JSON key here, so renaming a key changes the output for
    // readers of the JSON while renaming the C++ member does not. activeItemId and archivedAt are
    // the two members that may be missing; a workbench without focus is written with a null
    // activeItemId.
    s->field<&Workbench::id>("id", Presence::kRequired)
        .field<&Workbench::title>("title", Presence::kRequired)
        .field<&Workbench::description>("description", Presence::kRequired)
        .field<&Workbench::goal>("goal", Presence::kRequired)
        .field<&Workbench::definition_of_done>("definitionOfDone", Presence::kRequired)
        .field<&Workbench::next_action>("nextAction", Presence::kRequired)
        .field<&Workbench::summary>("summary", Presence::kRequired)
        .field<&Workbench::status>("status", Presence::kRequired)
        .field<&Workbench::active_item_id>("activeItemId", Presence::kOptional)
        .field<&Workbench::ai_scope>("aiScope", Presence::kRequired)
        .field<&Workbench::allow_workspace_search>("allowWorkspaceSearch", Presence::kRequired)
        .field<&Workbench::allow_mutations>("allowMutations", Presence::kRequired)
        .field<&Workbench::is_temporary>("isTemporary", Presence::kRequired)
        .field<&Workbench::created_at>("createdAt", Presence::kRequired)
        .field<&Workbench::updated_at>("updatedAt", Presence::kRequired)
        .field<&Workbench::archived_at>("archivedAt", Presence::kOptional)
        .columns(kWorkbenchColumns.view());
    return s;
  }();
  return *shape;
}

// The payload is the one member whose column name is given by hand: it is stored as text in
// payload_json but written under the key payload.
const jsonr::RecordShape<WorkbenchEvent>& record_shape(const WorkbenchEvent*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<WorkbenchEvent>("struct WorkbenchEvent");
    // The calls after a field refine that field, so column and column_reader must stay directly
    // behind payload. This reader passes json(), a null, as its last argument, where the detail
    // and metadata readers further down pass an empty object.
    s->field<&WorkbenchEvent::id>("id", Presence::kRequired)
        .field<&WorkbenchEvent::workbench_id>("workbenchId", Presence::kRequired)
        .field<&WorkbenchEvent::item_id>("itemId", Presence::kOptional)
        .field<&WorkbenchEvent::event_type>("eventType", Presence::kRequired)
        .field<&WorkbenchEvent::actor_type>("actorType", Presence::kRequired)
        .field<&WorkbenchEvent::actor_id>("actorId", Presence::kOptional)
        .field<&WorkbenchEvent::payload>("payload", Presence::kRequired)
        .column("payload_json")
        .column_reader(
            [](const RowReader& row, int i, WorkbenchEvent& e) { return jsonr::read_raw_json(row, i, e.payload, json()); })
        .field<&WorkbenchEvent::mutation_id>("mutationId", Presence::kOptional)
        .field<&WorkbenchEvent::created_at>("createdAt", Presence::kRequired)
        .columns(kEventColumns.view());
    return s;
  }();
  return *shape;
}

// This shape names no column list, unlike the item that contains it: a preview describes an item's
// target and has no row mapping here. The page, block, source and location ids are each optional,
// since targets differ in which of them apply.
const jsonr::RecordShape<WorkbenchTargetPreview>& record_shape(const WorkbenchTargetPreview*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<WorkbenchTargetPreview>("struct WorkbenchTargetPreview");
    s->field<&WorkbenchTargetPreview::target_type>("targetType", Presence::kRequired)
        .field<&WorkbenchTargetPreview::target_id>("targetId", Presence::kRequired)
        .field<&WorkbenchTargetPreview::title>("title", Presence::kRequired)
        .field<&WorkbenchTargetPreview::preview>("preview", Presence::kRequired)
        .field<&WorkbenchTargetPreview::updated_at>("updatedAt", Presence::kOptional)
        .field<&WorkbenchTargetPreview::page_id>("pageId", Presence::kOptional)
        .field<&WorkbenchTargetPreview::block_id>("blockId", Presence::kOptional)
        .field<&WorkbenchTargetPreview::source_id>("sourceId", Presence::kOptional)
        .field<&WorkbenchTargetPreview::location_id>("locationId", Presence::kOptional)
        .field<&WorkbenchTargetPreview::exists>("exists", Presence::kRequired)
        .field<&WorkbenchTargetPreview::changed_since_last_seen>("changedSinceLastSeen", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<WorkbenchItem>& record_shape(const WorkbenchItem*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<WorkbenchItem>("struct WorkbenchItem");
    // target is itself a record and is written as a nested object through the preview shape above.
    // targetUpdatedAt and lastSeenAt may both be missing, so readers of the output must accept
    // null for an item never marked as seen.
    s->field<&WorkbenchItem::id>("id", Presence::kRequired)
        .field<&WorkbenchItem::workbench_id>("workbenchId", Presence::kRequired)
        .field<&WorkbenchItem::target_type>("targetType", Presence::kRequired)
        .field<&WorkbenchItem::target_id>("targetId", Presence::kRequired)
        .field<&WorkbenchItem::role>("role", Presence::kRequired)
        .field<&WorkbenchItem::state>("state", Presence::kRequired)
        .field<&WorkbenchItem::lane>("lane", Presence::kRequired)
        .field<&WorkbenchItem::scope>("scope", Presence::kRequired)
        .field<&WorkbenchItem::note>("note", Presence::kRequired)
        .field<&WorkbenchItem::position>("position", Presence::kRequired)
        .field<&WorkbenchItem::pinned>("pinned", Presence::kRequired)
        .field<&WorkbenchItem::source>("source", Presence::kRequired)
        .field<&WorkbenchItem::target_updated_at>("targetUpdatedAt", Presence::kOptional)
        .field<&WorkbenchItem::last_seen_at>("lastSeenAt", Presence::kOptional)
        .field<&WorkbenchItem::created_at>("createdAt", Presence::kRequired)
        .field<&WorkbenchItem::updated_at>("updatedAt", Presence::kRequired)
        .field<&WorkbenchItem::target>("target", Presence::kRequired)
        .columns(kItemColumns.view());
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<WorkbenchNote>& record_shape(const WorkbenchNote*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<WorkbenchNote>("struct WorkbenchNote");
    // itemId is optional because a note can belong to the workbench as a whole, and resolvedAt
    // because a note need not have been resolved.
    s->field<&WorkbenchNote::id>("id", Presence::kRequired)
        .field<&WorkbenchNote::workbench_id>("workbenchId", Presence::kRequired)
        .field<&WorkbenchNote::item_id>("itemId", Presence::kOptional)
        .field<&WorkbenchNote::title>("title", Presence::kRequired)
        .field<&WorkbenchNote::note_type>("noteType", Presence::kRequired)
        .field<&WorkbenchNote::content>("content", Presence::kRequired)
        .field<&WorkbenchNote::status>("status", Presence::kRequired)
        .field<&WorkbenchNote::position>("position", Presence::kRequired)
        .field<&WorkbenchNote::created_at>("createdAt", Presence::kRequired)
        .field<&WorkbenchNote::updated_at>("updatedAt", Presence::kRequired)
        .field<&WorkbenchNote::resolved_at>("resolvedAt", Presence::kOptional)
        .columns(kNoteColumns.view());
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<WorkbenchMemoryEntry>& record_shape(const WorkbenchMemoryEntry*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<WorkbenchMemoryEntry>("struct WorkbenchMemoryEntry");
    // No member is optional here, so unlike most of its sibling records this one has no nullable
    // key.
    s->field<&WorkbenchMemoryEntry::id>("id", Presence::kRequired)
        .field<&WorkbenchMemoryEntry::workbench_id>("workbenchId", Presence::kRequired)
        .field<&WorkbenchMemoryEntry::entry_type>("entryType", Presence::kRequired)
        .field<&WorkbenchMemoryEntry::content>("content", Presence::kRequired)
        .field<&WorkbenchMemoryEntry::created_at>("createdAt", Presence::kRequired)
        .field<&WorkbenchMemoryEntry::updated_at>("updatedAt", Presence::kRequired)
        .columns(kMemoryEntryColumns.view());
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<WorkbenchThoughtProfile>& record_shape(const WorkbenchThoughtProfile*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<WorkbenchThoughtProfile>("struct WorkbenchThoughtProfile");
    // thinkingState and detail are required, while the content type and the ratings may be unset
    // and are then written as null. itemId and noteId are both optional, so code that looks for
    // what a profile belongs to has to check each.
    s->field<&WorkbenchThoughtProfile::id>("id", Presence::kRequired)
        .field<&WorkbenchThoughtProfile::workbench_id>("workbenchId", Presence::kRequired)
        .field<&WorkbenchThoughtProfile::item_id>("itemId", Presence::kOptional)
        .field<&WorkbenchThoughtProfile::note_id>("noteId", Presence::kOptional)
        .field<&WorkbenchThoughtProfile::content_type>("contentType", Presence::kOptional)
        .field<&WorkbenchThoughtProfile::thinking_state>("thinkingState", Presence::kRequired)
        .field<&WorkbenchThoughtProfile::confidence>("confidence", Presence::kOptional)
        .field<&WorkbenchThoughtProfile::importance>("importance", Presence::kOptional)
        .field<&WorkbenchThoughtProfile::urgency>("urgency", Presence::kOptional)
        .field<&WorkbenchThoughtProfile::impact_scope>("impactScope", Presence::kOptional)
        .field<&WorkbenchThoughtProfile::detail_version>("detailVersion", Presence::kRequired)
        .field<&WorkbenchThoughtProfile::detail>("detail", Presence::kRequired)
        .column("detail_json")
        .column_reader([](const RowReader& row, int i, WorkbenchThoughtProfile& p) {
          // Unparsable detail reads as {}, so consumers still get an object in that case. Valid
          // text of another kind, such as a stored null or array, is passed on as it is, so the
          // member is not guaranteed to be an object.
          return read_stored_json(row, i, p.detail, json::object());
        })
        .field<&WorkbenchThoughtProfile::created_at>("createdAt", Presence::kRequired)
        .field<&WorkbenchThoughtProfile::updated_at>("updatedAt", Presence::kRequired)
        .columns(kProfileColumns.view());
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<WorkbenchThoughtMarker>& record_shape(const WorkbenchThoughtMarker*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<WorkbenchThoughtMarker>("struct WorkbenchThoughtMarker");
    // The three times remindAt, notifiedAt and resolvedAt are independent optional members; a
    // marker without a reminder is written with remindAt null.
    s->field<&WorkbenchThoughtMarker::id>("id", Presence::kRequired)
        .field<&WorkbenchThoughtMarker::profile_id>("profileId", Presence::kRequired)
        .field<&WorkbenchThoughtMarker::marker_type>("markerType", Presence::kRequired)
        .field<&WorkbenchThoughtMarker::subtype>("subtype", Presence::kRequired)
        .field<&WorkbenchThoughtMarker::reason>("reason", Presence::kRequired)
        .field<&WorkbenchThoughtMarker::resume_condition>("resumeCondition", Presence::kRequired)
        .field<&WorkbenchThoughtMarker::related_profile_id>("relatedProfileId", Presence::kOptional)
        .field<&WorkbenchThoughtMarker::remind_at>("remindAt", Presence::kOptional)
        .field<&WorkbenchThoughtMarker::notified_at>("notifiedAt", Presence::kOptional)
        .field<&WorkbenchThoughtMarker::status>("status", Presence::kRequired)
        .field<&WorkbenchThoughtMarker::metadata>("metadata", Presence::kRequired)
        .column("metadata_json")
        .column_reader([](const RowReader& row, int i, WorkbenchThoughtMarker& m) {
          // Same rule as for a profile's detail: damaged text becomes {}, a failed column read is
          // returned as an error, and valid JSON of any kind is kept.
          return read_stored_json(row, i, m.metadata, json::object());
        })
        .field<&WorkbenchThoughtMarker::created_at>("createdAt", Presence::kRequired)
        .field<&WorkbenchThoughtMarker::updated_at>("updatedAt", Presence::kRequired)
        .field<&WorkbenchThoughtMarker::resolved_at>("resolvedAt", Presence::kOptional)
        .columns(kMarkerColumns.view());
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<WorkbenchThoughtRelation>& record_shape(const WorkbenchThoughtRelation*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<WorkbenchThoughtRelation>("struct WorkbenchThoughtRelation");
    // A relation has a direction, so the source and target keys are not interchangeable. Every
    // member is required; a relation without a description still carries that key.
    s->field<&WorkbenchThoughtRelation::id>("id", Presence::kRequired)
        .field<&WorkbenchThoughtRelation::workbench_id>("workbenchId", Presence::kRequired)
        .field<&WorkbenchThoughtRelation::source_profile_id>("sourceProfileId", Presence::kRequired)
        .field<&WorkbenchThoughtRelation::target_profile_id>("targetProfileId", Presence::kRequired)
        .field<&WorkbenchThoughtRelation::relation_type>("relationType", Presence::kRequired)
        .field<&WorkbenchThoughtRelation::description>("description", Presence::kRequired)
        .field<&WorkbenchThoughtRelation::created_at>("createdAt", Presence::kRequired)
        .field<&WorkbenchThoughtRelation::updated_at>("updatedAt", Presence::kRequired)
        .columns(kRelationColumns.view());
    return s;
  }();
  return *shape;
}

// Gathers a workbench and all its attached lists into one document. It names no columns because it
// is put together from records that are read separately, each list element being written through
// its own shape above.
const jsonr::RecordShape<WorkbenchDetails>& record_shape(const WorkbenchDetails*) {
  static const auto* shape = [] {
    auto* s =
        new jsonr::RecordShape<WorkbenchDetails>("struct WorkbenchDetails");
    // The order of these calls does not decide the order in the output, as keys are written
    // sorted: workbench is declared first here yet comes last in the JSON.
    s->field<&WorkbenchDetails::workbench>("workbench", Presence::kRequired)
        .field<&WorkbenchDetails::items>("items", Presence::kRequired)
        .field<&WorkbenchDetails::notes>("notes", Presence::kRequired)
        .field<&WorkbenchDetails::memory_entries>("memoryEntries", Presence::kRequired)
        .field<&WorkbenchDetails::thoughts>("thoughts", Presence::kRequired)
        .field<&WorkbenchDetails::thought_markers>("thoughtMarkers", Presence::kRequired)
        .field<&WorkbenchDetails::thought_relations>("thoughtRelations", Presence::kRequired)
        .field<&WorkbenchDetails::recent_events>("recentEvents", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// Joins a page with the item that places it. The page's own shape comes from
// db/pages/pages_json.h, so that include is needed even though nothing here names it.
const jsonr::RecordShape<PageInWorkbench>& record_shape(const PageInWorkbench*) {
  static const auto* shape = [] {
    auto* s =
        new jsonr::RecordShape<PageInWorkbench>("struct PageInWorkbench");
    s->field<&PageInWorkbench::page>("page", Presence::kRequired)
        .field<&PageInWorkbench::item>("item", Presence::kRequired);
    return s;
  }();
  return *shape;
}

}  // namespace tavrin::workbenches

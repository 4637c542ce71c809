// Workbench notes, and the thought profiles of items and notes with their
// markers and relations.
#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/transaction.h"
#include "db/workbenches/workbenches.h"
#include "db/workbenches/workbenches_internal.h"
#include "db/workbenches/workbenches_json.h"

namespace tavrin::workbenches {

namespace {

using internal::read_one;
using internal::text_or_null;

std::string_view note_content_type(std::string_view note_type) {
  if (note_type == "todo") return "action";
  if (note_type == "question") return "question";
  if (note_type == "decision") return "decision";
  return "idea";
}

}  // namespace

// ---- Notes ----

constexpr std::string_view kGetNote = db::sql<"SELECT ", kNoteColumns, " FROM workbench_notes WHERE id=?1">;

// The lookup behind each note change below: run before a change to load the stored note and its
// workbench, and after one to return what the table now holds.
Result<WorkbenchNote> get_workbench_note(db::Database& db, std::string_view note_id) {
  return read_one<WorkbenchNote>(db, kGetNote, note_id);
}

// The comparison status='open' is 1 or 0 in SQLite, so DESC puts open notes first; all other
// statuses follow as one group, each group ordered by position.
constexpr std::string_view kListNotes = db::sql<"SELECT ", kNoteColumns,
                                                " FROM workbench_notes WHERE workbench_id=?1 "
                                                "ORDER BY status='open' DESC,position">;

namespace internal {

// Returns the list query bound but not yet run, so that a caller can go through the rows itself
// while the query and its order stay defined in one place.
db::Stmt workbench_notes_statement(db::Database& db, std::string_view workbench_id) {
  db::Stmt stmt = db.statement(kListNotes);
  stmt.bind(1, workbench_id);
  return stmt;
}

}  // namespace internal

Result<std::vector<WorkbenchNote>> list_workbench_notes(db::Database& db, std::string_view workbench_id) {
  db::Stmt stmt = internal::workbench_notes_statement(db, workbench_id);
  return internal::read_all<WorkbenchNote>(stmt);
}

// Unlike items, notes are numbered across the whole workbench, not per lane: the first note gets
// 0+1=1, and after a highest position of 4 the next gets 5.
constexpr std::string_view kNextNotePosition =
    "SELECT COALESCE(MAX(position),0)+1 FROM workbench_notes WHERE workbench_id=?1";
// The title is written as an empty text and status is left to the table; ?7 gives both times the
// same instant.
constexpr std::string_view kInsertNote =
    "INSERT INTO workbench_notes (id,workbench_id,item_id,title,note_type,content,position,created_at,updated_at) "
    "VALUES (?1,?2,?3,'',?4,?5,?6,?7,?7)";
// A note's profile has note_id set and item_id NULL, even when the note hangs on an item. Events
// about this profile therefore carry no item and no target title.
constexpr std::string_view kInsertNoteProfile =
    "INSERT OR IGNORE INTO workbench_thought_profiles\n"
    "         (id,workbench_id,item_id,note_id,content_type,thinking_state,impact_scope,created_at,updated_at)\n"
    "         VALUES (?1,?2,NULL,?3,?4,'capturing','current_task',?5,?5)";

// Writes the note, its thought profile and an event in one immediate transaction, so a note is not
// committed without the other two steps having succeeded.
Result<WorkbenchNote> create_workbench_note(db::Database& db, std::string_view workbench_id,
                                            const std::optional<std::string>& item_id, std::string_view note_type,
                                            std::string_view content, std::string_view actor) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "create_workbench_note"));
  TAVRIN_RETURN_IF_ERROR(get_workbench(db, workbench_id).status());
  // The trimmed text is what gets checked, stored and logged. "  call back " is saved as "call
  // back", and a text of blanks alone is refused.
  const std::string trimmed = trim_unicode(content);
  if (trimmed.empty()) return Status::invalid_argument("Workbench note cannot be empty");
  if (item_id) {
    TAVRIN_ASSIGN_OR_RETURN(WorkbenchItem item, get_workbench_item(db, *item_id));
    // An item that exists but sits in another workbench is refused, so a note and its item stay in
    // the same workbench.
    if (item.workbench_id != workbench_id) return Status::invalid_argument("Item does not belong to workbench");
  }
  const std::string id = new_uuid_v4();
  const std::string now = now_rfc3339();
  double position = 1.0;
  {
    // Read under the write lock taken by the immediate transaction, so two notes created at once
    // cannot get the same position.
    db::Stmt stmt = db.statement(kNextNotePosition);
    stmt.bind(1, workbench_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, position));
  }
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertNote, id, workbench_id, item_id, note_type, trimmed, position, now));
  // Follows the note's insert because the profile names the note. Note "n1" gets the profile id
  // "thought:note:n1", which sets it apart from the "thought:item:" ids of items.
  TAVRIN_RETURN_IF_ERROR(
      db::run(db, kInsertNoteProfile, "thought:note:" + id, workbench_id, id, note_content_type(note_type), now));
  // A decision is logged under an event type of its own; any other note type is "note_created" and
  // can be told apart by noteType in the payload.
  TAVRIN_RETURN_IF_ERROR(
      record_workbench_event(db, workbench_id, item_id, note_type == "decision" ? "decision_recorded" : "note_created",
                             actor, {{"noteId", id}, {"noteType", std::string(note_type)}, {"content", trimmed}}));
  // Read back inside the transaction, so the result includes columns the insert left to the table,
  // such as status.
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchNote note, get_workbench_note(db, id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return note;
}

constexpr std::string_view kUpdateNote =
    "UPDATE workbench_notes SET content=?2,status=?3,resolved_at=?4,updated_at=?5 WHERE id=?1";

// Content and status can each be left out to keep the stored value. The note's type, item and
// position are not changed here, and its thought profile is left as it is.
Result<WorkbenchNote> update_workbench_note(db::Database& db, std::string_view note_id,
                                            const std::optional<std::string>& content,
                                            const std::optional<std::string>& status, std::string_view actor) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "update_workbench_note"));
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchNote stored, get_workbench_note(db, note_id));
  // Stored content goes through the same trimming when none is given, so a change of status alone
  // still writes the content column.
  const std::string new_content = trim_unicode(content.value_or(stored.content));
  if (new_content.empty()) return Status::invalid_argument("Workbench note cannot be empty");
  const std::string new_status = status.value_or(stored.status);
  const std::string now = now_rfc3339();
  std::optional<std::string> resolved_at;
  // The first resolution time is kept. A note resolved at 10:00 and edited at 12:00 while still
  // resolved keeps 10:00; any status other than "resolved" writes NULL, so a note reopened and
  // resolved again gets a new time.
  if (new_status == "resolved") resolved_at = stored.resolved_at.value_or(now);
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateNote, note_id, new_content, new_status, resolved_at, now));
  TAVRIN_RETURN_IF_ERROR(record_workbench_event(db, stored.workbench_id, stored.item_id, "note_updated", actor,
                                                {{"noteId", stored.id}, {"status", new_status}}));
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchNote note, get_workbench_note(db, note_id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return note;
}

constexpr std::string_view kDeleteNote = "DELETE FROM workbench_notes WHERE id=?1";

// The stored note is loaded first because the event needs its workbench and item; an unknown id
// therefore fails here instead of deleting nothing.
Status delete_workbench_note(db::Database& db, std::string_view note_id, std::string_view actor) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "delete_workbench_note"));
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchNote stored, get_workbench_note(db, note_id));
  // Logged under the note's item, with the note's id in the payload, where it stays readable after
  // the row is gone.
  TAVRIN_RETURN_IF_ERROR(
      record_workbench_event(db, stored.workbench_id, stored.item_id, "note_deleted", actor, {{"noteId", stored.id}}));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteNote, note_id));
  return txn.commit();
}

// ---- Thought profiles ----

constexpr std::string_view kGetProfile =
    db::sql<"SELECT ", kProfileColumns, " FROM workbench_thought_profiles WHERE id=?1">;

// Takes the profile's own id, such as "thought:item:abc", not the id of the item or note it
// describes.
Result<WorkbenchThoughtProfile> get_workbench_thought_profile(db::Database& db, std::string_view profile_id) {
  return read_one<WorkbenchThoughtProfile>(db, kGetProfile, profile_id);
}

// Most recently changed profile first, so updating a thought moves it to the top of the list.
constexpr std::string_view kListProfiles =
    db::sql<"SELECT ", kProfileColumns,
            " FROM workbench_thought_profiles WHERE workbench_id=?1 ORDER BY updated_at DESC">;

namespace internal {

// Bound but not run, like the notes statement above; the list function below is one user of it.
db::Stmt workbench_thought_profiles_statement(db::Database& db, std::string_view workbench_id) {
  db::Stmt stmt = db.statement(kListProfiles);
  stmt.bind(1, workbench_id);
  return stmt;
}

}  // namespace internal

Result<std::vector<WorkbenchThoughtProfile>> list_workbench_thought_profiles(db::Database& db,
                                                                             std::string_view workbench_id) {
  db::Stmt stmt = internal::workbench_thought_profiles_statement(db, workbench_id);
  return internal::read_all<WorkbenchThoughtProfile>(stmt);
}

// Workbench, item and note are not in the list, so a profile stays tied to what it was created
// for.
constexpr std::string_view kUpdateProfile =
    "UPDATE workbench_thought_profiles SET content_type=?2,thinking_state=?3,confidence=?4,\n"
    "         importance=?5,urgency=?6,impact_scope=?7,detail_json=?8,updated_at=?9 WHERE id=?1";

// Merges the patch over the stored profile inside one immediate transaction, which keeps a
// concurrent change from slipping in between the read and the write.
Result<WorkbenchThoughtProfile> update_workbench_thought(db::Database& db, std::string_view profile_id,
                                                         const WorkbenchThoughtPatch& patch, std::string_view actor) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "update_workbench_thought"));
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchThoughtProfile stored, get_workbench_thought_profile(db, profile_id));
  const std::string now = now_rfc3339();
  // A label given as blank text clears it; a present one is kept untrimmed,
  // so the table's CHECK judges it as sent.
  auto label = [](const std::optional<std::string>& given, const std::optional<std::string>& kept) {
    // For a stored "high", a missing value keeps "high", a given "low" replaces it, and a given "
    // " is taken here and then turned into NULL by the next line.
    const std::optional<std::string>& v = given ? given : kept;
    return v && !trim_unicode(*v).empty() ? v : std::nullopt;
  };
  // Not passed through label: a blank state is not turned into NULL but written as given.
  const std::string thinking_state = patch.thinking_state.value_or(stored.thinking_state);
  // A given detail replaces the stored one as a whole; keys are not merged, so a caller changing
  // one key has to send the others too. Both cases are written in compact form.
  const std::string detail = jsontext::compact(patch.detail ? patch.detail->get() : stored.detail.get());
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateProfile, profile_id, label(patch.content_type, stored.content_type),
                                 thinking_state, label(patch.confidence, stored.confidence),
                                 label(patch.importance, stored.importance), label(patch.urgency, stored.urgency),
                                 label(patch.impact_scope, stored.impact_scope), detail, now));
  // Changing a thought also counts as activity of its workbench, with the same instant as the
  // profile's own change.
  TAVRIN_RETURN_IF_ERROR(internal::touch_workbench(db, stored.workbench_id, now));
  TAVRIN_ASSIGN_OR_RETURN(auto title, internal::item_target_title(db, stored.item_id));
  // "before" holds the whole profile as it was. The copy was read ahead of the update, so it still
  // has the old values.
  TAVRIN_RETURN_IF_ERROR(record_workbench_event(db, stored.workbench_id, stored.item_id, "thought_updated", actor,
                                                {{"profileId", stored.id},
                                                 {"targetTitle", text_or_null(title)},
                                                 {"before", json(stored)},
                                                 {"thinkingState", thinking_state}}));
  // A second read, because stored still holds the values from before the update.
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchThoughtProfile updated, get_workbench_thought_profile(db, profile_id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return updated;
}

// ---- Thought markers ----

constexpr std::string_view kGetMarker =
    db::sql<"SELECT ", kMarkerColumns, " FROM workbench_thought_markers WHERE id=?1">;

Result<WorkbenchThoughtMarker> get_workbench_thought_marker(db::Database& db, std::string_view marker_id) {
  return read_one<WorkbenchThoughtMarker>(db, kGetMarker, marker_id);
}

// Markers are found through their profiles, since the query has only profile_id to tie them to a
// workbench. Newest markers come first.
constexpr std::string_view kListMarkers =
    db::sql<"SELECT ", kMarkerColumns,
            " FROM workbench_thought_markers WHERE profile_id IN "
            "(SELECT id FROM workbench_thought_profiles WHERE workbench_id=?1) ORDER BY created_at DESC">;

namespace internal {

// Takes a workbench id, not a profile id, and covers the markers of all its profiles.
db::Stmt workbench_thought_markers_statement(db::Database& db, std::string_view workbench_id) {
  db::Stmt stmt = db.statement(kListMarkers);
  stmt.bind(1, workbench_id);
  return stmt;
}

}  // namespace internal

Result<std::vector<WorkbenchThoughtMarker>> list_workbench_thought_markers(db::Database& db,
                                                                           std::string_view workbench_id) {
  db::Stmt stmt = internal::workbench_thought_markers_statement(db, workbench_id);
  return internal::read_all<WorkbenchThoughtMarker>(stmt);
}

// Status and resolved_at are not set here, so a new marker starts with the table's defaults; ?10
// serves as both times.
constexpr std::string_view kInsertMarker =
    "INSERT INTO workbench_thought_markers(id,profile_id,marker_type,subtype,reason,resume_condition,"
    "related_profile_id,remind_at,metadata_json,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?10)";

// The marker's profile must exist. It also supplies the workbench and item under which the event
// is logged.
Result<WorkbenchThoughtMarker> create_workbench_thought_marker(db::Database& db, std::string_view profile_id,
                                                               const NewThoughtMarker& marker, std::string_view actor) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn,
                          db::Transaction::begin(db, db::TxnMode::kImmediate, "create_workbench_thought_marker"));
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchThoughtProfile profile, get_workbench_thought_profile(db, profile_id));
  // The related thought is optional. When given it must exist and share the workbench, so that a
  // marker does not link across workbenches.
  if (marker.related_profile_id) {
    TAVRIN_ASSIGN_OR_RETURN(WorkbenchThoughtProfile related,
                            get_workbench_thought_profile(db, *marker.related_profile_id));
    if (related.workbench_id != profile.workbench_id) {
      return Status::invalid_argument("Related thought must belong to the same workbench");
    }
  }
  const std::string id = new_uuid_v4();
  const std::string now = now_rfc3339();
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertMarker, id, profile_id, marker.marker_type, marker.subtype, marker.reason,
                                 marker.resume_condition, marker.related_profile_id, marker.remind_at,
                                 jsontext::compact(marker.metadata.get()), now));
  // Empty for a note's profile, which has no item; the event then records a null title.
  TAVRIN_ASSIGN_OR_RETURN(auto title, internal::item_target_title(db, profile.item_id));
  TAVRIN_RETURN_IF_ERROR(record_workbench_event(db, profile.workbench_id, profile.item_id, "thought_marker_added",
                                                actor,
                                                {{"profileId", profile.id},
                                                 {"markerId", id},
                                                 {"markerType", marker.marker_type},
                                                 {"targetTitle", text_or_null(title)}}));
  // Read back before the commit, so a failed read returns an error with nothing committed.
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchThoughtMarker created, get_workbench_thought_marker(db, id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return created;
}

constexpr std::string_view kResolveMarker =
    "UPDATE workbench_thought_markers SET status=?2,resolved_at=?3,updated_at=?4 WHERE id=?1";

// Despite the name it sets whichever status is passed in, so it can also put a marker back into an
// open state.
Result<WorkbenchThoughtMarker> resolve_workbench_thought_marker(db::Database& db, std::string_view marker_id,
                                                                std::string_view status, std::string_view actor) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn,
                          db::Transaction::begin(db, db::TxnMode::kImmediate, "resolve_workbench_thought_marker"));
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchThoughtMarker stored, get_workbench_thought_marker(db, marker_id));
  // The marker knows only its profile, and the workbench and item for the event come from there.
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchThoughtProfile profile, get_workbench_thought_profile(db, stored.profile_id));
  const std::string now = now_rfc3339();
  std::optional<std::string> resolved_at;
  // "resolved" and "dismissed" both stamp the current time; any other status writes NULL and so
  // clears an earlier time. Unlike with notes, resolving a marker a second time replaces the first
  // time.
  if (status == "resolved" || status == "dismissed") resolved_at = now;
  TAVRIN_RETURN_IF_ERROR(db::run(db, kResolveMarker, marker_id, status, resolved_at, now));
  TAVRIN_ASSIGN_OR_RETURN(auto title, internal::item_target_title(db, profile.item_id));
  // The payload's status is the new one; the marker's former status is not recorded.
  TAVRIN_RETURN_IF_ERROR(record_workbench_event(db, profile.workbench_id, profile.item_id, "thought_marker_updated",
                                                actor,
                                                {{"profileId", profile.id},
                                                 {"markerId", stored.id},
                                                 {"status", std::string(status)},
                                                 {"targetTitle", text_or_null(title)}}));
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchThoughtMarker updated, get_workbench_thought_marker(db, marker_id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return updated;
}

// ---- Thought relations ----

constexpr std::string_view kGetRelation =
    db::sql<"SELECT ", kRelationColumns, " FROM workbench_thought_relations WHERE id=?1">;

namespace {

// Used to return a relation right after its insert and to load one ahead of its deletion.
Result<WorkbenchThoughtRelation> get_relation(db::Database& db, std::string_view relation_id) {
  return read_one<WorkbenchThoughtRelation>(db, kGetRelation, relation_id);
}

}  // namespace

// Filters on the relation's own workbench_id, which is why the insert below stores one; newest
// relations come first.
constexpr std::string_view kListRelations =
    db::sql<"SELECT ", kRelationColumns,
            " FROM workbench_thought_relations WHERE workbench_id=?1 ORDER BY created_at DESC">;

namespace internal {

// Gives the bound statement without stepping it, in the same way as for notes, profiles and
// markers.
db::Stmt workbench_thought_relations_statement(db::Database& db, std::string_view workbench_id) {
  db::Stmt stmt = db.statement(kListRelations);
  stmt.bind(1, workbench_id);
  return stmt;
}

}  // namespace internal

Result<std::vector<WorkbenchThoughtRelation>> list_workbench_thought_relations(db::Database& db,
                                                                               std::string_view workbench_id) {
  db::Stmt stmt = internal::workbench_thought_relations_statement(db, workbench_id);
  return internal::read_all<WorkbenchThoughtRelation>(stmt);
}

// ?7 fills both times, so a relation that was never changed has equal created_at and updated_at.
constexpr std::string_view kInsertRelation =
    "INSERT INTO workbench_thought_relations(id,workbench_id,source_profile_id,target_profile_id,relation_type,"
    "description,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?7)";

// The relation is directed, from source to target. Both profiles must exist, and the workbench is
// not a parameter but taken from the source profile.
Result<WorkbenchThoughtRelation> create_workbench_thought_relation(db::Database& db, std::string_view source_profile_id,
                                                                   std::string_view target_profile_id,
                                                                   std::string_view relation_type,
                                                                   std::string_view description,
                                                                   std::string_view actor) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn,
                          db::Transaction::begin(db, db::TxnMode::kImmediate, "create_workbench_thought_relation"));
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchThoughtProfile source, get_workbench_thought_profile(db, source_profile_id));
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchThoughtProfile target, get_workbench_thought_profile(db, target_profile_id));
  // Compared before anything is written. After this check either profile's workbench_id could be
  // stored, as they are equal.
  if (source.workbench_id != target.workbench_id) {
    return Status::invalid_argument("Thought relations must stay inside one workbench");
  }
  const std::string id = new_uuid_v4();
  const std::string now = now_rfc3339();
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertRelation, id, source.workbench_id, source_profile_id, target_profile_id,
                                 relation_type, description, now));
  // Logged under the source's item only; the target side can be found through targetProfileId. A
  // source that is a note's profile gives an event without an item.
  TAVRIN_RETURN_IF_ERROR(record_workbench_event(db, source.workbench_id, source.item_id, "thought_relation_added",
                                                actor,
                                                {{"relationId", id},
                                                 {"sourceProfileId", std::string(source_profile_id)},
                                                 {"targetProfileId", std::string(target_profile_id)},
                                                 {"relationType", std::string(relation_type)}}));
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchThoughtRelation created, get_relation(db, id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return created;
}

constexpr std::string_view kDeleteRelation = "DELETE FROM workbench_thought_relations WHERE id=?1";

// Removes only the link; the two profiles stay untouched.
Status delete_workbench_thought_relation(db::Database& db, std::string_view relation_id, std::string_view actor) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn,
                          db::Transaction::begin(db, db::TxnMode::kImmediate, "delete_workbench_thought_relation"));
  // Must come before the delete: it reports an unknown relation and keeps the workbench id that
  // the event below needs.
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchThoughtRelation stored, get_relation(db, relation_id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteRelation, relation_id));
  // Can follow the delete because it uses the copy read above and puts the relation's id in the
  // payload. No item is given, as the relation row names profiles and not items.
  TAVRIN_RETURN_IF_ERROR(record_workbench_event(db, stored.workbench_id, std::nullopt, "thought_relation_removed",
                                                actor, {{"relationId", stored.id}}));
  return txn.commit();
}

}  // namespace tavrin::workbenches

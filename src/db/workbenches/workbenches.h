// Workbenches: a task's working area with its items (workspace objects shown
// with a live preview of their target), notes, memory entries of next actions
// and stage summaries, thought profiles with their markers and relations, and
// the event log of every change made there.
//
// Every operation runs on the caller's locked connection. A mutating
// operation runs as one unit: a transaction of its own in autocommit mode, a
// savepoint inside the caller's transaction, so it composes with an outer
// batch and a failure leaves nothing behind. It writes exactly one
// `workbench_events` row with the change, except delete_workbench and
// mark_workbench_item_seen, which write none.
//
// Actors: "user" for commands, "ai" for the assistant, or the actor of an
// action; any other text (such as "automation") is stored as "system", the
// only other actor the tables accept.
//
// Errors: a row looked up by id that does not exist is "Query returned no
// rows"; refusals have their own texts (below); value sets (statuses, lanes,
// roles, types...) are enforced by the tables' CHECK constraints, whose
// error text is returned; database failures carry SQLite's own text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"
#include "db/pages/pages.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::workbenches {

// The kinds of target an item may reference, and of memory entries.
inline constexpr std::string_view kTargetTypeNames[] = {
    "page", "block", "saved_view", "chain", "source", "source_highlight", "annotation", "whiteboard", "dashboard"};
inline constexpr jsonr::ValueSet kTargetTypes{"workbench target type", kTargetTypeNames};
inline constexpr std::string_view kNextActionType = "next_action";
inline constexpr std::string_view kStageSummaryType = "stage_summary";
inline constexpr std::string_view kMemoryEntryTypeNames[] = {kNextActionType, kStageSummaryType};
inline constexpr jsonr::ValueSet kMemoryEntryTypes{"workbench memory entry type", kMemoryEntryTypeNames};

// Registers the workbench commands.
void register_commands(commands::CommandRegistry& r);

// A JSON value held by a record (event payloads, thought details, marker
// metadata). Behind a pointer so this header needs only the JSON forward
// declarations; copies are deep, and null (the default, and what a move
// leaves behind) holds no allocation. Converts to json& so the record
// reader fills it like a plain JSON member.
class JsonValue {
 public:
  JsonValue() = default;
  explicit JsonValue(const json& value);
  explicit JsonValue(json&& value);
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept = default;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  static JsonValue empty_object();
  const json& get() const;
  json& get();
  operator json&() { return get(); }  // NOLINT: implicit by design
  bool operator==(const JsonValue& other) const;

 private:
  std::unique_ptr<json> value_;  // null for JSON null
};
// The value itself, for the JSON writers.
void to_json(json& j, const JsonValue& v);

// ---- Workbenches and their event log ----

struct Workbench {
  std::string id;
  std::string title;
  std::string description;
  std::string goal;
  std::string definition_of_done;
  std::string next_action;
  std::string summary;
  std::string status;  // active, paused, completed, archived
  std::optional<std::string> active_item_id;
  std::string ai_scope;  // workbench, workspace
  bool allow_workspace_search = true;
  bool allow_mutations = true;
  bool is_temporary = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;  // set only while archived
};

struct WorkbenchEvent {
  std::string id;
  std::string workbench_id;
  std::optional<std::string> item_id;  // null once the item is removed
  std::string event_type;
  std::string actor_type;
  std::optional<std::string> actor_id;  // always null
  jsonr::RawJson payload;               // null when the stored text is not JSON
  std::optional<std::string> mutation_id;
  std::string created_at;
};

// The optional changes of update_workbench; none keeps the stored value.
struct WorkbenchPatch {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> goal;
  std::optional<std::string> definition_of_done;
  std::optional<std::string> next_action;
  std::optional<std::string> summary;
  std::optional<std::string> status;
  std::optional<std::string> ai_scope;
  std::optional<bool> allow_workspace_search;
  std::optional<bool> allow_mutations;
};

inline constexpr db::SqlText kWorkbenchColumns =
    "id,title,description,goal,definition_of_done,next_action,summary,status,active_item_id,ai_scope,"
    "allow_workspace_search,allow_mutations,is_temporary,created_at,updated_at,archived_at";
inline constexpr db::SqlText kEventColumns =
    "id,workbench_id,item_id,event_type,actor_type,actor_id,payload_json,mutation_id,created_at";

Result<Workbench> get_workbench(db::Database& db, std::string_view id);

// Appends one event (a new id, the current time, the payload as compact JSON
// with sorted keys). Opens no transaction: it belongs to the caller's unit.
// An unknown workbench or item fails with the foreign-key error.
Status record_workbench_event(db::Database& db, std::string_view workbench_id,
                              const std::optional<std::string>& item_id, std::string_view event_type,
                              std::string_view actor, const json& payload);

// Newest first; the limit is clamped to 1..200. An unknown workbench gives
// an empty list.
Result<std::vector<WorkbenchEvent>> list_workbench_events(db::Database& db, std::string_view workbench_id,
                                                          int64_t limit);

// The same list as JSON text, exactly the bytes json(events).dump() gives.
Result<std::string> list_workbench_events_text(db::Database& db, std::string_view workbench_id, int64_t limit);

// Most recently changed first; archived ones only when asked.
Result<std::vector<Workbench>> list_workbenches(db::Database& db, bool include_archived);
// The title is stored trimmed ("Workbench title cannot be empty" when blank),
// the goal as given. Records workbench_created.
Result<Workbench> create_workbench(db::Database& db, std::string_view title, std::string_view goal, bool is_temporary,
                                   std::string_view actor);
// Applies the patch (title, next action and summary trimmed), keeps
// archived_at while archived, stores a new next action or summary also as a
// memory entry, and records workbench_updated with the labels of the field
// groups the patch names.
Result<Workbench> update_workbench(db::Database& db, std::string_view id, const WorkbenchPatch& patch,
                                   std::string_view actor);
// Deletes the workbench and, through the cascades, everything attached to
// it; no event. "Workbench not found" when no row was deleted.
Status delete_workbench(db::Database& db, std::string_view id);

// ---- Memory entries ----

struct WorkbenchMemoryEntry {
  std::string id;
  std::string workbench_id;
  std::string entry_type;  // next_action, stage_summary
  std::string content;
  std::string created_at;
  std::string updated_at;
};

inline constexpr db::SqlText kMemoryEntryColumns = "id,workbench_id,entry_type,content,created_at,updated_at";

// After each of these three the workbench's next_action or summary column
// holds the newest entry of that type (empty when none is left). Refusals:
// "Invalid workbench memory entry type" (not exactly next_action or
// stage_summary), "Workbench memory entry cannot be empty".
Result<WorkbenchMemoryEntry> create_workbench_memory_entry(db::Database& db, std::string_view workbench_id,
                                                           std::string_view entry_type, std::string_view content,
                                                           std::string_view actor);
Result<WorkbenchMemoryEntry> update_workbench_memory_entry(db::Database& db, std::string_view entry_id,
                                                           std::string_view content, std::string_view actor);
Status delete_workbench_memory_entry(db::Database& db, std::string_view entry_id, std::string_view actor);
// The shared insertion (checked type, trimmed content, `at` as both times);
// no event, no change of the workbench row, no transaction of its own.
Result<WorkbenchMemoryEntry> insert_workbench_memory_entry(db::Database& db, std::string_view workbench_id,
                                                           std::string_view entry_type, std::string_view content,
                                                           std::string_view at);
Result<WorkbenchMemoryEntry> get_workbench_memory_entry(db::Database& db, std::string_view entry_id);
// Both types, newest first (created_at, then id).
Result<std::vector<WorkbenchMemoryEntry>> list_workbench_memory_entries(db::Database& db,
                                                                        std::string_view workbench_id);

// ---- Items and target previews ----

// A target's row, as its own table gives it.
struct WorkbenchTarget {
  std::string title;
  std::string preview;
  std::optional<std::string> updated_at;
  std::optional<std::string> page_id;
  std::optional<std::string> block_id;
  std::optional<std::string> source_id;
  std::optional<std::string> location_id;
};

// The live view of an item's target; a deleted target reads with the title
// "已删除的对象", exists false and every optional field null.
struct WorkbenchTargetPreview {
  std::string target_type;
  std::string target_id;
  std::string title;
  std::string preview;
  std::optional<std::string> updated_at;
  std::optional<std::string> page_id;
  std::optional<std::string> block_id;
  std::optional<std::string> source_id;
  std::optional<std::string> location_id;
  bool exists = false;
  bool changed_since_last_seen = false;
};

struct WorkbenchItem {
  std::string id;
  std::string workbench_id;
  std::string target_type;
  std::string target_id;
  std::string role;   // focus, reference, input, decision, output
  std::string state;  // open, in_progress, resolved, dismissed
  std::string lane;   // focus, context, decisions, outputs, parking
  std::string scope;  // exact, subtree, page, live, snapshot
  std::string note;
  double position = 0.0;
  bool pinned = false;
  std::string source;  // user, ai, system
  std::optional<std::string> target_updated_at;
  std::optional<std::string> last_seen_at;
  std::string created_at;
  std::string updated_at;
  WorkbenchTargetPreview target;
};

inline constexpr db::SqlText kItemColumns =
    "id,workbench_id,target_type,target_id,role,state,lane,scope,note,position,pinned,source,target_updated_at,"
    "last_seen_at,created_at,updated_at";

// What add_workbench_item places, with the defaults of every caller.
struct NewWorkbenchItem {
  std::string target_type;
  std::string target_id;
  std::string role = "reference";
  std::string lane = "context";
  std::string scope = "exact";
  std::string note;
};

// The optional changes of update_workbench_item; none keeps the stored value.
struct WorkbenchItemPatch {
  std::optional<double> position;
  std::optional<std::string> role;
  std::optional<std::string> state;
  std::optional<std::string> lane;
  std::optional<std::string> scope;
  std::optional<std::string> note;
  std::optional<bool> pinned;
};

// The target's row, or none when it has no row. A type outside the nine
// fails with "Unsupported workbench target type: <type>" before any query.
Result<std::optional<WorkbenchTarget>> resolve_workbench_target(db::Database& db, std::string_view target_type,
                                                                std::string_view target_id);

// Places the target at the end of its lane with a thought profile of its
// own. "<target type> target not found: <target id>" for a target without a
// row; a target already on the workbench fails with the unique-constraint
// error. `source` is who added it (an actor, stored the same way).
Result<WorkbenchItem> add_workbench_item(db::Database& db, std::string_view workbench_id, const NewWorkbenchItem& item,
                                         std::string_view source, std::string_view actor);
Result<WorkbenchItem> update_workbench_item(db::Database& db, std::string_view item_id, const WorkbenchItemPatch& patch,
                                            std::string_view actor);
// Clears the workbench's focus when it was this item; the item's thought
// profile goes with it, its notes and events stay with no item.
Status remove_workbench_item(db::Database& db, std::string_view item_id, std::string_view actor);
// None clears the focus. "Item does not belong to workbench" for an item of
// another workbench.
Result<Workbench> set_workbench_focus(db::Database& db, std::string_view workbench_id,
                                      const std::optional<std::string>& item_id, std::string_view actor);
// Remembers the target's current change time and now as seen; no event.
Result<WorkbenchItem> mark_workbench_item_seen(db::Database& db, std::string_view item_id);
Result<WorkbenchItem> get_workbench_item(db::Database& db, std::string_view item_id);
// Pinned first, then by lane and position; the targets of all items are
// read with one statement per target type present.
Result<std::vector<WorkbenchItem>> list_workbench_items(db::Database& db, std::string_view workbench_id);

struct PageInWorkbench {
  pages::Page page;
  WorkbenchItem item;
};
// Creates a page with the title and files it into the workbench as an
// output in `lane`, both in one transaction: an unknown workbench leaves no
// page behind.
Result<PageInWorkbench> create_page_in_workbench(db::Database& db, std::string_view title,
                                                 std::string_view workbench_id, std::string_view lane,
                                                 std::string_view actor);

// ---- Notes ----

struct WorkbenchNote {
  std::string id;
  std::string workbench_id;
  std::optional<std::string> item_id;
  std::string title;
  std::string note_type;  // todo, question, decision, note
  std::string content;
  std::string status;  // open, resolved, dismissed
  double position = 0.0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> resolved_at;  // set only while resolved
};

inline constexpr db::SqlText kNoteColumns =
    "id,workbench_id,item_id,title,note_type,content,status,position,created_at,updated_at,resolved_at";

// Appends the note (content trimmed; "Workbench note cannot be empty" when
// blank) with a thought profile whose content type follows the note type;
// records decision_recorded for a decision, note_created otherwise. An item
// of another workbench: "Item does not belong to workbench".
Result<WorkbenchNote> create_workbench_note(db::Database& db, std::string_view workbench_id,
                                            const std::optional<std::string>& item_id, std::string_view note_type,
                                            std::string_view content, std::string_view actor);
// None keeps the stored content or status; resolved_at is kept while the
// note stays resolved and cleared when it leaves that status.
Result<WorkbenchNote> update_workbench_note(db::Database& db, std::string_view note_id,
                                            const std::optional<std::string>& content,
                                            const std::optional<std::string>& status, std::string_view actor);
Status delete_workbench_note(db::Database& db, std::string_view note_id, std::string_view actor);
Result<WorkbenchNote> get_workbench_note(db::Database& db, std::string_view note_id);
// Open notes first, each group by position.
Result<std::vector<WorkbenchNote>> list_workbench_notes(db::Database& db, std::string_view workbench_id);

// ---- Thought profiles, markers and relations ----

struct WorkbenchThoughtProfile {
  std::string id;  // "thought:item:<item id>" or "thought:note:<note id>"
  std::string workbench_id;
  std::optional<std::string> item_id;
  std::optional<std::string> note_id;
  std::optional<std::string> content_type;
  std::string thinking_state;
  std::optional<std::string> confidence;
  std::optional<std::string> importance;
  std::optional<std::string> urgency;
  std::optional<std::string> impact_scope;
  int64_t detail_version = 1;
  JsonValue detail;  // an empty object when the stored text is not JSON
  std::string created_at;
  std::string updated_at;
};

inline constexpr db::SqlText kProfileColumns =
    "id,workbench_id,item_id,note_id,content_type,thinking_state,confidence,importance,urgency,impact_scope,"
    "detail_version,detail_json,created_at,updated_at";

// The changes of update_workbench_thought; none keeps the stored value. A
// present detail of null is a value.
struct WorkbenchThoughtPatch {
  std::optional<std::string> content_type;
  std::optional<std::string> thinking_state;
  std::optional<std::string> confidence;
  std::optional<std::string> importance;
  std::optional<std::string> urgency;
  std::optional<std::string> impact_scope;
  std::optional<JsonValue> detail;
};

struct WorkbenchThoughtMarker {
  std::string id;
  std::string profile_id;
  std::string marker_type;  // blocked, shelved, overturned, conflicted, review_due
  std::string subtype;
  std::string reason;
  std::string resume_condition;
  std::optional<std::string> related_profile_id;
  std::optional<std::string> remind_at;
  std::optional<std::string> notified_at;
  std::string status;  // active, resolved, dismissed
  JsonValue metadata;  // an empty object when the stored text is not JSON
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> resolved_at;
};

inline constexpr db::SqlText kMarkerColumns =
    "id,profile_id,marker_type,subtype,reason,resume_condition,related_profile_id,remind_at,notified_at,status,"
    "metadata_json,created_at,updated_at,resolved_at";

// What create_workbench_thought_marker sets.
struct NewThoughtMarker {
  std::string marker_type;
  std::string subtype;
  std::string reason;
  std::string resume_condition;
  std::optional<std::string> related_profile_id;
  std::optional<std::string> remind_at;
  JsonValue metadata = JsonValue::empty_object();
};

struct WorkbenchThoughtRelation {
  std::string id;
  std::string workbench_id;
  std::string source_profile_id;
  std::string target_profile_id;
  std::string relation_type;
  std::string description;
  std::string created_at;
  std::string updated_at;
};

inline constexpr db::SqlText kRelationColumns =
    "id,workbench_id,source_profile_id,target_profile_id,relation_type,description,created_at,updated_at";

Result<WorkbenchThoughtProfile> get_workbench_thought_profile(db::Database& db, std::string_view profile_id);
// Most recently updated first.
Result<std::vector<WorkbenchThoughtProfile>> list_workbench_thought_profiles(db::Database& db,
                                                                             std::string_view workbench_id);
// A present blank text clears content type, confidence, importance, urgency
// or impact scope; thinking state is taken as given. Touches the workbench
// and records thought_updated with the profile as it was.
Result<WorkbenchThoughtProfile> update_workbench_thought(db::Database& db, std::string_view profile_id,
                                                         const WorkbenchThoughtPatch& patch, std::string_view actor);

Result<WorkbenchThoughtMarker> get_workbench_thought_marker(db::Database& db, std::string_view marker_id);
// The markers of every profile of the workbench, in every status, newest
// first.
Result<std::vector<WorkbenchThoughtMarker>> list_workbench_thought_markers(db::Database& db,
                                                                           std::string_view workbench_id);
// "Related thought must belong to the same workbench" for a related profile
// of another workbench (the marked profile itself is accepted).
Result<WorkbenchThoughtMarker> create_workbench_thought_marker(db::Database& db, std::string_view profile_id,
                                                               const NewThoughtMarker& marker, std::string_view actor);
// "resolved" and "dismissed" stamp resolved_at with now, any other status
// clears it.
Result<WorkbenchThoughtMarker> resolve_workbench_thought_marker(db::Database& db, std::string_view marker_id,
                                                                std::string_view status, std::string_view actor);

// Newest first.
Result<std::vector<WorkbenchThoughtRelation>> list_workbench_thought_relations(db::Database& db,
                                                                               std::string_view workbench_id);
// "Thought relations must stay inside one workbench" for profiles of two
// workbenches; a relation of a thought to itself and a repeated (source,
// target, type) are refused by the table's constraints.
Result<WorkbenchThoughtRelation> create_workbench_thought_relation(db::Database& db, std::string_view source_profile_id,
                                                                   std::string_view target_profile_id,
                                                                   std::string_view relation_type,
                                                                   std::string_view description,
                                                                   std::string_view actor);
Status delete_workbench_thought_relation(db::Database& db, std::string_view relation_id, std::string_view actor);

// ---- The details bundle ----

struct WorkbenchDetails {
  Workbench workbench;
  std::vector<WorkbenchItem> items;
  std::vector<WorkbenchNote> notes;
  std::vector<WorkbenchMemoryEntry> memory_entries;
  std::vector<WorkbenchThoughtProfile> thoughts;
  std::vector<WorkbenchThoughtMarker> thought_markers;
  std::vector<WorkbenchThoughtRelation> thought_relations;
  std::vector<WorkbenchEvent> recent_events;  // at most the limit, clamped to 1..200
};

// The workbench with everything attached to it, read with a fixed number of
// statements whatever its size. Writes nothing.
Result<WorkbenchDetails> get_workbench_details(db::Database& db, std::string_view workbench_id, int64_t event_limit);
// The same bundle as JSON text, exactly the bytes json(details).dump()
// gives, each row written as soon as it is read: a large workbench holds
// thousands of rows.
Result<std::string> get_workbench_details_text(db::Database& db, std::string_view workbench_id, int64_t event_limit);

// The workspace's change state, "<rows of the change log>:<newest change
// time>", so that a reader paging through a workbench notices any recorded
// change between two pages. The empty text when the log cannot be read.
std::string read_change_token(db::Database& db);

// ---- Reach of a workbench (workbench_scope.cc) ----
// Whether the workbench reaches an object, for keeping the assistant's
// reads inside it. A block is reached through an item of its own, of its
// page, of a chain with a node bound to it, of an annotation on it or of a
// source highlight whose block it is; a page id asked for as a whiteboard's
// owner through its page or its whiteboard; a chain template (or one of
// its versions) through a chain item made from it; anything else only by
// an item of exactly that type and id. Database failures carry SQLite's text.
Result<bool> workbench_reaches_block(db::Database& db, std::string_view workbench_id, std::string_view block_id);
Result<bool> workbench_references(db::Database& db, std::string_view workbench_id, std::string_view target_type,
                                  std::string_view target_id);
Result<bool> workbench_reaches_page_whiteboard(db::Database& db, std::string_view workbench_id,
                                               std::string_view page_id);
Result<bool> workbench_reaches_template(db::Database& db, std::string_view workbench_id,
                                        std::string_view template_id);
Result<bool> workbench_reaches_template_version(db::Database& db, std::string_view workbench_id,
                                                std::string_view version_id);

}  // namespace tavrin::workbenches

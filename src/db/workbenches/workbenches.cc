// Workbench rows and their event log, the lifecycle (list, create, update,
// delete), memory entries kept in step with the workbench's next action and
// summary, and the details bundle.
#include "db/workbenches/workbenches.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/transaction.h"
#include "db/workbenches/workbenches_internal.h"
#include "db/workbenches/workbenches_json.h"

namespace tavrin::workbenches {

namespace internal {

// Only the three exact spellings pass; anything else, such as "User" or an empty string, is stored
// as "system". The result views either the argument or a literal, so it must not outlive the
// caller's text.
std::string_view stored_actor(std::string_view actor) {
  if (actor == "user" || actor == "ai" || actor == "system") return actor;
  return "system";
}

// An absent value becomes JSON null, while a present but empty string stays "", so readers can
// tell the two apart.
json text_or_null(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

constexpr std::string_view kTouchWorkbench = "UPDATE workbenches SET updated_at=?2 WHERE id=?1";

// An UPDATE that matches no row is not an SQL error, so an unknown id is not reported as missing
// here. A caller that needs the workbench to exist has to check that itself.
Status touch_workbench(db::Database& db, std::string_view workbench_id, std::string_view now) {
  return db::run(db, kTouchWorkbench, workbench_id, now);
}

}  // namespace internal

using internal::read_all;
using internal::read_one;

// ---- Workbench rows and events ----

constexpr std::string_view kGetWorkbench = db::sql<"SELECT ", kWorkbenchColumns, " FROM workbenches WHERE id=?1">;

// The create and update methods also call this before they commit, so the value they return is the
// row as the table holds it, including columns their own statement did not set.
Result<Workbench> get_workbench(db::Database& db, std::string_view id) {
  return read_one<Workbench>(db, kGetWorkbench, id);
}

constexpr std::string_view kInsertEvent =
    "INSERT INTO workbench_events (id,workbench_id,item_id,event_type,actor_type,actor_id,payload_json,mutation_id,"
    "created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)";

// Opens no transaction. The methods here that change data call it inside theirs, so the change and
// its event are committed together or not at all. The event takes its own timestamp, which can be
// slightly later than the one written to the changed row.
Status record_workbench_event(db::Database& db, std::string_view workbench_id,
                              const std::optional<std::string>& item_id, std::string_view event_type,
                              std::string_view actor, const json& payload) {
  // Values follow the placeholder order ?1 to ?9. The two nullptr arguments fill actor_id and
  // mutation_id, which events written here leave null.
  return db::run(db, kInsertEvent, new_uuid_v4(), workbench_id, item_id, event_type, internal::stored_actor(actor),
                 nullptr, jsontext::compact(payload), nullptr, now_rfc3339());
}

constexpr std::string_view kListEvents = db::sql<"SELECT ", kEventColumns,
                                                 " FROM workbench_events WHERE workbench_id=?1 "
                                                 "ORDER BY created_at DESC LIMIT ?2">;

namespace {

// The newest events of a workbench, at most `limit` clamped to 1..200.
db::Stmt event_statement(db::Database& db, std::string_view workbench_id, int64_t limit) {
  db::Stmt stmt = db.statement(kListEvents);
  // A limit of 0 or -5 reads one event and 1000 reads 200, so no caller can ask for an empty or an
  // unbounded list.
  stmt.bind(1, workbench_id).bind(2, std::clamp<int64_t>(limit, 1, 200));
  return stmt;
}

// Appends `key[...]` with the events as reply text, each row written as its
// record's value form writes it (keys sorted) straight from the columns: the
// event list is the largest text the workbench replies write, and going
// member by member through the record's shape cost more than reading the
// rows. The columns are read in column order with the checks the record's
// reads make, so a bad row fails with the same text, but as views into the
// row, and a row's members go in with one append: nothing is copied twice.
Status append_event_rows(db::Database& db, std::string_view workbench_id, int64_t limit, std::string_view key,
                         std::string& out) {
  using namespace std::string_view_literals;
  // Uses the same statement as list_workbench_events, so the text and the record form pick the
  // same rows in the same order under the same clamp.
  db::Stmt stmt = event_statement(db, workbench_id, limit);
  // The key is copied as it stands, with its comma, quotes and colon: the details bundle passes
  // `,"recentEvents":` and the plain event list passes an empty key to get a bare array. On a
  // failed row `out` keeps the partial text, so callers must drop it, as both do by returning the
  // error.
  out += key;
  out.push_back('[');
  bool first = true;
  std::string_view id, workbench, event_type, actor_type, payload, created_at;
  std::optional<std::string_view> item_id, actor_id, mutation_id;
  // Declared outside the row callback because the payload view may point into it; it has to stay
  // alive until append_members has copied the row.
  std::string rewritten;  // a stored payload that is not compact, written again
  const json not_json;    // the payload of stored text that does not parse
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    // The arguments must follow the order of kEventColumns, which differs from the output order
    // below. A change to the column list has to be made here as well.
    TAVRIN_RETURN_IF_ERROR(
        stmt.read_row(id, workbench, item_id, event_type, actor_type, actor_id, payload, mutation_id, created_at));
    // Keys stand in sorted order, actorId to workbenchId. The first label also carries the opening
    // brace and, from the second row on, the separating comma, so rows come out as `{...},{...}`
    // with no extra append. The payload is marked raw because it is already JSON; writing it as a
    // string would quote the whole object.
    const jsontext::MemberText members[] = {
        {first ? "{\"actorId\":"sv : ",{\"actorId\":"sv, actor_id},
        {",\"actorType\":"sv, actor_type},
        {",\"createdAt\":"sv, created_at},
        {",\"eventType\":"sv, event_type},
        {",\"id\":"sv, id},
        {",\"itemId\":"sv, item_id},
        {",\"mutationId\":"sv, mutation_id},
        {",\"payload\":"sv, jsonr::raw_json_text(payload, rewritten, not_json), /*raw=*/true},
        {",\"workbenchId\":"sv, workbench},
    };
    first = false;
    jsontext::append_members(out, members);
    out.push_back('}');
    return Status();
  }));
  out.push_back(']');
  return Status();
}

}  // namespace

Result<std::vector<WorkbenchEvent>> list_workbench_events(db::Database& db, std::string_view workbench_id,
                                                          int64_t limit) {
  db::Stmt stmt = event_statement(db, workbench_id, limit);
  return internal::read_all<WorkbenchEvent>(stmt);
}

// ---- Lifecycle ----

constexpr std::string_view kListAllWorkbenches =
    db::sql<"SELECT ", kWorkbenchColumns, " FROM workbenches ORDER BY updated_at DESC">;
// Every status other than 'archived' counts as open, so a new status value shows up in this list
// without a change here.
constexpr std::string_view kListOpenWorkbenches =
    db::sql<"SELECT ", kWorkbenchColumns, " FROM workbenches WHERE status <> 'archived' ORDER BY updated_at DESC">;

Result<std::vector<Workbench>> list_workbenches(db::Database& db, bool include_archived) {
  db::Stmt stmt = db.statement(include_archived ? kListAllWorkbenches : kListOpenWorkbenches);
  return read_all<Workbench>(stmt);
}

constexpr std::string_view kInsertWorkbench =
    "INSERT INTO workbenches (id,title,goal,is_temporary,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?5)";

// The title is trimmed and must not be blank, while the goal is stored exactly as given. The title
// check comes before the transaction, so a rejected request never takes the write lock.
Result<Workbench> create_workbench(db::Database& db, std::string_view title, std::string_view goal, bool is_temporary,
                                   std::string_view actor) {
  const std::string trimmed = trim_unicode(title);
  if (trimmed.empty()) return Status::invalid_argument("Workbench title cannot be empty");
  const std::string id = new_uuid_v4();
  const std::string now = now_rfc3339();
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "create_workbench"));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertWorkbench, id, trimmed, goal, is_temporary, now));
  // The payload holds the trimmed title, the same text as the row, rather than the caller's input.
  TAVRIN_RETURN_IF_ERROR(record_workbench_event(db, id, std::nullopt, "workbench_created", actor,
                                                {{"title", trimmed}, {"goal", std::string(goal)}}));
  // Read back before the commit: if this fails, the method returns without committing and the
  // caller is not told of an error for a workbench that was in fact saved.
  TAVRIN_ASSIGN_OR_RETURN(Workbench created, get_workbench(db, id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return created;
}

constexpr std::string_view kUpdateWorkbench =
    "UPDATE workbenches SET title=?2,description=?3,goal=?4,definition_of_done=?5,next_action=?6,summary=?7,"
    "status=?8,ai_scope=?9,allow_workspace_search=?10,allow_mutations=?11,archived_at=?12,updated_at=?13 WHERE id=?1";

Result<Workbench> update_workbench(db::Database& db, std::string_view id, const WorkbenchPatch& patch,
                                   std::string_view actor) {
  // The UPDATE writes every editable column, taking those the patch leaves out from the stored
  // row. Reading that row under the write lock keeps another writer from changing it in between
  // and having its change overwritten with old values.
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "update_workbench"));
  TAVRIN_ASSIGN_OR_RETURN(Workbench stored, get_workbench(db, id));
  // The check covers the merged title, so a patch without a title is tested against the stored
  // one.
  const std::string title = trim_unicode(patch.title.value_or(stored.title));
  if (title.empty()) return Status::invalid_argument("Workbench title cannot be empty");
  const std::string status = patch.status.value_or(stored.status);
  const std::string now = now_rfc3339();
  std::optional<std::string> archived_at;
  // Updating an already archived workbench keeps its first archive time. Any other status leaves
  // this empty, which clears the column, so archiving again later records a new time.
  if (status == "archived") archived_at = stored.archived_at.value_or(now);

  // One label per field group the request names, whether or not its value
  // differs; a status change is carried by previousStatus and status.
  json changed = json::array();
  // These labels are stored in the event's changedFields. Rewording one affects new events only;
  // those already logged keep the old text.
  if (patch.title) changed.push_back("标题");
  if (patch.description) changed.push_back("说明");
  if (patch.goal) changed.push_back("阶段目标");
  if (patch.definition_of_done) changed.push_back("完成条件");
  if (patch.next_action) changed.push_back("下一步动作");
  if (patch.summary) changed.push_back("阶段小结");
  // The three permission fields share one label, so a patch that sets both ai_scope and
  // allow_mutations adds it once.
  if (patch.ai_scope || patch.allow_workspace_search || patch.allow_mutations) changed.push_back("AI 权限");

  // Both texts are trimmed because memory entries are trimmed on insert; the column and its newest
  // entry then hold the same text.
  const std::string next_action = trim_unicode(patch.next_action.value_or(stored.next_action));
  const std::string summary = trim_unicode(patch.summary.value_or(stored.summary));
  TAVRIN_RETURN_IF_ERROR(db::run(
      db, kUpdateWorkbench, id, title, patch.description.value_or(stored.description), patch.goal.value_or(stored.goal),
      patch.definition_of_done.value_or(stored.definition_of_done), next_action, summary, status,
      patch.ai_scope.value_or(stored.ai_scope), patch.allow_workspace_search.value_or(stored.allow_workspace_search),
      patch.allow_mutations.value_or(stored.allow_mutations), archived_at, now));
  // A new text keeps the earlier ones as history; an unchanged or blank one
  // adds nothing.
  if (patch.next_action && !next_action.empty() && next_action != trim_unicode(stored.next_action)) {
    // Calls the plain insert rather than create_workbench_memory_entry, which would begin a second
    // transaction, write the column again and log another event. With "Call back" stored, a patch
    // of " Call back " trims to the same text and adds no entry.
    TAVRIN_RETURN_IF_ERROR(insert_workbench_memory_entry(db, id, "next_action", next_action, now).status());
  }
  if (patch.summary && !summary.empty() && summary != trim_unicode(stored.summary)) {
    TAVRIN_RETURN_IF_ERROR(insert_workbench_memory_entry(db, id, "stage_summary", summary, now).status());
  }
  // previousStatus comes from the row read before the UPDATE; a fresh read at this point would
  // give the new status for both.
  TAVRIN_RETURN_IF_ERROR(record_workbench_event(
      db, id, std::nullopt, "workbench_updated", actor,
      {{"title", title}, {"previousStatus", stored.status}, {"status", status}, {"changedFields", changed}}));
  TAVRIN_ASSIGN_OR_RETURN(Workbench updated, get_workbench(db, id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return updated;
}

constexpr std::string_view kDeleteWorkbench = "DELETE FROM workbenches WHERE id=?1";

// A single statement, so no explicit transaction is opened, and no event is recorded. The change
// count must be read right after the DELETE, before another statement replaces it; zero means that
// no such id existed.
Status delete_workbench(db::Database& db, std::string_view id) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteWorkbench, id));
  if (db.changes() == 0) return Status::not_found("Workbench not found");
  return Status();
}

// ---- Memory entries ----

namespace {

// Sorts exactly like kListMemoryEntries, with the id settling equal times, so the entry listed
// first is the one the workbench column follows. Change both orders together.
constexpr std::string_view kLatestMemoryContent =
    "SELECT content FROM workbench_memory_entries WHERE workbench_id=?1 AND entry_type=?2 "
    "ORDER BY created_at DESC,id DESC LIMIT 1";

// The newest entry's content of that workbench and type, empty when none.
Result<std::string> latest_workbench_memory_content(db::Database& db, std::string_view workbench_id,
                                                    std::string_view entry_type) {
  db::Stmt stmt = db.statement(kLatestMemoryContent);
  stmt.bind(1, workbench_id).bind(2, entry_type);
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  std::string content;
  // Without a row the content stays empty. That cannot be mistaken for an entry's text, because
  // the insert and update methods here reject blank content.
  if (row) TAVRIN_RETURN_IF_ERROR(stmt.read(0, content));
  return content;
}

// The column each type keeps in step is chosen here, never from the text.
constexpr std::string_view kSyncNextAction = "UPDATE workbenches SET next_action=?2,updated_at=?3 WHERE id=?1";
constexpr std::string_view kSyncSummary = "UPDATE workbenches SET summary=?2,updated_at=?3 WHERE id=?1";

// Copies an entry's text into the workbench column for its type. It also moves updated_at, so
// editing memory brings the workbench to the front of the lists, which sort by that column.
Status sync_workbench_memory_column(db::Database& db, std::string_view workbench_id, std::string_view entry_type,
                                    std::string_view content, std::string_view at) {
  std::string_view sql;
  if (entry_type == kNextActionType) {
    sql = kSyncNextAction;
  } else if (entry_type == kStageSummaryType) {
    sql = kSyncSummary;
  } else {
    // A type without a column ends in an error, and the callers return it before their commit, so
    // no entry change is kept without its column.
    return Status::invalid_argument("Invalid workbench memory entry type");
  }
  return db::run(db, sql, workbench_id, content, at);
}

// Events name the entry by id and type only; its text is not copied into the log.
json memory_payload(std::string_view entry_id, std::string_view entry_type) {
  return {{"entryId", std::string(entry_id)}, {"entryType", std::string(entry_type)}};
}

}  // namespace

constexpr std::string_view kGetMemoryEntry =
    db::sql<"SELECT ", kMemoryEntryColumns, " FROM workbench_memory_entries WHERE id=?1">;

Result<WorkbenchMemoryEntry> get_workbench_memory_entry(db::Database& db, std::string_view entry_id) {
  return read_one<WorkbenchMemoryEntry>(db, kGetMemoryEntry, entry_id);
}

constexpr std::string_view kListMemoryEntries =
    db::sql<"SELECT ", kMemoryEntryColumns,
            " FROM workbench_memory_entries WHERE workbench_id=?1 ORDER BY created_at DESC,id DESC">;

namespace internal {

// Shared by the record list and the details text, so both give the entries in the same order. The
// statement is returned bound but not yet stepped.
db::Stmt workbench_memory_entries_statement(db::Database& db, std::string_view workbench_id) {
  db::Stmt stmt = db.statement(kListMemoryEntries);
  stmt.bind(1, workbench_id);
  return stmt;
}

}  // namespace internal

Result<std::vector<WorkbenchMemoryEntry>> list_workbench_memory_entries(db::Database& db,
                                                                        std::string_view workbench_id) {
  db::Stmt stmt = internal::workbench_memory_entries_statement(db, workbench_id);
  return internal::read_all<WorkbenchMemoryEntry>(stmt);
}

constexpr std::string_view kInsertMemoryEntry =
    "INSERT INTO workbench_memory_entries (id,workbench_id,entry_type,content,created_at,updated_at) "
    "VALUES (?1,?2,?3,?4,?5,?5)";

// The bare insert: no transaction, no event and no column sync, all of which are left to the
// caller. The caller also passes the time, so the entry can carry the same timestamp as the
// workbench row changed with it.
Result<WorkbenchMemoryEntry> insert_workbench_memory_entry(db::Database& db, std::string_view workbench_id,
                                                           std::string_view entry_type, std::string_view content,
                                                           std::string_view at) {
  if (!kMemoryEntryTypes.contains(entry_type)) {
    return Status::invalid_argument("Invalid workbench memory entry type");
  }
  const std::string trimmed = trim_unicode(content);
  if (trimmed.empty()) return Status::invalid_argument("Workbench memory entry cannot be empty");
  const std::string id = new_uuid_v4();
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertMemoryEntry, id, workbench_id, entry_type, trimmed, at));
  return get_workbench_memory_entry(db, id);
}

Result<WorkbenchMemoryEntry> create_workbench_memory_entry(db::Database& db, std::string_view workbench_id,
                                                           std::string_view entry_type, std::string_view content,
                                                           std::string_view actor) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn,
                          db::Transaction::begin(db, db::TxnMode::kImmediate, "create_workbench_memory_entry"));
  // Only the status matters: the call stops here if the workbench cannot be read, before an entry
  // is written for it.
  TAVRIN_RETURN_IF_ERROR(get_workbench(db, workbench_id).status());
  const std::string now = now_rfc3339();
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchMemoryEntry entry,
                          insert_workbench_memory_entry(db, workbench_id, entry_type, content, now));
  // The entry just inserted is taken as the newest, so its text goes straight to the column
  // without a query. It uses entry.content, the trimmed form, not the raw argument.
  TAVRIN_RETURN_IF_ERROR(sync_workbench_memory_column(db, workbench_id, entry_type, entry.content, now));
  TAVRIN_RETURN_IF_ERROR(record_workbench_event(db, workbench_id, std::nullopt, "memory_entry_created", actor,
                                                memory_payload(entry.id, entry_type)));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return entry;
}

constexpr std::string_view kUpdateMemoryEntry =
    "UPDATE workbench_memory_entries SET content=?2,updated_at=?3 WHERE id=?1";

Result<WorkbenchMemoryEntry> update_workbench_memory_entry(db::Database& db, std::string_view entry_id,
                                                           std::string_view content, std::string_view actor) {
  const std::string trimmed = trim_unicode(content);
  if (trimmed.empty()) return Status::invalid_argument("Workbench memory entry cannot be empty");
  TAVRIN_ASSIGN_OR_RETURN(auto txn,
                          db::Transaction::begin(db, db::TxnMode::kImmediate, "update_workbench_memory_entry"));
  // The caller gives only the entry id; the stored row supplies the workbench and type needed for
  // the sync and the event.
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchMemoryEntry stored, get_workbench_memory_entry(db, entry_id));
  const std::string now = now_rfc3339();
  // created_at is left alone, so an edit does not change which entry is newest. With older A
  // "draft" and newer B "ship", editing A to "plan" leaves the column at "ship", while editing B
  // to "test" sets it to "test".
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateMemoryEntry, entry_id, trimmed, now));
  // An older entry changes its text only; the column follows the newest.
  TAVRIN_ASSIGN_OR_RETURN(std::string latest,
                          latest_workbench_memory_content(db, stored.workbench_id, stored.entry_type));
  TAVRIN_RETURN_IF_ERROR(sync_workbench_memory_column(db, stored.workbench_id, stored.entry_type, latest, now));
  TAVRIN_RETURN_IF_ERROR(record_workbench_event(db, stored.workbench_id, std::nullopt, "memory_entry_updated", actor,
                                                memory_payload(entry_id, stored.entry_type)));
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchMemoryEntry updated, get_workbench_memory_entry(db, entry_id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return updated;
}

constexpr std::string_view kDeleteMemoryEntry = "DELETE FROM workbench_memory_entries WHERE id=?1";

Status delete_workbench_memory_entry(db::Database& db, std::string_view entry_id, std::string_view actor) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn,
                          db::Transaction::begin(db, db::TxnMode::kImmediate, "delete_workbench_memory_entry"));
  // Has to come before the DELETE, since the workbench id and type cannot be read from the row
  // afterwards.
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchMemoryEntry stored, get_workbench_memory_entry(db, entry_id));
  const std::string now = now_rfc3339();
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteMemoryEntry, entry_id));
  // Runs after the DELETE so the removed entry is not found. Deleting the newest of two brings
  // back the older text; deleting the last one gives an empty string, which blanks the column.
  TAVRIN_ASSIGN_OR_RETURN(std::string latest,
                          latest_workbench_memory_content(db, stored.workbench_id, stored.entry_type));
  TAVRIN_RETURN_IF_ERROR(sync_workbench_memory_column(db, stored.workbench_id, stored.entry_type, latest, now));
  TAVRIN_RETURN_IF_ERROR(record_workbench_event(db, stored.workbench_id, std::nullopt, "memory_entry_deleted", actor,
                                                memory_payload(entry_id, stored.entry_type)));
  // The commit's own status is the result, so a failed commit is reported as a failed delete.
  return txn.commit();
}

// ---- Details ----

Result<WorkbenchDetails> get_workbench_details(db::Database& db, std::string_view workbench_id, int64_t event_limit) {
  WorkbenchDetails d;
  // The workbench is read first, so an id that cannot be read fails before any of the lists are
  // queried. The first failing list ends the call, and no partial bundle is returned.
  TAVRIN_ASSIGN_OR_RETURN(d.workbench, get_workbench(db, workbench_id));
  TAVRIN_ASSIGN_OR_RETURN(d.items, list_workbench_items(db, workbench_id));
  TAVRIN_ASSIGN_OR_RETURN(d.notes, list_workbench_notes(db, workbench_id));
  TAVRIN_ASSIGN_OR_RETURN(d.memory_entries, list_workbench_memory_entries(db, workbench_id));
  TAVRIN_ASSIGN_OR_RETURN(d.thoughts, list_workbench_thought_profiles(db, workbench_id));
  TAVRIN_ASSIGN_OR_RETURN(d.thought_markers, list_workbench_thought_markers(db, workbench_id));
  TAVRIN_ASSIGN_OR_RETURN(d.thought_relations, list_workbench_thought_relations(db, workbench_id));
  TAVRIN_ASSIGN_OR_RETURN(d.recent_events, list_workbench_events(db, workbench_id, event_limit));
  return d;
}

namespace {

template <class T>
void append_record(const T& row, std::string& out) {
  // Sorted keys match the order that append_event_rows writes by hand, so all parts of the bundle
  // follow one key order.
  record_shape(&row).append_text(row, out, /*sorted=*/true);
}

// Appends `"key":[...]` with the rows of `stmt` as T, each written as soon
// as it is read.
template <class T>
Status append_rows(std::string_view key, std::string& out, db::Stmt stmt) {
  // As with the events, the key brings its own punctuation. No rows give `[]`, and the comma goes
  // before each row but the first, so nothing has to be removed at the end.
  out += key;
  out.push_back('[');
  bool first = true;
  auto write = [&](T& row) -> Status {
    if (!first) out.push_back(',');
    first = false;
    append_record(row, out);
    return Status();
  };
  TAVRIN_RETURN_IF_ERROR(internal::visit_rows<T>(stmt, internal::RowVisitor<T>(write)));
  out.push_back(']');
  return Status();
}

}  // namespace

Result<std::string> list_workbench_events_text(db::Database& db, std::string_view workbench_id, int64_t limit) {
  std::string out;
  // Clamps the limit as the query does, so a negative value cannot turn into a huge size_t. A
  // limit of 50 reserves 4096 + 50 * 512 = 29696 bytes.
  out.reserve(4096 + static_cast<size_t>(std::clamp<int64_t>(limit, 1, 200)) * 512);
  TAVRIN_RETURN_IF_ERROR(append_event_rows(db, workbench_id, limit, "", out));
  return out;
}

Result<std::string> get_workbench_details_text(db::Database& db, std::string_view workbench_id, int64_t event_limit) {
  // The workbench is written last but read first, so a bad id fails before any text is built. The
  // items are loaded into a vector, unlike the other lists, because their count sizes the buffer:
  // 10 items reserve 65536 + 20480 = 86016 bytes.
  TAVRIN_ASSIGN_OR_RETURN(Workbench workbench, get_workbench(db, workbench_id));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<WorkbenchItem> items, list_workbench_items(db, workbench_id));
  std::string out;
  // Room for the usual share of notes, thoughts and events per item: pages
  // never written cost nothing, a regrowth copies the whole text.
  out.reserve(64 * 1024 + items.size() * 2048);
  // The members in the sorted order of the bundle's JSON form.
  out += "{\"items\":[";
  for (size_t k = 0; k < items.size(); ++k) {
    if (k != 0) out.push_back(',');
    append_record(items[k], out);
  }
  out.push_back(']');
  TAVRIN_RETURN_IF_ERROR(append_rows<WorkbenchMemoryEntry>(
      ",\"memoryEntries\":", out, internal::workbench_memory_entries_statement(db, workbench_id)));
  TAVRIN_RETURN_IF_ERROR(
      append_rows<WorkbenchNote>(",\"notes\":", out, internal::workbench_notes_statement(db, workbench_id)));
  TAVRIN_RETURN_IF_ERROR(append_event_rows(db, workbench_id, event_limit, ",\"recentEvents\":", out));
  TAVRIN_RETURN_IF_ERROR(append_rows<WorkbenchThoughtMarker>(
      ",\"thoughtMarkers\":", out, internal::workbench_thought_markers_statement(db, workbench_id)));
  TAVRIN_RETURN_IF_ERROR(append_rows<WorkbenchThoughtRelation>(
      ",\"thoughtRelations\":", out, internal::workbench_thought_relations_statement(db, workbench_id)));
  // Capitals sort before small letters in byte order, which puts "thoughtMarkers" and
  // "thoughtRelations" ahead of "thoughts". A new member must go in at its sorted place.
  TAVRIN_RETURN_IF_ERROR(append_rows<WorkbenchThoughtProfile>(
      ",\"thoughts\":", out, internal::workbench_thought_profiles_statement(db, workbench_id)));
  out += ",\"workbench\":";
  append_record(workbench, out);
  out.push_back('}');
  return out;
}

// Joins the row count and the newest time, so an added row changes the token even when it shares
// the latest timestamp. COALESCE is needed because joining with NULL gives NULL; an empty table
// yields "0:".
constexpr std::string_view kChangeToken =
    "SELECT CAST(COUNT(*) AS TEXT)||':'||COALESCE(MAX(created_at),'') FROM sync_changes";

std::string read_change_token(db::Database& db) {
  db::Stmt stmt = db.statement(kChangeToken);
  auto row = stmt.step();
  // A failed read gives an empty string rather than an error. It differs from "0:", the token of
  // an empty table, so callers can tell the two apart.
  if (!row.ok() || !*row) return std::string();
  return stmt.text(0);
}

}  // namespace tavrin::workbenches

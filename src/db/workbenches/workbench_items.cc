// Workbench items and the live previews of their targets: each of the nine
// target types is read from its own table by primary key, one row at a time
// for a single item and one statement per type for a whole list.
#include <array>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/time.h"
#include "db/database.h"
#include "db/pages/pages.h"
#include "db/statement_records.h"
#include "db/transaction.h"
#include "db/workbenches/workbenches.h"
#include "db/workbenches/workbenches_internal.h"
#include "db/workbenches/workbenches_json.h"

namespace tavrin::workbenches {

namespace {

using internal::read_all;
using internal::read_one;
using internal::text_or_null;

// A target type's lookups, built from one select list: by one id, and by a
// JSON array of ids with the id appended as the last column.
template <db::SqlText Select, db::SqlText From, db::SqlText Key>
struct TargetSql {
  // For pages this becomes "SELECT title,'',updated_at,id FROM pages WHERE id=?1". The pieces are
  // joined at compile time, so a change to a select list reaches both lookups at once.
  static constexpr std::string_view kOne = db::sql<"SELECT ", Select, " FROM ", From, " WHERE ", Key, "=?1">;
  // The key goes last so that the column numbers in TargetKind hold for both lookups. For pages
  // the list is title, '', updated_at, id, id, where column 3 is the page id and column 4 the key.
  // Ids without a row are simply missing from the result.
  static constexpr std::string_view kMany =
      db::sql<"SELECT ", Select, ",", Key, " FROM ", From, " WHERE ", Key, " IN (SELECT value FROM json_each(?1))">;
};

using PageSql = TargetSql<"title,'',updated_at,id", "pages", "id">;
using BlockSql = TargetSql<
    "CASE WHEN length(content)>60 THEN substr(content,1,60)||'…' ELSE content END,content,updated_at,"
    "page_id,id",
    "blocks", "id">;
using SavedViewSql = TargetSql<"name,layout,updated_at", "saved_views", "id">;
using ChainSql = TargetSql<"name,description,updated_at", "chains", "id">;
using SourceSql = TargetSql<"title,COALESCE(author,''),updated_at,id", "sources", "id">;
using HighlightSql = TargetSql<
    "CASE WHEN length(text)>60 THEN substr(text,1,60)||'…' ELSE text END,annotation,updated_at,"
    "source_id,location_id,block_id",
    "source_highlights", "id">;
using AnnotationSql = TargetSql<"a.kind,a.content,a.updated_at,a.block_id,b.page_id",
                                "annotations a LEFT JOIN blocks b ON b.id=a.block_id", "a.id">;
using WhiteboardSql =
    TargetSql<"p.title,'Whiteboard',w.updated_at,w.page_id", "whiteboards w JOIN pages p ON p.id=w.page_id", "w.id">;
using DashboardSql =
    TargetSql<"p.title,'Dashboard',d.updated_at,d.page_id", "dashboards d JOIN pages p ON p.id=d.page_id", "d.id">;

// Columns 0, 1 and 2 are always the title, the preview and the change time;
// the others sit where the type's select list puts them (-1: none).
struct TargetKind {
  // Matched exactly, case included, against an item's target_type.
  std::string_view type;
  // Takes one id as ?1 and gives at most one row when the key is unique.
  std::string_view one;
  // Takes the id list as ?1; its last column tells which id a row belongs to.
  std::string_view many;
  // Zero-based column numbers into the select list. A wrong number here still compiles and would
  // put another column's text into the id field.
  int page = -1;
  int block = -1;
  int source = -1;
  int location = -1;
};

// The last four numbers are page, block, source and location, in the order of the struct's fields
// and not of the select list. An annotation selects a.block_id as column 3 and b.page_id as column
// 4, hence 4, 3, -1, -1. A highlight selects source, location and block as 3, 4 and 5, hence -1,
// 5, 3, 4.
constexpr std::array<TargetKind, 9> kTargetKinds = {{
    {"page", PageSql::kOne, PageSql::kMany, 3, -1, -1, -1},
    {"block", BlockSql::kOne, BlockSql::kMany, 3, 4, -1, -1},
    {"saved_view", SavedViewSql::kOne, SavedViewSql::kMany, -1, -1, -1, -1},
    {"chain", ChainSql::kOne, ChainSql::kMany, -1, -1, -1, -1},
    {"source", SourceSql::kOne, SourceSql::kMany, -1, -1, 3, -1},
    {"source_highlight", HighlightSql::kOne, HighlightSql::kMany, -1, 5, 3, 4},
    {"annotation", AnnotationSql::kOne, AnnotationSql::kMany, 4, 3, -1, -1},
    {"whiteboard", WhiteboardSql::kOne, WhiteboardSql::kMany, 3, -1, -1, -1},
    {"dashboard", DashboardSql::kOne, DashboardSql::kMany, 3, -1, -1, -1},
}};

// Keeps this table in step with kTargetTypeNames, in names, order and length. A type added to only
// one of them stops the build rather than failing at run time.
static_assert([] {
  // If kTargetTypeNames were the shorter one, reading past its end is not a constant expression,
  // so that case fails to compile too; the size comparison below catches the longer one.
  for (size_t k = 0; k < kTargetKinds.size(); ++k) {
    if (kTargetKinds[k].type != kTargetTypeNames[k]) return false;
  }
  return kTargetKinds.size() == std::size(kTargetTypeNames);
}());

// Gives the type's index rather than a pointer, because attach_previews uses the same number for
// its own per-type arrays.
Result<size_t> target_kind(std::string_view type) {
  for (size_t k = 0; k < kTargetKinds.size(); ++k) {
    if (kTargetKinds[k].type == type) return k;
  }
  return Status::invalid_argument("Unsupported workbench target type: " + std::string(type));
}

// The statement must already stand on a row of the given kind's lookup. Both kOne and kMany rows
// fit, since the extra key column of kMany comes after everything read here.
Result<WorkbenchTarget> read_target(const db::Stmt& stmt, const TargetKind& kind) {
  WorkbenchTarget t;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, t.title));
  TAVRIN_RETURN_IF_ERROR(stmt.read(1, t.preview));
  TAVRIN_RETURN_IF_ERROR(stmt.read(2, t.updated_at));
  // A column of -1 counts as success and leaves the field unset, so a chain's target carries no
  // page, block, source or location id.
  auto optional_column = [&](int column, std::optional<std::string>& out) {
    return column < 0 ? Status() : stmt.read(column, out);
  };
  TAVRIN_RETURN_IF_ERROR(optional_column(kind.page, t.page_id));
  TAVRIN_RETURN_IF_ERROR(optional_column(kind.block, t.block_id));
  TAVRIN_RETURN_IF_ERROR(optional_column(kind.source, t.source_id));
  TAVRIN_RETURN_IF_ERROR(optional_column(kind.location, t.location_id));
  return t;
}

// Both times are read as instants, so "2025-01-01 12:00:00" (SQLite's
// form, UTC) is later than "2025-01-01T10:00:00+00:00"; a text that is no
// timestamp at all is compared as text.
bool changed_since(const std::optional<std::string>& target_updated_at,
                   const std::optional<std::string>& last_seen_at) {
  // Without a change time there is nothing to compare, so the target counts as unchanged even if
  // it was never seen.
  if (!target_updated_at) return false;
  // A target that has a change time but was never seen counts as changed.
  if (!last_seen_at) return true;
  auto changed = parse_utc_instant(*target_updated_at);
  auto seen = parse_utc_instant(*last_seen_at);
  // Strictly later: a target changed at the very instant it was seen is not flagged. Comparing the
  // texts would go wrong for mixed forms, because the space in SQLite's form sorts before the "T"
  // of the other.
  if (changed && seen) return *changed > *seen;
  // Reached when either text fails to parse; both are then compared as text, even if one of them
  // was a valid time.
  return *target_updated_at > *last_seen_at;
}

// Stands in for the title of a target whose row is gone. It also ends up as targetTitle in the
// events written below, since they take their title from the item's preview.
constexpr std::string_view kDeletedTargetTitle = "已删除的对象";

// Takes the row's texts; each target belongs to one item of a workbench.
void set_preview(WorkbenchItem& item, WorkbenchTarget* row) {
  // Type and id are copied from the item itself, so they are filled in even when the target no
  // longer exists.
  WorkbenchTargetPreview& p = item.target;
  p.target_type = item.target_type;
  p.target_id = item.target_id;
  // A null row means the target was not found. Only the title is set then; the times, ids and
  // flags of the preview keep the values they had.
  if (row == nullptr) {
    p.title = std::string(kDeletedTargetTitle);
    return;
  }
  // Has to come before the moves below, which empty row->updated_at.
  p.changed_since_last_seen = changed_since(row->updated_at, item.last_seen_at);
  p.title = std::move(row->title);
  p.preview = std::move(row->preview);
  p.updated_at = std::move(row->updated_at);
  p.page_id = std::move(row->page_id);
  p.block_id = std::move(row->block_id);
  p.source_id = std::move(row->source_id);
  p.location_id = std::move(row->location_id);
  p.exists = true;
}

// The previews of all items, with one statement per target type present.
Status attach_previews(db::Database& db, std::vector<WorkbenchItem>& items) {
  // Target ids grouped by kind; kind_of remembers each item's kind so that the last loop needs no
  // second search by name.
  std::array<std::vector<std::string>, kTargetKinds.size()> ids;
  std::vector<size_t> kind_of(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // One item of an unsupported type fails the whole list, before any target has been read.
    TAVRIN_ASSIGN_OR_RETURN(kind_of[i], target_kind(items[i].target_type));
    ids[kind_of[i]].push_back(items[i].target_id);
  }
  std::array<std::unordered_map<std::string, WorkbenchTarget>, kTargetKinds.size()> rows;
  for (size_t k = 0; k < kTargetKinds.size(); ++k) {
    // A list of three pages and two chains runs two statements; the other kinds cost nothing.
    if (ids[k].empty()) continue;
    db::Stmt stmt = db.statement(kTargetKinds[k].many);
    stmt.bind(1, ids[k]);
    rows[k].reserve(ids[k].size());
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      std::string id;
      // The key that kMany appended, found from the end because the number of columns before it
      // differs between kinds.
      TAVRIN_RETURN_IF_ERROR(stmt.read(stmt.column_count() - 1, id));
      TAVRIN_ASSIGN_OR_RETURN(WorkbenchTarget row, read_target(stmt, kTargetKinds[k]));
      // The row is stored under the key read from the database, which must equal the item's
      // target_id text for the find below to succeed.
      rows[k].emplace(std::move(id), std::move(row));
      return Status();
    }));
  }
  // Goes over the items again because the rows arrive in whatever order SQLite finds them. The
  // items keep their order, and one without a row gets the deleted preview.
  for (size_t i = 0; i < items.size(); ++i) {
    auto it = rows[kind_of[i]].find(items[i].target_id);
    set_preview(items[i], it == rows[kind_of[i]].end() ? nullptr : &it->second);
  }
  return Status();
}

}  // namespace

// A target that does not exist is a success with an empty optional, while an unsupported type or a
// failed read is an error. Callers choose what absence means: get_workbench_item shows a
// placeholder, add_workbench_item refuses.
Result<std::optional<WorkbenchTarget>> resolve_workbench_target(db::Database& db, std::string_view target_type,
                                                                std::string_view target_id) {
  TAVRIN_ASSIGN_OR_RETURN(size_t k, target_kind(target_type));
  db::Stmt stmt = db.statement(kTargetKinds[k].one);
  stmt.bind(1, target_id);
  TAVRIN_ASSIGN_OR_RETURN(bool found, stmt.step());
  if (!found) return std::optional<WorkbenchTarget>();
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchTarget row, read_target(stmt, kTargetKinds[k]));
  return std::optional<WorkbenchTarget>(std::move(row));
}

constexpr std::string_view kGetItem = db::sql<"SELECT ", kItemColumns, " FROM workbench_items WHERE id=?1">;

// A missing target does not fail this call; the item comes back with the placeholder title.
// Mutations below use it both to check that the item exists and to learn its workbench and target
// title.
Result<WorkbenchItem> get_workbench_item(db::Database& db, std::string_view item_id) {
  WorkbenchItem item;
  {
    // The inner block ends this statement's life before the target's own lookup runs.
    db::Stmt stmt = db.statement(kGetItem);
    stmt.bind(1, item_id);
    TAVRIN_ASSIGN_OR_RETURN(item, read_one<WorkbenchItem>(stmt));
  }
  TAVRIN_ASSIGN_OR_RETURN(auto row, resolve_workbench_target(db, item.target_type, item.target_id));
  set_preview(item, row ? &*row : nullptr);
  return item;
}

// Pinned items come first whatever their lane; within the pinned and the unpinned group the order
// is by lane, then by position.
constexpr std::string_view kListItems = db::sql<"SELECT ", kItemColumns,
                                                " FROM workbench_items WHERE workbench_id=?1 "
                                                "ORDER BY pinned DESC,lane,position">;

// Does the same work as get_workbench_item for a whole workbench, but groups the target lookups by
// type instead of running one per item. The workbench itself is not looked up here.
Result<std::vector<WorkbenchItem>> list_workbench_items(db::Database& db, std::string_view workbench_id) {
  std::vector<WorkbenchItem> items;
  {
    db::Stmt stmt = db.statement(kListItems);
    stmt.bind(1, workbench_id);
    TAVRIN_ASSIGN_OR_RETURN(items, read_all<WorkbenchItem>(stmt));
  }
  TAVRIN_RETURN_IF_ERROR(attach_previews(db, items));
  return items;
}

namespace internal {

// Gives the title that thought events record. No item id, as for a note's profile, and an item
// that is gone both give an empty result, so the event can still be written; other errors are
// passed on.
Result<std::optional<std::string>> item_target_title(db::Database& db, const std::optional<std::string>& item_id) {
  if (!item_id) return std::optional<std::string>();
  auto item = get_workbench_item(db, *item_id);
  if (item.status().is_not_found()) return std::optional<std::string>();
  if (!item.ok()) return item.status();
  return std::optional<std::string>(std::move(item->target.title));
}

// OR IGNORE keeps an existing row and its state when the id is already taken. SQLite also skips a
// row that breaks a NOT NULL or CHECK rule this way, without reporting an error.
constexpr std::string_view kInsertItemProfile =
    "INSERT OR IGNORE INTO workbench_thought_profiles "
    "(id,workbench_id,item_id,note_id,content_type,thinking_state,impact_scope,created_at,updated_at) "
    "VALUES (?1,?2,?3,NULL,NULL,'capturing','current_task',?4,?4)";

// The profile id is derived from the item: item "abc" gets "thought:item:abc". A second call for
// the same item therefore meets the same key and adds nothing.
Status create_item_thought_profile(db::Database& db, std::string_view item_id, std::string_view workbench_id,
                                   std::string_view now) {
  return db::run(db, kInsertItemProfile, "thought:item:" + std::string(item_id), workbench_id, item_id, now);
}

}  // namespace internal

// Positions count per lane. An empty lane has a NULL maximum and gives 0+1=1; a lane whose highest
// position is 2.5 gives 3.5. Gaps left by removed items are not filled.
constexpr std::string_view kNextItemPosition =
    "SELECT COALESCE(MAX(position),0)+1 FROM workbench_items WHERE workbench_id=?1 AND lane=?2";
// ?12 fills last_seen_at as well as both row times, so a new item starts out as seen and its
// target is flagged only after a later change.
constexpr std::string_view kInsertItem =
    "INSERT INTO workbench_items (id,workbench_id,target_type,target_id,role,lane,scope,note,position,source,"
    "target_updated_at,last_seen_at,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?12,?12)";

// Checks, insert, event and thought profile share one transaction. It is immediate, so the write
// lock is held before the highest position is read and no other writer can take the same position
// in between.
Result<WorkbenchItem> add_workbench_item(db::Database& db, std::string_view workbench_id, const NewWorkbenchItem& item,
                                         std::string_view source, std::string_view actor) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "add_workbench_item"));
  TAVRIN_RETURN_IF_ERROR(get_workbench(db, workbench_id).status());
  TAVRIN_ASSIGN_OR_RETURN(auto target, resolve_workbench_target(db, item.target_type, item.target_id));
  // Existence is checked at this moment only; a target deleted later leaves the item with a
  // deleted preview.
  if (!target) return Status::not_found(item.target_type + " target not found: " + item.target_id);
  const std::string id = new_uuid_v4();
  const std::string now = now_rfc3339();
  double position = 1.0;
  {
    db::Stmt stmt = db.statement(kNextItemPosition);
    stmt.bind(1, workbench_id).bind(2, item.lane);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, position));
  }
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertItem, id, workbench_id, item.target_type, item.target_id, item.role,
                                 item.lane, item.scope, item.note, position, internal::stored_actor(source),
                                 target->updated_at, now));
  TAVRIN_RETURN_IF_ERROR(internal::touch_workbench(db, workbench_id, now));
  TAVRIN_RETURN_IF_ERROR(record_workbench_event(db, workbench_id, id, "item_added", actor,
                                                {{"targetType", item.target_type},
                                                 {"targetId", item.target_id},
                                                 {"targetTitle", target->title},
                                                 {"lane", item.lane},
                                                 {"role", item.role}}));
  // Comes after the item's insert because the profile row names the item.
  TAVRIN_RETURN_IF_ERROR(internal::create_item_thought_profile(db, id, workbench_id, now));
  // Read back so that the caller also gets columns the insert did not set, such as state and
  // pinned, together with the preview.
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchItem added, get_workbench_item(db, id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return added;
}

// Writes the full set of editable columns each time. Workbench and target are not among them, so
// an item cannot be moved to another workbench or pointed at another target here.
constexpr std::string_view kUpdateItem =
    "UPDATE workbench_items SET role=?2,state=?3,lane=?4,scope=?5,note=?6,position=?7,pinned=?8,updated_at=?9 "
    "WHERE id=?1";

// Reading the stored item inside the immediate transaction keeps another writer from changing it
// before the merged values are written back.
Result<WorkbenchItem> update_workbench_item(db::Database& db, std::string_view item_id, const WorkbenchItemPatch& patch,
                                            std::string_view actor) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "update_workbench_item"));
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchItem stored, get_workbench_item(db, item_id));
  const std::string now = now_rfc3339();
  // A field missing from the patch keeps its stored value. An empty string counts as given and is
  // written, so an empty note clears the old text.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateItem, item_id, patch.role.value_or(stored.role),
                                 patch.state.value_or(stored.state), patch.lane.value_or(stored.lane),
                                 patch.scope.value_or(stored.scope), patch.note.value_or(stored.note),
                                 patch.position.value_or(stored.position), patch.pinned.value_or(stored.pinned), now));
  TAVRIN_RETURN_IF_ERROR(internal::touch_workbench(db, stored.workbench_id, now));
  // The payload holds lane, role, state and pinned as the patch gave them, with null for those it
  // left out, not the merged values. Changes of scope, note or position are not spelled out in it.
  TAVRIN_RETURN_IF_ERROR(record_workbench_event(db, stored.workbench_id, stored.id, "item_updated", actor,
                                                {{"targetTitle", stored.target.title},
                                                 {"lane", text_or_null(patch.lane)},
                                                 {"role", text_or_null(patch.role)},
                                                 {"state", text_or_null(patch.state)},
                                                 {"pinned", patch.pinned ? json(*patch.pinned) : json(nullptr)}}));
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchItem updated, get_workbench_item(db, item_id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return updated;
}

// The last condition limits this to a workbench focused on the removed item; with any other focus
// no row matches and this statement changes neither focus nor time.
constexpr std::string_view kClearRemovedFocus =
    "UPDATE workbenches SET active_item_id=NULL,updated_at=?2 WHERE id=?1 AND active_item_id=?3";
constexpr std::string_view kDeleteItem = "DELETE FROM workbench_items WHERE id=?1";

Status remove_workbench_item(db::Database& db, std::string_view item_id, std::string_view actor) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "remove_workbench_item"));
  // Fails for an unknown item and supplies the workbench id and title that can no longer be read
  // once the row is deleted.
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchItem stored, get_workbench_item(db, item_id));
  // Written while the item still exists; its item_id turns null with the
  // delete below.
  TAVRIN_RETURN_IF_ERROR(record_workbench_event(
      db, stored.workbench_id, stored.id, "item_removed", actor,
      {{"targetType", stored.target_type}, {"targetId", stored.target_id}, {"targetTitle", stored.target.title}}));
  const std::string now = now_rfc3339();
  // Runs before the delete so that active_item_id does not point at the row while it goes away.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kClearRemovedFocus, stored.workbench_id, now, item_id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteItem, item_id));
  return txn.commit();
}

constexpr std::string_view kSetFocus = "UPDATE workbenches SET active_item_id=?2,updated_at=?3 WHERE id=?1";

// An empty item_id clears the focus. A given one must exist and belong to this workbench,
// otherwise nothing is written.
Result<Workbench> set_workbench_focus(db::Database& db, std::string_view workbench_id,
                                      const std::optional<std::string>& item_id, std::string_view actor) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "set_workbench_focus"));
  std::optional<std::string> title;
  if (item_id) {
    TAVRIN_ASSIGN_OR_RETURN(WorkbenchItem item, get_workbench_item(db, *item_id));
    if (item.workbench_id != workbench_id) return Status::invalid_argument("Item does not belong to workbench");
    title = std::move(item.target.title);
  }
  const std::string now = now_rfc3339();
  // An empty item_id is bound as NULL, which is what clears the column.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kSetFocus, workbench_id, item_id, now));
  // For an unknown workbench the update above changed nothing and this
  // insert fails on its foreign key.
  TAVRIN_RETURN_IF_ERROR(
      record_workbench_event(db, workbench_id, item_id, "focus_changed", actor,
                             {{"itemId", text_or_null(item_id)}, {"targetTitle", text_or_null(title)}}));
  TAVRIN_ASSIGN_OR_RETURN(Workbench workbench, get_workbench(db, workbench_id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return workbench;
}

// ?2 sets last_seen_at and updated_at to the same instant; target_updated_at keeps the target's
// own change time as it was when seen.
constexpr std::string_view kMarkSeen =
    "UPDATE workbench_items SET last_seen_at=?2,target_updated_at=?3,updated_at=?2 WHERE id=?1";

// Reads the item first to get its target's current change time, then reads it again so that the
// result carries the new last_seen_at and a freshly computed changed flag. No workbench event is
// recorded here.
Result<WorkbenchItem> mark_workbench_item_seen(db::Database& db, std::string_view item_id) {
  TAVRIN_ASSIGN_OR_RETURN(WorkbenchItem stored, get_workbench_item(db, item_id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kMarkSeen, item_id, now_rfc3339(), stored.target.updated_at));
  return get_workbench_item(db, item_id);
}

// Page and item are made in one outer transaction, so a failure to add the item returns before the
// page is committed. add_workbench_item begins a transaction of its own inside this one, so
// Transaction has to support nesting.
Result<PageInWorkbench> create_page_in_workbench(db::Database& db, std::string_view title,
                                                 std::string_view workbench_id, std::string_view lane,
                                                 std::string_view actor) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "create_page_in_workbench"));
  PageInWorkbench out;
  TAVRIN_ASSIGN_OR_RETURN(out.page, pages::create_page(db, title));
  NewWorkbenchItem item{.target_type = "page", .target_id = out.page.id, .role = "output", .lane = std::string(lane)};
  // The page must be created first, because the target lookup in there has to find its row. The
  // actor is passed twice, as the item's source and as the event's actor.
  TAVRIN_ASSIGN_OR_RETURN(out.item, add_workbench_item(db, workbench_id, item, actor, actor));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return out;
}

}  // namespace tavrin::workbenches

// Mindmap layout operations and their SQL.
#include "db/mindmap_layouts/mindmap_layouts.h"

#include "common/ids.h"
#include "common/json_reader.h"
#include "db/database.h"
#include "db/mindmap_layouts/mindmap_layouts_json.h"
#include "db/statement_records.h"
#include "db/transaction.h"

namespace tavrin::mindmap_layouts {

// Keeps a page's mindmap state in five tables: positions, node visuals, settings, viewports and
// snapshots. The first four are written by upserts keyed by page, or by page and block, so a later
// save overwrites the earlier row; a snapshot instead gets a new id with each creation. SQLite
// fills in the times inside the statements. Only the position save loops over many rows, and it
// alone opens a transaction.
constexpr std::string_view kLayouts =
    db::sql<"SELECT ", kMindmapLayoutColumns, " FROM page_mindmap_layouts WHERE page_id = ?1 ORDER BY block_id">;

Result<std::vector<MindmapLayout>> get_mindmap_layouts(db::Database& db, std::string_view page_id) {
  return db::read_all<MindmapLayout>(db, kLayouts, page_id);
}

constexpr std::string_view kVisuals =
    db::sql<"SELECT ", kMindmapVisualColumns, " FROM page_mindmap_node_visuals WHERE page_id = ?1 ORDER BY block_id">;

Result<std::vector<MindmapNodeVisual>> get_mindmap_visuals(db::Database& db, std::string_view page_id) {
  return db::read_all<MindmapNodeVisual>(db, kVisuals, page_id);
}

constexpr std::string_view kSettings = "SELECT settings_json FROM page_mindmap_settings WHERE page_id = ?1";

Result<std::optional<std::string>> get_mindmap_settings(db::Database& db, std::string_view page_id) {
  db::Stmt stmt = db.statement(kSettings);
  stmt.bind(1, page_id);
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  // A missing row is a success holding an empty optional, which lets callers tell a page never
  // saved from one whose stored text is empty.
  if (!row) return std::optional<std::string>();
  std::string settings;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, settings));
  return std::optional<std::string>(std::move(settings));
}

constexpr std::string_view kViewport =
    db::sql<"SELECT ", kMindmapViewportColumns, " FROM page_mindmap_viewports WHERE page_id = ?1">;

Result<std::optional<MindmapViewport>> get_mindmap_viewport(db::Database& db, std::string_view page_id) {
  return db::read_optional<MindmapViewport>(db, kViewport, page_id);
}

// The conflict target is the page and block pair, and excluded stands for the row that could not
// be inserted. Saving a block at (10, 20) and later at (30, 20) thus leaves one row, with x = 30
// and a fresh time.
constexpr std::string_view kUpsertPosition =
    "INSERT INTO page_mindmap_layouts (page_id, block_id, x, y, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, datetime('now')) "
    "ON CONFLICT(page_id, block_id) DO UPDATE SET x = excluded.x, y = excluded.y, updated_at = excluded.updated_at";

Status save_mindmap_positions(db::Database& db, std::string_view page_id,
                              const std::vector<MindmapPositionInput>& positions) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "save_mindmap_positions"));
  // Prepared once and reused for the whole list.
  db::Stmt stmt = db.statement(kUpsertPosition);
  for (const MindmapPositionInput& p : positions) {
    stmt.bind(1, page_id).bind(2, p.block_id).bind(3, p.x).bind(4, p.y);
    // An error leaves before the commit, so the positions already run in this loop are not kept on
    // their own.
    TAVRIN_RETURN_IF_ERROR(stmt.run());
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // position depends on this.
    stmt.reset();
  }
  // Lets go of the statement first, so that it is no longer held when the transaction commits.
  stmt = db::Stmt();
  return txn.commit();
}

// Style and lock are replaced together, so changing one means sending the current value of the
// other.
constexpr std::string_view kUpsertVisual =
    "INSERT INTO page_mindmap_node_visuals (page_id, block_id, style_json, locked, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, datetime('now')) ON CONFLICT(page_id, block_id) DO UPDATE SET "
    "style_json = excluded.style_json, locked = excluded.locked, updated_at = excluded.updated_at";

Status save_mindmap_visual(db::Database& db, const MindmapNodeVisual& visual) {
  return db::run(db, kUpsertVisual, visual.page_id, visual.block_id, visual.style_json, visual.locked);
}

constexpr std::string_view kUpsertSettings =
    "INSERT INTO page_mindmap_settings (page_id, settings_json, updated_at) VALUES (?1, ?2, datetime('now')) "
    "ON CONFLICT(page_id) DO UPDATE SET settings_json = excluded.settings_json, updated_at = excluded.updated_at";

// The stored text is replaced whole; settings missing from the new text are not carried over.
Status save_mindmap_settings(db::Database& db, std::string_view page_id, std::string_view settings_json) {
  return db::run(db, kUpsertSettings, page_id, settings_json);
}

// The values follow the order of the shared column list: five parameters, then the time for
// updated_at. Reordering that constant without changing this list would put values in the wrong
// columns.
constexpr std::string_view kUpsertViewport =
    db::sql<"INSERT INTO page_mindmap_viewports (", kMindmapViewportColumns,
            ") VALUES (?1, ?2, ?3, ?4, ?5, datetime('now')) ON CONFLICT(page_id) DO UPDATE SET "
            "zoom = excluded.zoom, pan_x = excluded.pan_x, pan_y = excluded.pan_y, "
            "focus_block_id = excluded.focus_block_id, updated_at = excluded.updated_at">;

// The focus block is written on every save along with zoom and pan, so the former focus does not
// survive a save that names another.
Status save_mindmap_viewport(db::Database& db, const MindmapViewport& viewport) {
  return db::run(db, kUpsertViewport, viewport.page_id, viewport.zoom, viewport.pan_x, viewport.pan_y,
                 viewport.focus_block_id);
}

constexpr std::string_view kSnapshots =
    db::sql<"SELECT ", kMindmapSnapshotColumns,
            " FROM page_mindmap_snapshots WHERE page_id = ?1 ORDER BY created_at DESC">;

Result<std::vector<MindmapSnapshot>> list_mindmap_snapshots(db::Database& db, std::string_view page_id) {
  return db::read_all<MindmapSnapshot>(db, kSnapshots, page_id);
}

// Also positional: id, page, name and state, with the time last for created_at.
constexpr std::string_view kInsertSnapshot = db::sql<"INSERT INTO page_mindmap_snapshots (", kMindmapSnapshotColumns,
                                                     ") VALUES (?1, ?2, ?3, ?4, datetime('now'))">;
constexpr std::string_view kSnapshot =
    db::sql<"SELECT ", kMindmapSnapshotColumns, " FROM page_mindmap_snapshots WHERE id = ?1">;

Result<MindmapSnapshot> create_mindmap_snapshot(db::Database& db, std::string_view page_id, std::string_view name,
                                                std::string_view state_json) {
  const std::string id = new_uuid_v4();
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertSnapshot, id, page_id, name, state_json));
  // Read back because created_at is set by SQLite and is not known here.
  return db::read_one<MindmapSnapshot>(db, kSnapshot, id);
}

constexpr std::string_view kDeleteSnapshot = "DELETE FROM page_mindmap_snapshots WHERE id = ?1";

Result<bool> delete_mindmap_snapshot(db::Database& db, std::string_view id) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteSnapshot, id));
  // Deleting an unknown id is no error, so the row count decides: 1 gives true, 0 gives false. It
  // describes the latest write on the connection and must be read before another one runs.
  return db.changes() > 0;
}

}  // namespace tavrin::mindmap_layouts

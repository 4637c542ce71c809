// Per-page board tables (dashboards, editor modes with mindmaps,
// whiteboards), the pomodoro tables with the settings key-value table, and
// the asset catalogue.
#include "db/database.h"
#include "db/schema/schema_internal.h"
#include "db/transaction.h"

namespace tavrin::db::schema {

namespace {

// IF EXISTS lets the batch pass on files that never had these tables.
constexpr std::string_view kDropDeliverables = R"sql(
DROP TABLE IF EXISTS deliverable_regions;
DROP TABLE IF EXISTS deliverable_render_templates;
DROP TABLE IF EXISTS deliverables;
)sql";

// Deleting a page removes its dashboards, and through them their views, as long as SQLite enforces
// foreign keys on the connection. The index on page_id is not unique, so the schema allows several
// dashboards for one page.
constexpr std::string_view kDashboards = R"sql(
CREATE TABLE IF NOT EXISTS dashboards (
  id TEXT PRIMARY KEY,
  page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS dashboard_views (
  id TEXT PRIMARY KEY,
  dashboard_id TEXT NOT NULL REFERENCES dashboards(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  config TEXT NOT NULL DEFAULT '{}',
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_dashboards_page ON dashboards(page_id);
CREATE INDEX IF NOT EXISTS idx_dashboard_views_dashboard ON dashboard_views(dashboard_id);
)sql";

// SQLite cannot change a CHECK in place, so the table is renamed, created anew and refilled. The
// index comes last for a reason: it follows the old table through the rename and holds its name
// until the DROP. Created any earlier, IF NOT EXISTS would find that old index and skip, and the
// DROP would then leave the new table without it. Both column lists are spelled out, so the copy
// does not depend on column order.
constexpr std::string_view kWidenEditorModes = R"sql(
ALTER TABLE page_editor_view_configs RENAME TO page_editor_view_configs_legacy;
CREATE TABLE page_editor_view_configs (
  id TEXT PRIMARY KEY,
  page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  mode TEXT NOT NULL DEFAULT 'outline' CHECK(mode IN ('outline', 'prose', 'mindmap')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(page_id)
);
INSERT INTO page_editor_view_configs (id, page_id, mode, created_at, updated_at) SELECT id, page_id, mode, created_at, updated_at FROM page_editor_view_configs_legacy;
DROP TABLE page_editor_view_configs_legacy;
CREATE INDEX IF NOT EXISTS idx_page_editor_view_configs_page ON page_editor_view_configs(page_id);
)sql";

// Layouts and node visuals are keyed by page and block together, so a block can have a different
// place and style on each page. Viewports and settings hold at most one row per page. Deleting the
// focused block only clears focus_block_id and keeps zoom and pan, while layout and visual rows go
// with their block.
constexpr std::string_view kMindmapTables = R"sql(
CREATE TABLE IF NOT EXISTS page_mindmap_layouts (
  page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  x REAL NOT NULL,
  y REAL NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (page_id, block_id)
);
CREATE INDEX IF NOT EXISTS idx_mindmap_layouts_page ON page_mindmap_layouts(page_id);
CREATE TABLE IF NOT EXISTS page_mindmap_viewports (
  page_id TEXT PRIMARY KEY REFERENCES pages(id) ON DELETE CASCADE,
  zoom REAL NOT NULL DEFAULT 1,
  pan_x REAL NOT NULL DEFAULT 0,
  pan_y REAL NOT NULL DEFAULT 0,
  focus_block_id TEXT REFERENCES blocks(id) ON DELETE SET NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS page_mindmap_node_visuals (
  page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  style_json TEXT NOT NULL DEFAULT '{}',
  locked INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (page_id, block_id)
);
CREATE TABLE IF NOT EXISTS page_mindmap_settings (
  page_id TEXT PRIMARY KEY REFERENCES pages(id) ON DELETE CASCADE,
  settings_json TEXT NOT NULL DEFAULT '{}',
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS page_mindmap_snapshots (
  id TEXT PRIMARY KEY,
  page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  state_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_mindmap_snapshots_page ON page_mindmap_snapshots(page_id, created_at DESC);
)sql";

// Sessions outlive the block or page they point to, with the link set to NULL, so past work still
// counts. The per-block preference is deleted with its block, and interruptions with their
// session.
constexpr std::string_view kPomodoroTables = R"sql(
CREATE TABLE IF NOT EXISTS pomodoro_sessions (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,              -- focus | short_break | long_break
  status TEXT NOT NULL,            -- running | paused | completed | abandoned
  planned_sec INTEGER NOT NULL,
  elapsed_sec INTEGER NOT NULL DEFAULT 0,
  block_id TEXT REFERENCES blocks(id) ON DELETE SET NULL,
  page_id TEXT REFERENCES pages(id) ON DELETE SET NULL,
  label TEXT NOT NULL DEFAULT '',
  interruptions INTEGER NOT NULL DEFAULT 0,
  cycle_index INTEGER NOT NULL DEFAULT 0,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pomodoro_block ON pomodoro_sessions(block_id);
CREATE INDEX IF NOT EXISTS idx_pomodoro_started ON pomodoro_sessions(started_at);
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS block_pomodoro_prefs (
  block_id TEXT PRIMARY KEY REFERENCES blocks(id) ON DELETE CASCADE,
  focus_sec INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pomodoro_interruptions (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES pomodoro_sessions(id) ON DELETE CASCADE,
  kind TEXT NOT NULL DEFAULT 'internal',
  note TEXT DEFAULT '',
  created_at TEXT NOT NULL
);
)sql";

// Holds no indexes on purpose: an older table may still lack an indexed column, which is only
// added in the step after this one. A ref row survives the deletion of its block or page with a
// NULL link, but refs and file rows go with their whiteboard.
constexpr std::string_view kWhiteboardTables = R"sql(
CREATE TABLE IF NOT EXISTS whiteboards (
  id TEXT PRIMARY KEY,
  page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  scene_json TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS whiteboard_refs (
  id TEXT PRIMARY KEY,
  whiteboard_id TEXT NOT NULL REFERENCES whiteboards(id) ON DELETE CASCADE,
  element_id TEXT NOT NULL,
  ref_type TEXT NOT NULL,
  block_id TEXT REFERENCES blocks(id) ON DELETE SET NULL,
  page_id TEXT REFERENCES pages(id) ON DELETE SET NULL,
  depth INTEGER,
  config TEXT NOT NULL DEFAULT '{}',
  proxy_element_id TEXT
);
CREATE TABLE IF NOT EXISTS whiteboard_files (
  id TEXT PRIMARY KEY,
  whiteboard_id TEXT NOT NULL REFERENCES whiteboards(id) ON DELETE CASCADE,
  file_id TEXT NOT NULL,
  mime TEXT NOT NULL,
  local_path TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

// The three parts are pasted into an ALTER TABLE statement without quoting, so they must be plain
// identifiers and valid SQL.
struct WhiteboardColumn {
  std::string_view table, column, definition;
};
// SQLite accepts a new NOT NULL column only with a default that is not NULL. That is why
// created_at, mime and others have DEFAULT '' here but none in kWhiteboardTables. Identifying
// columns such as whiteboards.page_id and whiteboard_refs.element_id are not listed, so an
// existing table must already have them.
constexpr WhiteboardColumn kWhiteboardColumns[] = {
    {"whiteboards", "scene_json", "TEXT NOT NULL DEFAULT ''"},
    {"whiteboards", "created_at", "TEXT NOT NULL DEFAULT ''"},
    {"whiteboards", "updated_at", "TEXT NOT NULL DEFAULT ''"},
    {"whiteboard_refs", "ref_type", "TEXT NOT NULL DEFAULT 'block'"},
    {"whiteboard_refs", "block_id", "TEXT"},
    {"whiteboard_refs", "page_id", "TEXT"},
    {"whiteboard_refs", "depth", "INTEGER"},
    {"whiteboard_refs", "config", "TEXT NOT NULL DEFAULT '{}'"},
    {"whiteboard_refs", "proxy_element_id", "TEXT"},
    {"whiteboard_files", "mime", "TEXT NOT NULL DEFAULT ''"},
    {"whiteboard_files", "file_id", "TEXT NOT NULL DEFAULT ''"},
    {"whiteboard_files", "local_path", "TEXT NOT NULL DEFAULT ''"},
    {"whiteboard_files", "created_at", "TEXT NOT NULL DEFAULT ''"},
};

// Has to run after the column loop: whiteboard_refs.block_id may have been added only there, and
// an index on a missing column is an error.
constexpr std::string_view kWhiteboardIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_whiteboards_page ON whiteboards(page_id);
CREATE INDEX IF NOT EXISTS idx_whiteboard_refs_wb ON whiteboard_refs(whiteboard_id);
CREATE INDEX IF NOT EXISTS idx_whiteboard_refs_block ON whiteboard_refs(block_id);
CREATE INDEX IF NOT EXISTS idx_whiteboard_files_wb ON whiteboard_files(whiteboard_id);
)sql";

// Numbers the boards of each page from newest to oldest and deletes all but number 1. The rowid
// breaks ties, so exactly one remains: with equal timestamps and rowids 4, 7 and 9, board 9 stays.
// An empty updated_at, as filled in by an added column, sorts last and loses to a real one. The
// delete must come before the unique index, which cannot be built over duplicates. The nested
// SELECT is needed because WHERE cannot hold a window function.
constexpr std::string_view kOneWhiteboardPerPage = R"sql(
DELETE FROM whiteboards WHERE rowid IN (
  SELECT rowid FROM (
    SELECT rowid, ROW_NUMBER() OVER (PARTITION BY page_id ORDER BY updated_at DESC, created_at DESC, rowid DESC) AS rn
    FROM whiteboards
  ) WHERE rn > 1
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_whiteboards_page_unique ON whiteboards(page_id);
)sql";

// The name must equal that of the unique index in kOneWhiteboardPerPage. If they drifted apart,
// the count would stay 0 and the clean-up would run on every open.
constexpr std::string_view kWhiteboardUniqueIndexExists =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='idx_whiteboards_page_unique'";

// The unique index on asset_refs lets the same referrer, given by ref_type and ref_id, point to an
// asset only once. The sha256 index is not unique, so equal content may be stored under several
// asset ids. Deleting a block or page keeps the ref row and clears the link; deleting the asset
// removes its refs.
constexpr std::string_view kAssets = R"sql(
CREATE TABLE IF NOT EXISTS assets (
  id TEXT PRIMARY KEY,
  space_id TEXT NOT NULL DEFAULT 'default',
  original_name TEXT NOT NULL,
  stored_name TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  mime_type TEXT,
  size_bytes INTEGER NOT NULL,
  sha256 TEXT,
  width INTEGER,
  height INTEGER,
  duration_ms INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_opened_at TEXT,
  import_source TEXT,
  source_url TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_assets_space_created ON assets(space_id, created_at);
CREATE INDEX IF NOT EXISTS idx_assets_space_mime ON assets(space_id, mime_type);
CREATE INDEX IF NOT EXISTS idx_assets_sha256 ON assets(sha256);
CREATE TABLE IF NOT EXISTS asset_refs (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  ref_type TEXT NOT NULL,
  ref_id TEXT NOT NULL,
  block_id TEXT REFERENCES blocks(id) ON DELETE SET NULL,
  page_id TEXT REFERENCES pages(id) ON DELETE SET NULL,
  space_id TEXT NOT NULL DEFAULT 'default',
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_asset_refs_unique ON asset_refs(asset_id, ref_type, ref_id);
CREATE INDEX IF NOT EXISTS idx_asset_refs_asset ON asset_refs(asset_id);
CREATE INDEX IF NOT EXISTS idx_asset_refs_block ON asset_refs(block_id);
CREATE INDEX IF NOT EXISTS idx_asset_refs_page ON asset_refs(page_id);
)sql";

}  // namespace

// The old tables are dropped only while dashboards is still missing. Once the CREATE below has
// succeeded, later opens skip the drop.
Status install_dashboards(Database& db) {
  if (!table_present(db, "dashboards")) (void)db.exec(kDropDeliverables);  // retired tables; errors ignored
  return db.exec(kDashboards);
}

// Widens the mode column where needed, then creates the mindmap tables. If
// page_editor_view_configs does not exist, nothing is widened and it is not created here either.
Status install_mindmap_tables(Database& db) {
  auto sql = stored_sql(db, "table", "page_editor_view_configs");
  // The stored CREATE text serves as the version mark: the old CHECK lacks the word "mindmap", the
  // new one contains it. After one rebuild the test fails and the copy is not repeated.
  if (sql && sql->find("mindmap") == std::string::npos) {
    // One transaction: the rename, copy and drop land together or not at
    // all. The capture triggers leave with the old table; the sync step
    // later in this open installs them on the new one.
    auto txn = Transaction::begin(db, TxnMode::kImmediate, "widen_editor_modes");
    if (!txn.ok()) return txn.status();
    // A failure returns before commit is reached, so the half-built table does not become
    // permanent.
    TAVRIN_RETURN_IF_ERROR(db.exec(kWidenEditorModes));
    TAVRIN_RETURN_IF_ERROR(txn->commit());
  }
  return db.exec(kMindmapTables);
}

// One table stands for the whole batch: where pomodoro_sessions exists, app_settings and the
// others are not checked or created. A table added to kPomodoroTables would therefore not reach
// existing files and needs a step of its own.
Status install_pomodoro_tables(Database& db) {
  if (table_present(db, "pomodoro_sessions")) return Status();
  return db.exec(kPomodoroTables);
}

// The order is fixed: tables, then missing columns, then indexes, then one board per page. The
// last two steps use columns that the loop may just have added.
Status install_whiteboards(Database& db) {
  TAVRIN_RETURN_IF_ERROR(db.exec(kWhiteboardTables));
  // On a new file every column is already present and nothing is altered. On an older one the loop
  // can stop at an error and go on later, since it skips the columns it has added.
  for (const WhiteboardColumn& c : kWhiteboardColumns) {
    auto present = column_exists(db, c.table, c.column);
    if (!present.ok()) return present.status();
    if (*present) continue;
    // Table and column names cannot be bound as SQL parameters, so the statement is put together
    // as text from the constants above.
    TAVRIN_RETURN_IF_ERROR(db.exec("ALTER TABLE " + std::string(c.table) + " ADD COLUMN " + std::string(c.column) +
                                   " " + std::string(c.definition)));
  }
  TAVRIN_RETURN_IF_ERROR(db.exec(kWhiteboardIndexes));
  // Once the unique index exists no page can hold two boards, so the
  // window scan over every board is skipped.
  Stmt probe = db.statement(kWhiteboardUniqueIndexExists);
  // A probe that fails counts as "no index", which costs only time: the batch finds no duplicates
  // to delete and its CREATE passes over an existing index. The count is read only after a
  // successful step.
  bool unique = probe.step_row().ok() && probe.int64(0) > 0;
  // Replacing the statement with an empty one lets go of the SELECT before the batch below deletes
  // rows and changes the schema.
  probe = Stmt();
  if (unique) return Status();
  return db.exec(kOneWhiteboardPerPage);
}

// Needs no check of its own, since each statement in the batch passes over what already exists.
Status install_assets(Database& db) {
  return db.exec(kAssets);
}

// The array is static, so the span outlives the call. page_editor_view_configs has no row here
// although it is rebuilt above; the rows cover the tables that the install steps in this namespace
// create for boards, pomodoro and assets.
std::span<const TableClass> board_table_classes() {
  static constexpr TableClass kRows[] = {
      {"dashboards", kTableSyncedRecorded},
      {"dashboard_views", kTableSyncedChild},
      {"page_mindmap_layouts", kTableSyncedChild},
      {"page_mindmap_viewports", kTableSyncedChild},
      {"page_mindmap_node_visuals", kTableSyncedChild},
      {"page_mindmap_settings", kTableSyncedChild},
      {"page_mindmap_snapshots", kTableSyncedChild},
      {"pomodoro_sessions", kTableSyncedRecorded},
      {"app_settings", kTableSyncedRecorded},
      {"block_pomodoro_prefs", kTableSyncedChild},
      {"pomodoro_interruptions", kTableSyncedChild},
      {"whiteboards", kTableSyncedRecorded},
      {"whiteboard_refs", kTableSyncedChild},
      {"whiteboard_files", kTableSyncedChild},
      {"assets", kTableSyncedRecorded},
      {"asset_refs", kTableSyncedChild},
  };
  return kRows;
}

}  // namespace tavrin::db::schema

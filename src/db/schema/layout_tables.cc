// Layout and time tables: markdown projections, the editor mode of a page
// (widened to mindmap later in the list), prose layout items and manual
// time entries.
#include "db/database.h"
#include "db/schema/schema_internal.h"

namespace tavrin::db::schema {

namespace {

// The plain CREATE TABLE fails on a second run, so the caller must check for the table first.
// Deleting either the source or the projection page removes the row; projection_page_id may be
// NULL.
constexpr std::string_view kMarkdownProjections = R"sql(
CREATE TABLE markdown_projections (
  id TEXT PRIMARY KEY,
  source_page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  projection_page_id TEXT REFERENCES pages(id) ON DELETE CASCADE,
  source TEXT NOT NULL DEFAULT '',
  config TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_markdown_projections_source ON markdown_projections(source_page_id);
CREATE INDEX IF NOT EXISTS idx_markdown_projections_proj ON markdown_projections(projection_page_id);
)sql";

// One row per page at most, by UNIQUE(page_id). The CHECK is the starting form; SQLite cannot
// alter a CHECK in place, so admitting another mode means rebuilding the table.
constexpr std::string_view kPageEditorViewConfigs = R"sql(
CREATE TABLE IF NOT EXISTS page_editor_view_configs (
  id TEXT PRIMARY KEY,
  page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  mode TEXT NOT NULL DEFAULT 'outline' CHECK(mode IN ('outline', 'prose')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(page_id)
);
CREATE INDEX IF NOT EXISTS idx_page_editor_view_configs_page ON page_editor_view_configs(page_id);
)sql";

// A block appears at most once per page. The unique key starts with page_id and cannot serve a
// lookup by block alone; install_foreign_key_indexes adds an index for that.
constexpr std::string_view kProseLayoutItems = R"sql(
CREATE TABLE IF NOT EXISTS page_prose_layout_items (
  id TEXT PRIMARY KEY,
  page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  join_before TEXT NOT NULL DEFAULT 'space' CHECK(join_before IN ('space', 'newline', 'paragraph')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(page_id, block_id)
);
CREATE INDEX IF NOT EXISTS idx_page_prose_layout_items_page ON page_prose_layout_items(page_id);
)sql";

// Entries outlive what they refer to: deleting the block or page only sets the reference to NULL.
// The times are compared as text, so the range index follows time order only if the stored format
// sorts that way.
constexpr std::string_view kManualTimeEntries = R"sql(
CREATE TABLE IF NOT EXISTS manual_time_entries (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  start_at TEXT NOT NULL,
  end_at TEXT NOT NULL,
  block_id TEXT REFERENCES blocks(id) ON DELETE SET NULL,
  page_id TEXT REFERENCES pages(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_manual_time_entries_range ON manual_time_entries(start_at, end_at);
CREATE INDEX IF NOT EXISTS idx_manual_time_entries_block ON manual_time_entries(block_id);
)sql";

}  // namespace

Status install_markdown_projections(Database& db) {
  if (table_present(db, "markdown_projections")) return Status();
  return db.exec(kMarkdownProjections);
}

// A table already there is left untouched, whichever modes its CHECK admits by now.
Status install_page_editor_view_configs(Database& db) {
  if (table_present(db, "page_editor_view_configs")) return Status();
  return db.exec(kPageEditorViewConfigs);
}

Status install_prose_layout_and_time_entries(Database& db) {
  // Only this batch is conditional. Returning early here would leave a file that has the prose
  // table without manual_time_entries.
  if (!table_present(db, "page_prose_layout_items")) TAVRIN_RETURN_IF_ERROR(db.exec(kProseLayoutItems));
  return db.exec(kManualTimeEntries);
}

std::span<const TableClass> layout_table_classes() {
  static constexpr TableClass kRows[] = {
      {"markdown_projections", kTableSyncedRecorded},
      {"page_editor_view_configs", kTableSyncedChild},
      {"page_prose_layout_items", kTableSyncedChild},
      {"manual_time_entries", kTableSyncedChild},
  };
  return kRows;
}

}  // namespace tavrin::db::schema

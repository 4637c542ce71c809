// Indexes on the foreign-key columns that point at blocks and pages. Without
// one, SQLite scans the whole child table for every parent row it deletes
// or whose key it checks, so deleting a page of ten thousand blocks scans
// each of these tables ten thousand times.
#include <string_view>

#include "db/database.h"
#include "db/schema/schema_internal.h"

namespace tavrin::db::schema {

namespace {

constexpr std::string_view kForeignKeyIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_prose_layout_items_block ON page_prose_layout_items(block_id);
CREATE INDEX IF NOT EXISTS idx_mindmap_layouts_block ON page_mindmap_layouts(block_id);
CREATE INDEX IF NOT EXISTS idx_mindmap_viewports_focus_block ON page_mindmap_viewports(focus_block_id);
CREATE INDEX IF NOT EXISTS idx_mindmap_node_visuals_block ON page_mindmap_node_visuals(block_id);
CREATE INDEX IF NOT EXISTS idx_ai_citation_sources_block ON ai_citation_sources(block_id);
CREATE INDEX IF NOT EXISTS idx_pages_parent ON pages(parent_id);
CREATE INDEX IF NOT EXISTS idx_chains_page ON chains(page_id);
CREATE INDEX IF NOT EXISTS idx_manual_time_entries_page ON manual_time_entries(page_id);
CREATE INDEX IF NOT EXISTS idx_pomodoro_sessions_page ON pomodoro_sessions(page_id);
CREATE INDEX IF NOT EXISTS idx_whiteboard_refs_page ON whiteboard_refs(page_id);
CREATE INDEX IF NOT EXISTS idx_sources_note_page ON sources(note_page_id);
)sql";

}  // namespace

Status install_foreign_key_indexes(Database& db) {
  return db.exec(kForeignKeyIndexes);
}

}  // namespace tavrin::db::schema

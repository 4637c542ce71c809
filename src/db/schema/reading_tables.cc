// Reading library, block annotations, stored assistant conversations with
// their citation sources, the agent mutation journal and import sessions.
#include "db/database.h"
#include "db/schema/schema_internal.h"

namespace tavrin::db::schema {

namespace {

// Holds the DDL of the reading, annotation, conversation and journal tables, the functions that
// install it, and the sync class of each table. Each script uses IF NOT EXISTS, so running an
// installer again adds absent tables and indexes but never alters a table already there; a later
// column needs a step of its own, as the citation table has. The scripts refer to blocks and
// pages, which are created elsewhere, and their cascades act only on connections with foreign keys
// on.
constexpr std::string_view kAnnotations = R"sql(
CREATE TABLE IF NOT EXISTS annotations (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('comment', 'suggestion')),
  status TEXT NOT NULL DEFAULT 'open',
  block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  parent_id TEXT REFERENCES annotations(id) ON DELETE CASCADE,
  content TEXT NOT NULL DEFAULT '',
  edit_type TEXT CHECK (edit_type IS NULL OR edit_type IN ('replace', 'insert', 'delete')),
  original TEXT,
  suggested TEXT,
  range_start INTEGER,
  range_end INTEGER,
  author TEXT NOT NULL DEFAULT 'me',
  batch_id TEXT,
  outdated INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK (range_start IS NULL OR range_end IS NULL OR range_start <= range_end)
);
CREATE INDEX IF NOT EXISTS idx_annotations_block ON annotations(block_id);
CREATE INDEX IF NOT EXISTS idx_annotations_parent ON annotations(parent_id);
CREATE INDEX IF NOT EXISTS idx_annotations_kind ON annotations(kind);
CREATE INDEX IF NOT EXISTS idx_annotations_status ON annotations(status);
)sql";

// Deleting a source takes its locations, highlights, links and sessions with it, while deleting
// its note page only clears note_page_id. The unique index on file_hash is partial: two sources
// cannot share a hash, but any number may have none. In source_block_links, SQLite treats NULLs as
// distinct, so the UNIQUE constraint does not stop repeated links whose highlight_id is NULL, and
// deleting a highlight keeps its links with that column cleared.
constexpr std::string_view kReadingLibrary = R"sql(
CREATE TABLE IF NOT EXISTS sources (
  id TEXT PRIMARY KEY,
  source_type TEXT NOT NULL DEFAULT 'document',
  format TEXT NOT NULL CHECK (format IN ('pdf', 'epub', 'web', 'other')),
  title TEXT NOT NULL DEFAULT '',
  author TEXT,
  year TEXT,
  file_path TEXT,
  file_hash TEXT,
  url TEXT,
  cover_path TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  reading_status TEXT NOT NULL DEFAULT 'unread',
  progress REAL NOT NULL DEFAULT 0,
  last_position TEXT,
  note_page_id TEXT REFERENCES pages(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sources_file_hash ON sources(file_hash) WHERE file_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_sources_status ON sources(reading_status);
CREATE INDEX IF NOT EXISTS idx_sources_updated ON sources(updated_at);
CREATE TABLE IF NOT EXISTS source_locations (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  page_number INTEGER,
  chapter_href TEXT,
  epub_cfi TEXT,
  text_quote TEXT NOT NULL DEFAULT '',
  position_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_source_locations_source ON source_locations(source_id);
CREATE TABLE IF NOT EXISTS source_highlights (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  location_id TEXT NOT NULL REFERENCES source_locations(id) ON DELETE CASCADE,
  text TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL DEFAULT 'yellow',
  annotation TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'raw',
  block_id TEXT REFERENCES blocks(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_source_highlights_source ON source_highlights(source_id);
CREATE INDEX IF NOT EXISTS idx_source_highlights_block ON source_highlights(block_id);
CREATE INDEX IF NOT EXISTS idx_source_highlights_status ON source_highlights(status);
CREATE TABLE IF NOT EXISTS source_block_links (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  highlight_id TEXT REFERENCES source_highlights(id) ON DELETE SET NULL,
  location_id TEXT REFERENCES source_locations(id) ON DELETE SET NULL,
  relation_type TEXT NOT NULL DEFAULT 'quote',
  created_at TEXT NOT NULL,
  UNIQUE(source_id, block_id, highlight_id, relation_type)
);
CREATE INDEX IF NOT EXISTS idx_source_block_links_source ON source_block_links(source_id);
CREATE INDEX IF NOT EXISTS idx_source_block_links_block ON source_block_links(block_id);
CREATE TABLE IF NOT EXISTS reading_sessions (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  duration_seconds INTEGER NOT NULL DEFAULT 0,
  start_position TEXT,
  end_position TEXT
);
CREATE INDEX IF NOT EXISTS idx_reading_sessions_source ON reading_sessions(source_id);
CREATE INDEX IF NOT EXISTS idx_reading_sessions_started ON reading_sessions(started_at);
)sql";

// context_block_id and page_id carry no foreign key, so a conversation outlives the block or page
// it names and a reader may find neither. The index on (conversation_id, seq) gives messages in
// order but is not unique, so distinct seq values are up to the writer.
constexpr std::string_view kConversations = R"sql(
CREATE TABLE IF NOT EXISTS ai_conversations (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '新对话',
  context_block_id TEXT,
  page_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ai_messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES ai_conversations(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  tool_calls TEXT,
  tool_call_id TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ai_messages_conv_seq ON ai_messages(conversation_id, seq);
)sql";

// An ordinal names one source within its conversation, though the same block may stand under
// several ordinals. Deleting a block removes its rows without renumbering: of 1, 2 and 3, losing 2
// leaves 1 and 3.
constexpr std::string_view kCitationSources = R"sql(
CREATE TABLE IF NOT EXISTS ai_citation_sources (
  conversation_id TEXT NOT NULL REFERENCES ai_conversations(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  preview TEXT NOT NULL DEFAULT '',
  page_id TEXT,
  created_at TEXT NOT NULL,
  PRIMARY KEY (conversation_id, ordinal)
);
CREATE INDEX IF NOT EXISTS idx_ai_citation_sources_conversation ON ai_citation_sources(conversation_id, ordinal);
)sql";

// For a table created before it had page_id, which CREATE TABLE IF NOT EXISTS leaves as it is.
// Rows already there read NULL in the new column.
constexpr std::string_view kAddCitationPage = "ALTER TABLE ai_citation_sources ADD COLUMN page_id TEXT";

// The five JSON columns have no default, so an insert must supply each; SQLite checks that they
// are not NULL, not that they parse. undone_at stays NULL until a writer sets it. The index orders
// created_at as text, so newest first holds only if the timestamps sort as strings.
constexpr std::string_view kAgentMutations = R"sql(
CREATE TABLE IF NOT EXISTS agent_mutations (
  id TEXT PRIMARY KEY,
  tool_name TEXT NOT NULL,
  arguments_json TEXT NOT NULL,
  preview_json TEXT NOT NULL,
  result_json TEXT NOT NULL,
  receipt_json TEXT NOT NULL,
  changes_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  undone_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_agent_mutations_created ON agent_mutations(created_at DESC);
)sql";

// Only changes_json and created_at must be given a value here; imported_assets_json falls back to
// '[]', which still parses as an empty array.
constexpr std::string_view kImportSessions = R"sql(
CREATE TABLE IF NOT EXISTS import_sessions (
  id TEXT PRIMARY KEY,
  source_path TEXT NOT NULL DEFAULT '',
  changes_json TEXT NOT NULL,
  imported_assets_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  undone_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_import_sessions_created ON import_sessions(created_at DESC);
)sql";

}  // namespace

// A file that already has the table skips the whole script, its indexes included, so an index
// added to the text reaches only files without the table. The table's range check accepts an empty
// range such as 3 to 3 and refuses 5 to 2, but passes when either end is NULL. Deleting an
// annotation also deletes those naming it as parent.
Status install_annotations(Database& db) {
  if (table_present(db, "annotations")) return Status();
  return db.exec(kAnnotations);
}

Status install_reading_library(Database& db) {
  return db.exec(kReadingLibrary);
}

// The probe of ai_conversations stands for ai_messages too, as one script creates both. The
// conversations come first because the citation rows refer to them.
Status install_ai_conversation_tables(Database& db) {
  if (!table_present(db, "ai_conversations")) TAVRIN_RETURN_IF_ERROR(db.exec(kConversations));
  // Outside the probe above, so that a file with conversations but no citation table still gets
  // one. It must also precede the ALTER, which needs the table to exist.
  TAVRIN_RETURN_IF_ERROR(db.exec(kCitationSources));
  (void)db.exec(kAddCitationPage);  // fails whenever the column exists
  return Status();
}

Status install_agent_mutations(Database& db) {
  return db.exec(kAgentMutations);
}

Status install_import_sessions(Database& db) {
  return db.exec(kImportSessions);
}

// Has one row for each table created above; a new table needs its row here as well. The class does
// not follow from the foreign keys: reading_sessions and ai_messages cascade from a parent yet are
// classed as recorded, not as children. The two journals differ as well, since only
// agent_mutations adds kTableSyncCaptured.
std::span<const TableClass> reading_table_classes() {
  // Static, because the returned span only points at the rows and would dangle over a local array.
  static constexpr TableClass kRows[] = {
      {"annotations", kTableSyncedChild},
      {"sources", kTableSyncedRecorded},
      {"source_locations", kTableSyncedChild},
      {"source_highlights", kTableSyncedChild},
      {"source_block_links", kTableSyncedChild},
      {"reading_sessions", kTableSyncedRecorded},
      {"ai_conversations", kTableSyncedRecorded},
      {"ai_messages", kTableSyncedRecorded},
      {"ai_citation_sources", kTableSyncedChild},
      {"agent_mutations", kTableSynced | kTableSyncCaptured},
      {"import_sessions", kTableSynced},
  };
  return kRows;
}

}  // namespace tavrin::db::schema

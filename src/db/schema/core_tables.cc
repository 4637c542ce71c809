// Core tables: pages, blocks, supertags and their fields, links, plain tags,
// prompt texts, named migrations and the full-text index over block text,
// with the later steps that upgrade them.
#include "db/database.h"
#include "db/schema/schema_internal.h"

namespace tavrin::db::schema {

namespace {

// The base batch. The two supertag name indexes are not part of it: they
// name supertags.parent_id, which a file from before supertag nesting lacks
// until the next step adds it (see kSupertagNameIndexes).
constexpr std::string_view kBaseTables = R"sql(
CREATE TABLE IF NOT EXISTS pages (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  icon TEXT DEFAULT '',
  is_journal INTEGER DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS prompt_overrides (
  key TEXT PRIMARY KEY,
  content TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS prompt_skills (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS schema_migrations (
  name TEXT PRIMARY KEY,
  applied_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS blocks (
  id TEXT PRIMARY KEY,
  page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  parent_id TEXT REFERENCES blocks(id) ON DELETE CASCADE,
  left_pos REAL NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  collapsed INTEGER DEFAULT 0,
  heading INTEGER DEFAULT 0,
  meta TEXT DEFAULT '{}',
  supertag_id TEXT REFERENCES supertags(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_blocks_page ON blocks(page_id);
CREATE INDEX IF NOT EXISTS idx_blocks_parent ON blocks(parent_id);
CREATE INDEX IF NOT EXISTS idx_blocks_supertag ON blocks(supertag_id);
CREATE INDEX IF NOT EXISTS idx_blocks_created_at ON blocks(created_at);
CREATE INDEX IF NOT EXISTS idx_blocks_updated_at ON blocks(updated_at);
CREATE TABLE IF NOT EXISTS supertags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT DEFAULT '',
  color TEXT DEFAULT '#6366f1',
  icon TEXT DEFAULT '',
  config TEXT DEFAULT '{}',
  parent_id TEXT REFERENCES supertags(id) ON DELETE SET NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS field_definitions (
  id TEXT PRIMARY KEY,
  supertag_id TEXT NOT NULL REFERENCES supertags(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  field_type TEXT NOT NULL,
  config TEXT DEFAULT '{}',
  position INTEGER NOT NULL DEFAULT 0,
  UNIQUE(supertag_id, name)
);
CREATE TABLE IF NOT EXISTS field_values (
  id TEXT PRIMARY KEY,
  block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  field_def_id TEXT NOT NULL REFERENCES field_definitions(id) ON DELETE CASCADE,
  value TEXT NOT NULL DEFAULT '',
  UNIQUE(block_id, field_def_id)
);
CREATE TABLE IF NOT EXISTS supertag_views (
  id TEXT PRIMARY KEY,
  supertag_id TEXT NOT NULL REFERENCES supertags(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  config TEXT NOT NULL DEFAULT '{}',
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS links (
  id TEXT PRIMARY KEY,
  source_block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  target_page_id TEXT REFERENCES pages(id) ON DELETE CASCADE,
  target_block_id TEXT REFERENCES blocks(id) ON DELETE CASCADE,
  link_type TEXT NOT NULL DEFAULT 'wiki',
  UNIQUE(source_block_id, target_page_id, target_block_id, link_type)
);
CREATE INDEX IF NOT EXISTS idx_field_values_block ON field_values(block_id);
CREATE INDEX IF NOT EXISTS idx_field_values_def ON field_values(field_def_id);
CREATE INDEX IF NOT EXISTS idx_links_source ON links(source_block_id);
CREATE INDEX IF NOT EXISTS idx_links_target ON links(target_page_id, target_block_id);
CREATE INDEX IF NOT EXISTS idx_links_target_block ON links(target_block_id);
CREATE TABLE IF NOT EXISTS tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  color TEXT DEFAULT '#818cf8'
);
CREATE TABLE IF NOT EXISTS block_tags (
  block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  PRIMARY KEY (block_id, tag_id)
);
CREATE VIRTUAL TABLE IF NOT EXISTS blocks_fts USING fts5(
  content, content='blocks', content_rowid='rowid', tokenize='trigram'
);
)sql";

// blocks_fts keeps no text of its own (content='blocks'), so it learns of a change only through
// these triggers. The 'delete' command must be given exactly the text that was indexed, hence
// old.content; other text would leave stale entries behind. For the same reason blocks_au removes
// the old entry before it adds the new one. Its WHEN clause spares the index when an update, say
// of collapsed, leaves content alone. IF NOT EXISTS keeps the forms that install_fts_bulk_removal
// puts in place later in the list.
constexpr std::string_view kFtsTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS blocks_ai AFTER INSERT ON blocks BEGIN
  INSERT INTO blocks_fts(rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TRIGGER IF NOT EXISTS blocks_ad AFTER DELETE ON blocks BEGIN
  INSERT INTO blocks_fts(blocks_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
END;
CREATE TRIGGER IF NOT EXISTS blocks_au AFTER UPDATE ON blocks WHEN old.content IS NOT new.content BEGIN
  INSERT INTO blocks_fts(blocks_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
  INSERT INTO blocks_fts(rowid, content) VALUES (new.rowid, new.content);
END;
)sql";

// Two partial indexes, because a UNIQUE index treats NULLs as distinct: on (parent_id, name)
// alone, two roots (NULL, 'Task') would both be accepted. The first index covers roots by name,
// the second children within their parent, so 'Task' may exist once at the root and once under
// each parent. The comparison is case-sensitive: 'Task' and 'task' can stand side by side.
constexpr std::string_view kSupertagNameIndexes = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_supertags_root_name_unique ON supertags(name) WHERE parent_id IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_supertags_parent_name_unique ON supertags(parent_id, name)
  WHERE parent_id IS NOT NULL;
)sql";

// SQLite has no IF NOT EXISTS for ADD COLUMN. With foreign keys on, an added REFERENCES column
// must default to NULL, so the supertags of an older file all become roots.
constexpr std::string_view kAddSupertagParent =
    "ALTER TABLE supertags ADD COLUMN parent_id TEXT REFERENCES supertags(id) ON DELETE SET NULL";

// One column that add_page_columns adds when the file lacks it.
struct PageColumn {
  // Yields one row with one count: 1 when the column exists, 0 when it does not.
  std::string_view probe;
  // Run only on a count of 0, since a repeated ADD COLUMN is an error.
  std::string_view alter;
};

// The base batch creates pages without these three columns, so a new file gets them here just as
// an old one does. A NOT NULL column can be added only with a non-null default, which also fills
// the existing rows. The index on pages(parent_id) in the last group relies on this step.
constexpr PageColumn kPageColumns[] = {
    {"SELECT COUNT(*) FROM pragma_table_info('pages') WHERE name='is_system'",
     "ALTER TABLE pages ADD COLUMN is_system INTEGER NOT NULL DEFAULT 0"},
    {"SELECT COUNT(*) FROM pragma_table_info('pages') WHERE name='parent_id'",
     "ALTER TABLE pages ADD COLUMN parent_id TEXT REFERENCES pages(id) ON DELETE SET NULL"},
    {"SELECT COUNT(*) FROM pragma_table_info('pages') WHERE name='sort_order'",
     "ALTER TABLE pages ADD COLUMN sort_order REAL DEFAULT 0.0"},
};

// The triggers belong to blocks, so they survive the drop and find the new table by its name. The
// new index starts empty; 'rebuild' fills it from blocks.content. Without that, existing blocks
// would not be found, and later 'delete' commands would name entries the index never held.
constexpr std::string_view kRecreateFts = R"sql(
DROP TABLE blocks_fts;
CREATE VIRTUAL TABLE IF NOT EXISTS blocks_fts USING fts5(
  content, content='blocks', content_rowid='rowid', tokenize='trigram'
);
INSERT INTO blocks_fts(blocks_fts) VALUES('rebuild');
)sql";

// The DROP is needed because CREATE TRIGGER IF NOT EXISTS goes by name alone and would keep the
// old body. The body matches blocks_au in kFtsTriggers; change the two together.
constexpr std::string_view kRepairBlocksAu = R"sql(
DROP TRIGGER blocks_au;
CREATE TRIGGER IF NOT EXISTS blocks_au AFTER UPDATE ON blocks WHEN old.content IS NOT new.content BEGIN
  INSERT INTO blocks_fts(blocks_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
  INSERT INTO blocks_fts(rowid, content) VALUES (new.rowid, new.content);
END;
)sql";

constexpr std::string_view kAddSupertagPinned = "ALTER TABLE supertags ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0";
// Pinned supertags sort first, then names without regard to ASCII case: a pinned 'Zoo' precedes an
// unpinned 'apple'. A query has to order by the same collation to read its rows in index order.
constexpr std::string_view kSupertagPinnedIndex =
    "CREATE INDEX IF NOT EXISTS idx_supertags_pinned_name ON supertags(pinned DESC, name COLLATE NOCASE)";

}  // namespace

// Tables come first, since a trigger cannot be created on a missing table. IF NOT EXISTS compares
// names only: a table from an older file keeps its old columns, which is why later steps add them.
Status install_base_tables(Database& db) {
  TAVRIN_RETURN_IF_ERROR(db.exec(kBaseTables));
  return db.exec(kFtsTriggers);
}

Status add_supertag_parent_column(Database& db) {
  // Fails whenever the column exists already; that failure is the guard.
  (void)db.exec(kAddSupertagParent);
  // Both indexes name parent_id, so an ALTER that failed for another reason shows here as a
  // missing column. Names already duplicated within one parent fail here too, and the whole first
  // group is then rolled back.
  return db.exec(kSupertagNameIndexes);
}

Status add_page_columns(Database& db) {
  for (const PageColumn& c : kPageColumns) {
    Stmt probe = db.statement(c.probe);
    bool present = false;
    if (probe.step_row().ok()) present = probe.int64(0) > 0;  // a failed probe counts as missing
    // Ends the probe's read of the table layout before the ALTER changes it.
    probe = Stmt();
    // If a failed probe hid an existing column, the ALTER reports a duplicate column and the step
    // fails instead of passing silently.
    if (!present) TAVRIN_RETURN_IF_ERROR(db.exec(c.alter));
  }
  return Status();
}

// Decides by the stored definition: tokenize='trigram' is left alone, while 'unicode61', 'porter'
// or no clause leads to a rebuild. Afterwards the definition names trigram, so the next open skips
// the costly rebuild.
Status migrate_blocks_fts_tokenizer(Database& db) {
  auto sql = stored_sql(db, "table", "blocks_fts");
  // kRecreateFts drops the table without IF EXISTS, so it must not run when no definition was
  // found.
  if (!sql) return Status();
  // An index without a tokenizer clause uses unicode61 as well, so any
  // definition that does not name trigram is converted.
  if (sql->find("unicode61") == std::string::npos && sql->find("trigram") != std::string::npos) return Status();
  return db.exec(kRecreateFts);
}

Status repair_blocks_au_trigger(Database& db) {
  auto sql = stored_sql(db, "trigger", "blocks_au");
  // The text "IS NOT" marks a current trigger. The version from install_fts_bulk_removal contains
  // it as well and must go on doing so, or each open would replace that trigger here and install
  // it again later.
  if (!sql || sql->find("IS NOT") != std::string::npos) return Status();
  return db.exec(kRepairBlocksAu);
}

// Runs after the legacy supertag repair, so the column and index land on the tables as that step
// leaves them.
Status install_supertag_pinned(Database& db) {
  (void)db.exec(kAddSupertagPinned);  // fails whenever the column exists
  return db.exec(kSupertagPinnedIndex);
}

// Besides the tables of the base batch, this lists the four shadow tables FTS5 creates for
// blocks_fts. There is no blocks_fts_content, because the text stays in blocks.
std::span<const TableClass> core_table_classes() {
  // Static, because the returned span only points at the rows and must outlive the call.
  static constexpr TableClass kRows[] = {
      {"pages", kTableSyncedRecorded},
      {"prompt_overrides", kTableSyncedRecorded},
      {"prompt_skills", kTableSyncedRecorded},
      {"schema_migrations", kTableJournalCaptured},
      {"blocks", kTableSyncedRecorded},
      {"supertags", kTableSyncedRecorded},
      {"field_definitions", kTableSyncedRecorded},
      {"field_values", kTableSyncedChild},
      {"supertag_views", kTableSyncedRecorded},
      {"links", kTableSyncedChild},
      {"tags", kTableSyncCaptured | kTableJournalCaptured},
      {"block_tags", kTableSyncCaptured | kTableJournalCaptured},
      {"blocks_fts", kTableLocal},
      {"blocks_fts_config", kTableLocal},
      {"blocks_fts_data", kTableLocal},
      {"blocks_fts_docsize", kTableLocal},
      {"blocks_fts_idx", kTableLocal},
  };
  return kRows;
}

}  // namespace tavrin::db::schema

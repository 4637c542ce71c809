// Repairs of older supertag layouts (names unique across the whole table,
// and tables whose references an earlier upgrade left pointing at the
// temporary table), the named one-time migrations, and the sync versions
// of a file older than them.
#include "common/time.h"
#include "db/database.h"
#include "db/schema/schema_internal.h"
#include "db/statement_records.h"
#include "db/sync/versions.h"
#include "db/transaction.h"

namespace tavrin::db::schema {

namespace {

constexpr std::string_view kSupertagsDefinition =
    "SELECT sql FROM sqlite_master WHERE type='table' AND name='supertags'";
constexpr std::string_view kTableDefinition = "SELECT sql FROM sqlite_master WHERE type='table' AND name=?1";

// name carries no UNIQUE here; uniqueness per parent comes from kSupertagIndexes. That also keeps
// the new definition from matching the test in repair_legacy_supertag_tables, so the table is
// rebuilt only once.
constexpr std::string_view kSupertagsLayout = R"sql(
CREATE TABLE supertags (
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
)sql";

constexpr std::string_view kFieldDefinitionsLayout = R"sql(
CREATE TABLE field_definitions (
  id TEXT PRIMARY KEY,
  supertag_id TEXT NOT NULL REFERENCES supertags(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  field_type TEXT NOT NULL,
  config TEXT DEFAULT '{}',
  position INTEGER NOT NULL DEFAULT 0,
  UNIQUE(supertag_id, name)
);
)sql";
constexpr std::string_view kFieldDefinitionsIndexes =
    "CREATE INDEX IF NOT EXISTS idx_field_definitions_supertag ON field_definitions(supertag_id);";

constexpr std::string_view kBlocksLayout = R"sql(
CREATE TABLE blocks (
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
)sql";
// Runs after the copy, so copied rows fire none of these triggers. blocks has a text key, so its
// rowids may change in the copy while blocks_fts finds rows by rowid; the closing 'rebuild' makes
// the index anew from the table. The FTS 'delete' command needs the old content to remove the
// right terms, and blocks_au leaves the index alone when content did not change.
constexpr std::string_view kBlocksIndexesAndTriggers = R"sql(
CREATE INDEX IF NOT EXISTS idx_blocks_page ON blocks(page_id);
CREATE INDEX IF NOT EXISTS idx_blocks_parent ON blocks(parent_id);
CREATE INDEX IF NOT EXISTS idx_blocks_supertag ON blocks(supertag_id);
CREATE INDEX IF NOT EXISTS idx_blocks_created_at ON blocks(created_at);
CREATE INDEX IF NOT EXISTS idx_blocks_updated_at ON blocks(updated_at);
DROP TRIGGER IF EXISTS blocks_ai;
DROP TRIGGER IF EXISTS blocks_ad;
DROP TRIGGER IF EXISTS blocks_au;
CREATE TRIGGER blocks_ai AFTER INSERT ON blocks BEGIN
  INSERT INTO blocks_fts(rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TRIGGER blocks_ad AFTER DELETE ON blocks BEGIN
  INSERT INTO blocks_fts(blocks_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
END;
CREATE TRIGGER blocks_au AFTER UPDATE ON blocks WHEN old.content IS NOT new.content BEGIN
  INSERT INTO blocks_fts(blocks_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
  INSERT INTO blocks_fts(rowid, content) VALUES (new.rowid, new.content);
END;
INSERT INTO blocks_fts(blocks_fts) VALUES('rebuild');
)sql";

// Keep equal to kBlockSupertags in tag_tables.cc: install_block_supertags leaves an existing table
// alone, so a difference between the two would last.
constexpr std::string_view kBlockSupertagsLayout = R"sql(
CREATE TABLE block_supertags (
  block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  supertag_id TEXT NOT NULL REFERENCES supertags(id) ON DELETE CASCADE,
  PRIMARY KEY (block_id, supertag_id)
);
)sql";
constexpr std::string_view kBlockSupertagsIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_block_supertags_block ON block_supertags(block_id);
CREATE INDEX IF NOT EXISTS idx_block_supertags_supertag ON block_supertags(supertag_id);
)sql";

constexpr std::string_view kSupertagViewsLayout = R"sql(
CREATE TABLE supertag_views (
  id TEXT PRIMARY KEY,
  supertag_id TEXT NOT NULL REFERENCES supertags(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  config TEXT NOT NULL DEFAULT '{}',
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// Two partial indexes, because SQLite counts nulls as distinct: one unique index on (parent_id,
// name) would allow two root supertags called "Task". The same name under two different parents is
// allowed.
constexpr std::string_view kSupertagIndexes = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_supertags_root_name_unique ON supertags(name) WHERE parent_id IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_supertags_parent_name_unique ON supertags(parent_id, name)
  WHERE parent_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_supertags_parent ON supertags(parent_id);
)sql";

struct DependentTable {
  std::string_view name, layout, after_copy;
  bool or_ignore;  // collapse duplicate rows instead of failing on them
};
// Only block_supertags ignores duplicates: its rows are bare pairs, so dropping a repeat loses
// nothing. In the other tables a conflicting row carries data of its own, and the rebuild fails
// instead.
constexpr DependentTable kDependents[] = {
    {"field_definitions", kFieldDefinitionsLayout, kFieldDefinitionsIndexes, false},
    {"blocks", kBlocksLayout, kBlocksIndexesAndTriggers, false},
    {"block_supertags", kBlockSupertagsLayout, kBlockSupertagsIndexes, true},
    {"supertag_views", kSupertagViewsLayout, "", false},
};

constexpr std::string_view kNamedMigrations = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
  name TEXT PRIMARY KEY,
  applied_at TEXT NOT NULL
);
)sql";
constexpr std::string_view kPlainTagRetirementDone =
    "SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE name='plain_tag_retirement_v1')";
constexpr std::string_view kRetirePlainTags = "DELETE FROM block_tags; DELETE FROM tags;";
constexpr std::string_view kRecordMigration = "INSERT INTO schema_migrations (name, applied_at) VALUES (?1, ?2)";

// Moves `table` aside under `temp`, creates it again from `layout`, carries
// every row over by column name, drops the old table and runs `after_copy`.
//
// Foreign keys are off for the rebuild (dropping the old table must not
// cascade) and legacy renaming is on (so the rename leaves other tables'
// references to `table` alone); both are switched back whatever happens.
// The rebuild itself is one transaction, so a failure leaves the table as
// it was. Capture triggers leave with the old table; the installer puts
// them back later in the same open.
Status rebuild_table(Database& db, std::string_view table, std::string_view temp, std::string_view layout,
                     std::string_view after_copy, bool or_ignore) {
  // SQLite ignores a change of foreign_keys inside a transaction, so this comes before begin, and
  // the caller must not have a transaction open.
  TAVRIN_RETURN_IF_ERROR(db.exec("PRAGMA foreign_keys=OFF; PRAGMA legacy_alter_table=ON;"));
  Status st = [&]() -> Status {
    auto txn = Transaction::begin(db, TxnMode::kImmediate, "rebuild_table");
    if (!txn.ok()) return txn.status();
    // A table already standing under the temporary name would make the rename fail.
    TAVRIN_RETURN_IF_ERROR(db.exec("DROP TABLE IF EXISTS " + quote_ident(temp)));
    TAVRIN_RETURN_IF_ERROR(db.exec("ALTER TABLE " + quote_ident(table) + " RENAME TO " + quote_ident(temp)));
    TAVRIN_RETURN_IF_ERROR(db.exec(layout));
    TAVRIN_RETURN_IF_ERROR(copy_shared_columns(db, temp, table, or_ignore));
    TAVRIN_RETURN_IF_ERROR(db.exec("DROP TABLE " + quote_ident(temp)));
    // Must follow the drop. Index names are shared by the whole database and the renamed table
    // keeps its indexes, so an earlier CREATE INDEX IF NOT EXISTS would find the name taken and
    // quietly do nothing.
    if (!after_copy.empty()) TAVRIN_RETURN_IF_ERROR(db.exec(after_copy));
    return txn->commit();
  }();
  Status restore = db.exec("PRAGMA legacy_alter_table=OFF; PRAGMA foreign_keys=ON;");
  // The rebuild's own error comes first; a failed restore is reported only when the rebuild went
  // through.
  if (!st.ok()) return st;
  return restore;
}

// Looks for the temporary name in the stored CREATE text. A failed read or a table that does not
// exist gives false, so that table is simply not rebuilt.
bool table_references_legacy_supertags(Database& db, std::string_view table) {
  Stmt s = db.statement(kTableDefinition);
  s.bind(1, table);
  auto row = s.step();
  if (!row.ok() || !*row || s.is_null(0)) return false;
  return s.text(0).find("supertags_legacy_global_name") != std::string::npos;
}

}  // namespace

// First rebuilds supertags if its names are unique across the table, then each dependent table
// that still refers to the temporary name. Each rebuild commits alone and removes the text that
// called for it, so after a failure the next run takes up only what is left.
Status repair_legacy_supertag_tables(Database& db) {
  std::optional<std::string> def;
  {
    Stmt s = db.statement(kSupertagsDefinition);
    auto row = s.step();
    if (row.ok() && *row && !s.is_null(0)) def = s.text(0);
  }
  // SQLite keeps the CREATE text as it was written, so the spacing counts: these are the two
  // spellings recognised, and another one would not trigger the rebuild.
  if (def && (def->find("name        TEXT NOT NULL UNIQUE") != std::string::npos ||
              def->find("name TEXT NOT NULL UNIQUE") != std::string::npos)) {
    // This temporary name is the text that table_references_legacy_supertags searches for; change
    // both together.
    TAVRIN_RETURN_IF_ERROR(
        rebuild_table(db, "supertags", "supertags_legacy_global_name", kSupertagsLayout, "", /*or_ignore=*/false));
  }
  for (const DependentTable& t : kDependents) {
    if (!table_references_legacy_supertags(db, t.name)) continue;
    std::string temp = std::string(t.name) + "_legacy_supertag_fk";
    TAVRIN_RETURN_IF_ERROR(rebuild_table(db, t.name, temp, t.layout, t.after_copy, t.or_ignore));
  }
  // Needed after a rebuild, which drops the old table's indexes, but run in any case, so supertags
  // must exist by now. Names that were unique across the whole table satisfy both unique indexes.
  return db.exec(kSupertagIndexes);
}

// A migration runs once per file and is known by its row in schema_migrations.
Status run_named_migrations(Database& db) {
  TAVRIN_RETURN_IF_ERROR(db.exec(kNamedMigrations));
  {
    Stmt s = db.statement(kPlainTagRetirementDone);
    // A failed check returns the error instead of counting as "not done", since what follows
    // deletes every tag.
    TAVRIN_RETURN_IF_ERROR(s.step_row());
    // Leaves the whole function, so a further migration placed below would be skipped too once
    // this one is recorded.
    if (s.int64(0) != 0) return Status();
  }
  // Deletion and record commit together. Recorded apart, a stop between the two could repeat the
  // deletion on tags added since, or mark it done when it was not.
  auto txn = Transaction::begin(db, TxnMode::kImmediate, "plain_tag_retirement");
  if (!txn.ok()) return txn.status();
  TAVRIN_RETURN_IF_ERROR(db.exec(kRetirePlainTags));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kRecordMigration, "plain_tag_retirement_v1", now_rfc3339()));
  return txn->commit();
}

Status fill_sync_versions(Database& db) {
  return sync::derive_sync_versions(db);
}

}  // namespace tavrin::db::schema

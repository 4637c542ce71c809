// The full-text index's triggers, with two ways round them for bulk work.
//
// The index takes changes in row-id order cheaply; a change whose row id
// is not above the one before it makes it write what it holds as a new
// segment first, and so does every statement that writes it. Two kinds of
// bulk work therefore go round the per-row trigger writes:
//   - A tree deleted leaves first visits row ids in falling order along
//     every chain, so one trigger call per block costs one segment (and the
//     merges after it) per block. Such a deletion instead removes the rows'
//     entries itself, in one statement in ascending row-id order, and lists
//     their row ids in blocks_fts_bulk_removal for the span of its own
//     transaction; the delete trigger skips listed rows.
//   - A sync import or a bootstrap writes thousands of blocks one statement
//     at a time. While sync_runtime.defer_fts is '1' (only ever inside the
//     writer's transaction) the triggers list the touched row ids in
//     blocks_fts_pending instead, with the content the index holds for the
//     row when it held one; the writer brings the index up to date from the
//     list in two statements before it commits.
// Both lists are empty outside those spans, so every other write, from this
// server or from any other client, keeps the index exact as before. The
// names start with "blocks_fts", which keeps the tables out of both change
// captures.
#include <string_view>

#include "db/database.h"
#include "db/schema/schema_internal.h"

namespace tavrin::db::schema {

namespace {

constexpr std::string_view kRemovalList =
    "CREATE TABLE IF NOT EXISTS blocks_fts_bulk_removal (row_id INTEGER PRIMARY KEY)";
// indexed: the index held old_content for the row when it was first listed.
constexpr std::string_view kPendingList =
    "CREATE TABLE IF NOT EXISTS blocks_fts_pending (row_id INTEGER PRIMARY KEY, indexed INTEGER NOT NULL, "
    "old_content TEXT)";

#define TAVRIN_FTS_DEFERRED "(SELECT value FROM sync_runtime WHERE key='defer_fts') IS '1'"

// The texts as the file stores them (no IF NOT EXISTS), so that a current
// file is recognised by comparison and left unwritten.
constexpr std::string_view kInsertTrigger =
    "CREATE TRIGGER blocks_ai AFTER INSERT ON blocks BEGIN\n"
    "  INSERT INTO blocks_fts(rowid, content) SELECT new.rowid, new.content WHERE NOT " TAVRIN_FTS_DEFERRED ";\n"
    "  INSERT OR IGNORE INTO blocks_fts_pending(row_id, indexed, old_content) SELECT new.rowid, 0, NULL "
    "WHERE " TAVRIN_FTS_DEFERRED ";\n"
    "END";
constexpr std::string_view kUpdateTrigger =
    "CREATE TRIGGER blocks_au AFTER UPDATE ON blocks WHEN old.content IS NOT new.content BEGIN\n"
    "  INSERT INTO blocks_fts(blocks_fts, rowid, content) SELECT 'delete', old.rowid, old.content "
    "WHERE NOT " TAVRIN_FTS_DEFERRED ";\n"
    "  INSERT INTO blocks_fts(rowid, content) SELECT new.rowid, new.content WHERE NOT " TAVRIN_FTS_DEFERRED ";\n"
    "  INSERT OR IGNORE INTO blocks_fts_pending(row_id, indexed, old_content) SELECT old.rowid, 1, old.content "
    "WHERE " TAVRIN_FTS_DEFERRED ";\n"
    "  INSERT OR IGNORE INTO blocks_fts_pending(row_id, indexed, old_content) SELECT new.rowid, 0, NULL "
    "WHERE new.rowid IS NOT old.rowid AND " TAVRIN_FTS_DEFERRED ";\n"
    "END";
constexpr std::string_view kDeleteTrigger =
    "CREATE TRIGGER blocks_ad AFTER DELETE ON blocks "
    "WHEN NOT EXISTS (SELECT 1 FROM blocks_fts_bulk_removal WHERE row_id = old.rowid) BEGIN\n"
    "  INSERT INTO blocks_fts(blocks_fts, rowid, content) SELECT 'delete', old.rowid, old.content "
    "WHERE NOT " TAVRIN_FTS_DEFERRED ";\n"
    "  INSERT OR IGNORE INTO blocks_fts_pending(row_id, indexed, old_content) SELECT old.rowid, 1, old.content "
    "WHERE " TAVRIN_FTS_DEFERRED ";\n"
    "END";

#undef TAVRIN_FTS_DEFERRED

struct DeferrableFtsTrigger {
  std::string_view name;
  std::string_view sql;
};
constexpr DeferrableFtsTrigger kDeferrableFtsTriggers[] = {
    {"blocks_ai", kInsertTrigger},
    {"blocks_au", kUpdateTrigger},
    {"blocks_ad", kDeleteTrigger},
};

}  // namespace

Status install_fts_bulk_removal(Database& db) {
  TAVRIN_RETURN_IF_ERROR(db.exec(kRemovalList));
  TAVRIN_RETURN_IF_ERROR(db.exec(kPendingList));
  for (const DeferrableFtsTrigger& t : kDeferrableFtsTriggers) {
    if (stored_sql(db, "trigger", t.name) == t.sql) continue;
    TAVRIN_RETURN_IF_ERROR(db.exec("DROP TRIGGER IF EXISTS " + std::string(t.name)));
    TAVRIN_RETURN_IF_ERROR(db.exec(t.sql));
  }
  return Status();
}

std::span<const TableClass> fts_removal_table_classes() {
  static constexpr TableClass kRows[] = {
      {"blocks_fts_bulk_removal", kTableLocal},
      {"blocks_fts_pending", kTableLocal},
  };
  return kRows;
}

}  // namespace tavrin::db::schema

// The full-text index's delete trigger, with a way round it for bulk
// deletions.
//
// The index takes changes in row-id order cheaply; a change whose row id
// is not above the one before it makes it write what it holds as a new
// segment first. A tree deleted leaves first visits row ids in falling
// order along every chain, so one trigger call per block costs one
// segment (and the merges after it) per block. Such a deletion instead
// removes the rows' entries itself, in one statement in ascending row-id
// order, and lists their row ids in blocks_fts_bulk_removal for the span
// of its own transaction; the trigger skips listed rows. The list is empty
// outside that span, so every other deletion, from this server or from any
// other client, keeps the index exact as before. The name starts with
// "blocks_fts", which keeps the table out of both change captures.
#include <string_view>

#include "db/database.h"
#include "db/schema/schema_internal.h"

namespace tavrin::db::schema {

namespace {

constexpr std::string_view kRemovalList =
    "CREATE TABLE IF NOT EXISTS blocks_fts_bulk_removal (row_id INTEGER PRIMARY KEY)";

// The text as the file stores it (no IF NOT EXISTS), so that a current file
// is recognised by comparison and left unwritten.
constexpr std::string_view kDeleteTrigger =
    "CREATE TRIGGER blocks_ad AFTER DELETE ON blocks "
    "WHEN NOT EXISTS (SELECT 1 FROM blocks_fts_bulk_removal WHERE row_id = old.rowid) BEGIN\n"
    "  INSERT INTO blocks_fts(blocks_fts, rowid, content) VALUES ('delete', old.rowid, old.content);\n"
    "END";
constexpr std::string_view kDropDeleteTrigger = "DROP TRIGGER IF EXISTS blocks_ad";

}  // namespace

Status install_fts_bulk_removal(Database& db) {
  TAVRIN_RETURN_IF_ERROR(db.exec(kRemovalList));
  if (stored_sql(db, "trigger", "blocks_ad") == kDeleteTrigger) return Status();
  TAVRIN_RETURN_IF_ERROR(db.exec(kDropDeleteTrigger));
  return db.exec(kDeleteTrigger);
}

}  // namespace tavrin::db::schema

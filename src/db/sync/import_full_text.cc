// Full-text index writes held back for one transaction and made in one
// batch before its commit.
#include "db/sync/import.h"

#include "db/database.h"
#include "db/statement_records.h"

namespace tavrin::db::sync {

namespace {

constexpr std::string_view kDeferFts =
    "INSERT INTO sync_runtime(key,value) VALUES('defer_fts',?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
// The deferred index writes, each in one statement in row-id order: out
// with what the index held, in with what the rows hold now.
constexpr std::string_view kFtsRemoveHeld =
    "INSERT INTO blocks_fts(blocks_fts, rowid, content) SELECT 'delete', row_id, old_content FROM blocks_fts_pending "
    "WHERE indexed=1 ORDER BY row_id";
constexpr std::string_view kFtsAddCurrent =
    "INSERT INTO blocks_fts(rowid, content) SELECT b.rowid, b.content FROM blocks_fts_pending p JOIN blocks b ON "
    "b.rowid=p.row_id ORDER BY p.row_id";
constexpr std::string_view kFtsClearPending = "DELETE FROM blocks_fts_pending";

}  // namespace

Status set_full_text_deferred(Database& db, bool on) {
  return db::run(db, kDeferFts, on ? "1" : "0");
}

Status write_deferred_full_text(Database& db) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kFtsRemoveHeld));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kFtsAddCurrent));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kFtsClearPending));
  return set_full_text_deferred(db, false);
}

Status drop_deferred_full_text(Database& db) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kFtsClearPending));
  return set_full_text_deferred(db, false);
}

}  // namespace tavrin::db::sync

// The index that reads the change log in export order. An index on
// created_at alone ends each entry with the rowid, so its order is exactly
// (created_at, rowid): the order in which an export sends the log, which
// keeps changes of equal created_at in the order they entered it. Reading
// through it saves sorting the whole log on every full export.
#include <string_view>

#include "db/database.h"
#include "db/schema/schema_internal.h"

namespace tavrin::db::schema {

namespace {

constexpr std::string_view kLogOrderIndex =
    "CREATE INDEX IF NOT EXISTS idx_sync_changes_log_order ON sync_changes(created_at)";

}  // namespace

Status install_sync_log_order_index(Database& db) {
  return db.exec(kLogOrderIndex);
}

}  // namespace tavrin::db::schema

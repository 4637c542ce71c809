// The sync store's tables and the change-capture triggers of every
// synchronised table.
#include "db/schema/schema_internal.h"

#include "db/database.h"

namespace tavrin::db::schema {

namespace {

constexpr std::string_view kSyncTables = R"sql(
CREATE TABLE IF NOT EXISTS sync_devices (
  device_id TEXT PRIMARY KEY,
  device_name TEXT NOT NULL,
  platform TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL
);
)sql";

}  // namespace

Status install_sync_schema(Database& db) { return db.exec(kSyncTables); }

}  // namespace tavrin::db::schema

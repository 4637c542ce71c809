// The columns that hold what each change's writer had seen of its row: the
// base version and the seen map of every logged change, and the seen map of
// every identity's row. Older files gain them empty (NULL: nothing known
// beyond the stored version).
#include <string_view>

#include "db/database.h"
#include "db/schema/schema_internal.h"

namespace tavrin::db::schema {

namespace {

struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view add;
};

constexpr AddedColumn kColumns[] = {
    {"sync_changes", "base_version", "ALTER TABLE sync_changes ADD COLUMN base_version TEXT"},
    {"sync_changes", "base_seen", "ALTER TABLE sync_changes ADD COLUMN base_seen TEXT"},
    {"sync_versions", "seen_json", "ALTER TABLE sync_versions ADD COLUMN seen_json TEXT"},
};

}  // namespace

Status install_sync_change_bases(Database& db) {
  for (const AddedColumn& c : kColumns) {
    TAVRIN_ASSIGN_OR_RETURN(bool present, column_exists(db, c.table, c.column));
    if (!present) TAVRIN_RETURN_IF_ERROR(db.exec(c.add));
  }
  return Status();
}

}  // namespace tavrin::db::schema

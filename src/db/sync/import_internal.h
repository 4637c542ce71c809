// What the parts of the packet import share: rows looked up by key, the rows
// a deletion took and what is kept of them, and the foreign-key pruning.
// Included only by the import's own files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "db/database.h"
#include "db/sync/tables.h"

namespace tavrin::db::sync::internal {

// The key of an entity in the import's maps and sets: type, NUL, id.
std::string entity_key_of(std::string_view type, std::string_view id);

// SELECT `what` from the row of `t` with `key`, bound and not yet stepped.
Stmt keyed_select(Database& db, const TableInfo& t, std::string_view what, const std::vector<SqlValue>& key);
Result<bool> row_exists(Database& db, const TableInfo& t, const std::vector<SqlValue>& key);

// One row a deletion took, as the capture lists it.
struct RemovedRow {
  std::string entity_type;
  std::string entity_id;
  json row;
};

// The capture's switch (sync_runtime.collect_removed '1'/'0'): while on,
// every row a delete removes is listed in sync_removed_rows.
Status collect_removed_rows(Database& db, bool on);
// The rows listed since the list was last emptied; empties it.
Result<std::vector<RemovedRow>> take_removed_rows(Database& db);
// The rows a deletion took with it (cascades, pruning) get tombstones as
// they have where the deletion was made, where every removed row was
// captured: a later change that names one finds it deleted.
Status tombstone_removed_rows(Database& db, const std::vector<RemovedRow>& rows, const std::string& change_id,
                              const std::string& at);
// True when one of `rows` changed here after `at`: a user's work that the
// deletion took.
Result<bool> changed_after(Database& db, const std::vector<RemovedRow>& rows, const std::string& at);

// A deletion that took work done here after it, kept until the import has
// entered every change (the parents' deletions included).
struct TakenWork {
  std::string entity_type;
  std::string entity_id;
  std::string change_id;
  std::vector<RemovedRow> rows;
  json remote;
};

// Records `w` as a "deleted-remotely" conflict: the rows it took, with the
// parents deleted here that they refer to, are its local side.
Status write_deletion_conflict(Database& db, TableCatalog& catalog, TakenWork& w, const std::string& now);

// A row of PRAGMA foreign_key_check.
struct ForeignKeyViolation {
  std::string table;
  std::optional<int64_t> rowid;
  std::string parent;
  int64_t fkid = 0;
};

// The pruning passes (see prune_orphaned_child_rows); the violations the
// last pass left. Adds the rows it deleted to `deleted`. Rows removed under
// a parent deleted here that changed here after that deletion are recorded
// as a "deleted-remotely" conflict of the parent, stamped `now`.
Result<std::vector<ForeignKeyViolation>> prune(Database& db, uint64_t& deleted, const std::string& now);
// The message that fails an import over `rows`: "FOREIGN KEY constraint
// failed ... <table>(rowid=<n>) -> <parent> fk#<k>; ...".
std::string violation_message(const std::vector<ForeignKeyViolation>& rows);

}  // namespace tavrin::db::sync::internal

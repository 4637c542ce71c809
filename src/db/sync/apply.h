// Applying one change that came from another device to its table.
//
// A delete removes the row by its key (in a natural-key table the row
// holding the payload's natural key, whatever its id) and leaves a
// tombstone; any other operation upserts the payload's columns (columns the
// payload lacks are left alone, members that are no column are ignored).
// field_values, links, asset_refs and semantic_relations upsert on their
// natural key: the row holding it takes the incoming values and id, so one
// link made on two devices is one row, under the id of the change applied
// last (the import applies only the greatest version of a natural key). A
// row holding the incoming id under another natural key takes the incoming
// values; the import settles such a meeting before it applies.
// automation_rule_stats merge by maximum count and latest time. Changes of
// tables that do not sync, upserts whose payload is no object or lacks a
// key column, and statistics without a rule id are ignored (success).
//
// A change may take several statements (a natural-key upsert first removes
// duplicate holders): the caller runs each change in a savepoint of its own.
//
// Requires: change capture suppressed by the caller (the applied rows must
// not be recorded again); the change log itself is not touched here.
#pragma once

#include "common/status.h"
#include "db/sync/sync_records.h"
#include "db/sync/tables.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::db::sync {

// Applies `change`; database errors (a constraint, a failed statement) and
// "Composite entity id expected <n> values, got <m>" are returned.
Status apply_sync_change(Database& db, TableCatalog& catalog, const SyncChange& change);
// The same with a catalog of its own.
Status apply_sync_change(Database& db, const SyncChange& change);

// The tombstone of a deletion (sync_tombstones), as the capture writes it
// for a local one: the change's id and time.
Status write_sync_tombstone(Database& db, const SyncChange& change);

}  // namespace tavrin::db::sync

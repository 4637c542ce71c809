// Applying one change that came from another device to its table.
//
// A delete removes the row by its key (in a natural-key table also the row
// holding the payload's natural key) and leaves a tombstone; any other
// operation upserts the payload's columns (columns the payload lacks are
// left alone, members that are no column are ignored). field_values,
// links, asset_refs and semantic_relations upsert on their natural key, so
// one link made on two devices becomes one row, under the smaller of the
// two ids on both.
// automation_rule_stats merge by maximum count and latest time. Changes of
// tables that do not sync, upserts whose payload is no object or lacks a
// key column, and statistics without a rule id are ignored (success).
//
// A change may take several statements (a natural-key merge renames before
// it writes): the caller runs each change in a savepoint of its own.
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

// For a change of a natural-key table that is not applied (a later change
// of its natural key is here): the local row holding that natural key takes
// the incoming id when it is the smaller, so both sides keep one id; its
// values stay. Anything else changes nothing.
Status converge_natural_key_id(Database& db, TableCatalog& catalog, const SyncChange& change);

}  // namespace tavrin::db::sync

// Packet import: a peer's packet applied in one transaction with change
// recording switched off, conflicts held back, every received change
// entered into the log (so it is never applied twice), orphaned child rows
// pruned and foreign keys checked. Either the whole packet is taken or
// nothing is.
//
// One import, in order:
//   1. register this device (kept even when the import fails);
//   2. BEGIN IMMEDIATE, foreign keys deferred to the commit, recording off,
//      full-text index writes deferred to one batch before the commit;
//   3. skip the changes made on this device, those already logged and those
//      their device's horizon covers (sync_horizons; dependency rows aside);
//   4. group the rest by entity: the last change of an entity (by
//      createdAt, then deviceId; one device's changes of one time in packet
//      order; a dependency row only when the group holds nothing else)
//      decides for the group, at its place in the change order (tables.h);
//      an update after the group's delete leaves the delete deciding unless
//      an insert follows it;
//   5. each deciding change in a savepoint of its own: the conflict test
//      (the local row changed after the change's base: held back as a
//      conflict "local-change-after-remote-base", unless both rows hold the
//      same values); an update of a row deleted here (its tombstone) and
//      missing is not applied unless the group also inserts it; a
//      dependency row ("snapshot:") is applied only when its row is missing
//      here and has no tombstone; in tables without updated_at, in the
//      natural-key tables and for every change without a base (an insert
//      has none to test: two servers may put back one row with different
//      values; a conflict's settlement is sent without one) a change
//      is not applied when one of its entity
//      (or natural key) entered here orders after it by (createdAt,
//      deviceId) (the natural-key row still takes the smaller id); else the
//      change is applied. A delete that takes rows changed here after it
//      was made is applied and recorded as a conflict "deleted-remotely"
//      holding those rows. A change the table's constraints refuse is
//      rolled back to its savepoint and held back as a conflict
//      "apply-failed: <error>" instead of failing the import;
//   6. every change of the group enters the log stamped applied now;
//   7. cursors: "last_imported_at", and the packet's watermark as the
//      sender's received watermark;
//   8. prune: rows of the synced child tables whose parent is missing, and
//      any row whose missing parent was deleted here (has a tombstone), go
//      unrecorded (a reference the schema sets to NULL on delete is set to
//      NULL instead; rows under a deleted parent that changed here after
//      its deletion are recorded as a "deleted-remotely" conflict of that
//      parent); any other dangling reference fails the import with
//      "FOREIGN KEY constraint failed while importing sync packet. Missing
//      referenced records: <table>(rowid=<n>) -> <parent> fk#<k>; ...";
//   9. recording on, COMMIT.
// Counts: importedChanges (changes that went into the log as applied or
// ignored, earlier changes of a group included), skippedChanges, conflicts;
// they add up to the packet's changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "db/sync/packet_files.h"
#include "db/sync/sync_records.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::db::sync {

// Requires: the connection in autocommit mode (the import is its own
// transaction).
Result<SyncImportResult> import_sync_packet_data(Database& db, const SyncPacket& packet);

// Reads the packet file at `source_path` (checked against `rules` first,
// "Sync packet path is not allowed") and imports it. The file's, the
// reader's and the import's errors are returned as they are.
Result<SyncImportResult> import_sync_packet(Database& db, const PacketPathRules& rules,
                                            const std::string& source_path);

// Full-text index writes held back for one transaction: while deferred,
// block writes only list their row ids (blocks_fts_pending); write_ brings
// the index up to date from the list in two statements, drop_ forgets the
// list (for a writer that rebuilds the whole index); both end the
// deferral. Only ever switched on inside a transaction that ends it.
Status set_full_text_deferred(Database& db, bool on);
Status write_deferred_full_text(Database& db);
Status drop_deferred_full_text(Database& db);

// The last statement failed on a constraint of the table (UNIQUE, NOT NULL,
// CHECK, a foreign key, a type).
bool refused_by_constraint(Database& db);

// The change capture's switch (sync_runtime.suppress_recording '1'/'0');
// only ever flipped inside a transaction, so no other connection sees it
// set.
Status set_sync_recording_suppressed(Database& db, bool on);
// Enters a received change into the log (INSERT OR IGNORE: a logged one is
// left as it is; an op the log does not admit is not entered), with
// applied_at when given.
Status record_remote_sync_change(Database& db, const SyncChange& change,
                                 const std::optional<std::string>& applied_at);
// The same for a change of a snapshot's log, its payload text as it came.
Status record_remote_sync_change(Database& db, const SyncLogEntry& change,
                                 const std::optional<std::string>& applied_at);
Status mark_sync_change_applied(Database& db, std::string_view change_id, std::string_view applied_at);
// "peer:<device>:received_watermark" = the watermark's compact text.
Status store_received_watermark(Database& db, std::string_view device_id, const SyncWatermark& w);

// Deletes, unrecorded, the rows that reference a missing parent and are
// rows of the synced child tables (links, block_supertags, field_values,
// ... , automation_rule_stats), or whose missing parent has a tombstone
// here (a reference set to NULL on delete is set to NULL instead);
// repeated while deletions leave new orphans. Rows changed here after
// their parent's deletion are kept in a "deleted-remotely" conflict.
// Returns how many rows it deleted.
Result<uint64_t> prune_orphaned_child_rows(Database& db);
// None when no row references a missing parent, else the message above.
Result<std::optional<std::string>> check_foreign_keys_after_import(Database& db);

}  // namespace tavrin::db::sync

// Packet import: a peer's packet applied in steps, each a transaction with
// change recording switched off, conflicts held back, every received change
// entered into the log (so it is never applied twice) and foreign keys
// checked. A step is taken whole or not at all; since every change is
// applied by its version, the steps change no outcome, and an import cut
// between them is finished by taking the packet again.
//
// The rows of a database are a function of the changes it holds (see
// import_internal.h): for every row identity the change of greatest version
// (createdAt, deviceId, changeId; sync_versions) decides, whatever order,
// grouping or path brought the changes. One import, in order:
//   1. register this device (kept even when the import fails);
//   2. per step of about changes_per_step changes (fewer once the step has
//      taken step_time): BEGIN IMMEDIATE,
//      recording off, full-text index writes deferred to one batch before
//      the commit; foreign keys checked statement by statement, and a step
//      that fails so is rolled back and taken again with them deferred to
//      its commit (deferring them recompiles every prepared statement, so
//      only the steps that break a reference for a moment pay for it: a
//      parent removed before its NO ACTION children, rows that refer to
//      each other); either way the step leaves the same rows;
//   3. rows kept aside whose parents are back return (and stale entries
//      go);
//   4. skip the changes made on this device, those already logged and those
//      their device's horizon covers (sync_horizons; dependency rows aside)
//      whose identity's version here is not older than they are (these are
//      entered in the log all the same, so that it passes them on);
//      a dependency row ("snapshot:", a copy of a parent an exporter sent
//      along) is entered in the log and decides nothing;
//   5. group the rest by identity, each group at the place of its greatest
//      version in the change order (tables.h);
//   6. a group's changes one by one in version order, so that however the
//      changes came grouped each meets the row the ones before it left: one
//      that does not order after the version held here is entered, not
//      applied; one of a table with updated_at whose writer had not seen
//      every change the row here holds (versions.h: its base against what
//      the row holds, never clock texts) is held back as a conflict
//      "local-change-after-remote-base" (not when the row holds its values
//      or those it replaced) and its version is held; else its version is
//      stored and it is applied: a delete removes the row with what that
//      takes (rows that need it stand aside, SET NULL references are
//      emptied, their rows keeping their whole payload aside), and when it
//      took rows changed here after it was made, or the row itself held
//      work its writer had not seen, records them as a conflict
//      "deleted-remotely"; an insert or update puts its row in its table,
//      or aside while a parent it needs is missing (a conflict
//      "deleted-remotely" when a deletion older than the change took that
//      parent). Of upserts that follow one another only the last is
//      written. Each write is a savepoint of its own: a change the table's
//      constraints refuse is rolled back to it and held back as a conflict
//      "apply-failed: <error>" (its version held) instead of failing the
//      import;
//   7. every change of the group enters the log stamped applied now;
//   8. rows kept aside whose parents are back return; the step's
//      "deleted-remotely" conflicts are written; with the last step the
//      cursors: "last_imported_at", and the packet's watermark as the
//      sender's received watermark;
//   9. a reference left dangling fails the import with "FOREIGN KEY
//      constraint failed while importing sync packet. Missing referenced
//      records: <table>(rowid=<n>) -> <parent> fk#<k>; ...";
//  10. recording on, COMMIT; the next step from 2.
// Counts: importedChanges (changes that went into the log as applied or
// not, earlier changes of a group and dependency rows included),
// skippedChanges, conflicts; they add up to the packet's changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "db/sync/packet_files.h"
#include "db/sync/sync_records.h"

namespace tavrin::db {
class Database;
class DatabaseHandle;
}

namespace tavrin::db::sync {

// How an import is cut: each step is a transaction of its own, and
// `between` (when set) runs after each but the last, and between the reads
// that plan the import, with no transaction open; an error from it ends the
// import there, the steps before it kept.
struct ImportSteps {
  size_t changes_per_step = 1000;
  // A step ends at the first group after this much time (none: no bound),
  // so writers that wait for one step wait about as long on a loaded
  // machine, whose steps each take longer, as on an idle one.
  std::optional<std::chrono::steady_clock::duration> step_time;
  std::function<Status()> between;
  // The tables that held a dangling reference before the import, when the
  // caller has read them already; else they are read on the connection
  // before the first step.
  std::optional<std::vector<std::string>> dangling_before;
};

// Requires: the connection in autocommit mode (each step is its own
// transaction).
Result<SyncImportResult> import_sync_packet_in_steps(Database& db, const SyncPacket& packet, const ImportSteps& steps);
// Steps of the default size, the connection held throughout.
Result<SyncImportResult> import_sync_packet_data(Database& db, const SyncPacket& packet);
// The same on the shared connection, its lock let go between steps so that
// other writers wait for one step at most.
Result<SyncImportResult> import_sync_packet_data(DatabaseHandle& handle, const SyncPacket& packet);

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

// None when no row references a missing parent, else the message above.
Result<std::optional<std::string>> check_foreign_keys_after_import(Database& db);

}  // namespace tavrin::db::sync

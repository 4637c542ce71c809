// The one-time bootstrap of a new database from a peer's snapshot, and the
// snapshot itself: every row of every synced table as an insert change.
//
// States of the singleton row sync_bootstrap_state:
//
//   (new file) --install--> required      (file that had sync tables) --> completed
//   required    --begin (no local content)--> in_progress
//   in_progress --begin--> in_progress (new ids; content test unless the
//                          snapshot begun is the one already applied)
//   in_progress --record_error--> in_progress (last_error set)
//   in_progress --complete--> completed
//   completed   --begin--> refused, unchanged
//
// There is no way back to required and none out of completed. Applying a
// snapshot requires in_progress and leaves the state alone; it records the
// snapshot it applied in the cursor "bootstrap_applied", so a bootstrap
// never wipes a database twice.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"
#include "db/sync/sync_records.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::db::sync {

// "This desktop database has already completed its one-time bootstrap";
// "Initial cloud download was refused because this desktop already contains
// local notes or attachments. Use a new empty desktop database to avoid
// overwriting data." when blocks, user pages, assets, sources, annotations
// or prompt skills exist (a test that fails counts as empty).
Status begin_sync_bootstrap(Database& db, const std::string& cloud_device_id, const std::string& snapshot_id);
// Sets last_error while in_progress; otherwise changes nothing.
Status record_sync_bootstrap_error(Database& db, const std::string& error);
// "Bootstrap is not in progress" unless in_progress.
Status complete_sync_bootstrap(Database& db);

// Reads every synced table, the log's newest change (the watermark), the
// log itself (dependency rows left out), every device's horizon, the
// tombstones, the versions held, the rows kept aside, the open conflicts
// that hold a change back and the asset hashes in one read transaction, so
// the snapshot is one moment.
// API keys of app_settings rows are emptied. "Invalid bootstrap row" for a
// row that does not come out as an object.
Result<SyncBootstrapPacket> build_sync_bootstrap_packet(Database& db, const std::string& snapshot_id);

// Replaces every synced table and the sync logs with the snapshot, in one
// transaction with recording off: "Bootstrap archive does not match the
// active cloud snapshot" (checked before anything changes), "Failed to
// clear <table>: <error>", "Bootstrap archive contains an invalid change"
// (another device's change, or a delete), the foreign-key message, "Local
// device identity changed during bootstrap". Any failure leaves the
// database as it was. Local API keys are kept.
// Requires: the connection in autocommit mode.
// The builder's log goes into the log as imported ("Bootstrap archive
// contains an invalid change" for an entry without ids or with another
// op), its horizons into sync_horizons ("Bootstrap archive contains an
// invalid horizon" for one with an empty member), its tombstones into
// sync_tombstones ("Bootstrap archive contains an invalid tombstone"
// likewise), its versions into sync_versions ("Bootstrap archive contains
// an invalid version" for one without its table, identity or change), its
// rows kept aside into sync_kept_aside ("Bootstrap archive contains an
// invalid row kept aside" for one without its table or identity, of another
// kind, or whose payload is no object), its open conflicts that hold a
// change back into sync_conflicts (so the row the builder holds for them is
// as excused here); a snapshot without versions (an older builder) has
// them derived from its log and tombstones, and one without the other
// members brings only its rows.
Status apply_bootstrap_snapshot(Database& db, const std::string& snapshot_id, const SyncBootstrapPacket& snapshot);
// The same, the snapshot's log text given up as soon as it is entered, so
// it is not held through the rest of the apply.
Status apply_bootstrap_snapshot(Database& db, const std::string& snapshot_id, SyncBootstrapPacket&& snapshot);
// The rows alone.
Status apply_bootstrap_snapshot(Database& db, const std::string& snapshot_id, const SyncPacket& packet);

}  // namespace tavrin::db::sync

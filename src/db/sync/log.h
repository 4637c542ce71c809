// Watermarks as positions in this device's change log, their
// acknowledgement by peers, compaction of the log, and the status report.
//
// A watermark names one change of the log that exported it. Rows become
// visible in commit order, so the log's rowid order is the order in which
// changes entered it (a transaction that began before an export but
// committed after it still comes after the export's watermark, although its
// created_at is older). A watermark is therefore taken as the position of
// the change it names; one whose change is not in the log (removed by a
// bootstrap, or named by another device) is placed before the first row
// that lies after it by (created_at, change_id), so nothing after it is
// ever skipped or compacted away.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/status.h"
#include "db/sync/sync_records.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::db::sync {

// The rowid from which rows of the log come after `w` (rows with this rowid
// or a greater one are new to whoever acknowledged `w`).
Result<int64_t> first_row_after(Database& db, const SyncWatermark& w);
// The rowid below which rows of the log were all acknowledged with `w`; the
// change `w` names is kept, so the next export still finds it.
Result<int64_t> compaction_bound(Database& db, const SyncWatermark& w);

// Stores `w` (compact text, createdAt first) as how far `peer_device_id`
// (taken as given, not trimmed) has acknowledged this log, replacing any
// earlier value, also a higher one.
Status acknowledge_sync_peer_watermark(Database& db, std::string_view peer_device_id, const SyncWatermark& w);

// The acknowledged watermark that lies lowest in the log, with its
// compaction bound; cursor values that do not read as a watermark are
// skipped; none when no peer has acknowledged one.
struct LowestWatermark {
  SyncWatermark watermark;
  int64_t bound = 0;
};
Result<std::optional<LowestWatermark>> lowest_peer_watermark(Database& db);

// Horizons (sync_horizons, never synced): per device, the last change by
// (createdAt, changeId) that this database holds, though its log may not.
// A bootstrap snapshot brings them; compaction adds what it deletes.
Result<std::vector<SyncHorizon>> read_sync_horizons(Database& db);
// Stores `h` unless the device's stored horizon lies at or after it.
Status raise_sync_horizon(Database& db, const SyncHorizon& h);
// True when `c` (the change at `created_at`, `change_id`) lies at or
// before `h` by (createdAt, changeId).
bool covered_by_horizon(const SyncHorizon& h, std::string_view created_at, std::string_view change_id);
bool covered_by_horizon(const SyncHorizon& h, const SyncChange& c);

// Deletes the changes that every acknowledging peer has, except those an
// open conflict names, first raising each device's horizon to the last of
// its deleted changes. Nothing is deleted while no peer has acknowledged.
Result<SyncCompactionResult> compact_sync_log(Database& db);

// The state of sync in one pass: device, counts over the log, oldest and
// newest change, open conflicts, last export and import, the bootstrap
// row. Failed counts read as 0; any other failure is returned.
Result<SyncStatus> get_sync_status(Database& db);

}  // namespace tavrin::db::sync

// Row identities and their versions.
//
// Every change names one row identity: its table and key, or for the
// natural-key tables (field_values, links, asset_refs, semantic_relations)
// its table and natural key, whatever id the row has. Changes of one
// identity are ordered by their version (createdAt, deviceId, changeId),
// each member compared as bytes. sync_versions keeps, per identity, the
// greatest version this database holds, applied or not (a local table:
// the capture triggers write local changes' versions, the import those it
// takes; compaction leaves it, as it leaves the horizons). Dependency rows
// ("snapshot:") are copies of rows, no changes: they have no version.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "db/sync/sync_records.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::db::sync {

// `a` orders before `b` (both versions of one identity).
bool version_before(const SyncVersion& a, const SyncVersion& b);

// What a change's writer had seen decides whether it overrides a row. Each
// change carries its base: the version of the row it replaced, and the
// versions of that row its writer had seen (SeenVersions, the bases of the
// changes it held, followed and folded). A database keeps beside each
// identity's version what its row holds (SyncVersion::seen). A remote change
// overrides the row only when its writer had seen all of that; the clocks of
// the devices are never compared, so a chain of edits in which each writer
// had the one before never conflicts, however the clocks run.
//
// What the row of `v`'s identity holds: its seen map, or (kept by an older
// build) the version's own change alone.
SeenVersions row_seen(const SyncVersion& v);
// What `c`'s writer had seen of the row: its seen map, or its base version
// alone; none for a change of an older peer, which carries neither.
std::optional<SeenVersions> writer_seen(const SyncChange& c);
// The writer who had seen `seen` had seen every change `row` holds.
bool saw_all(const SeenVersions& seen, const SeenVersions& row);
// `into` gains what `more` holds, per device the later time.
void add_seen(SeenVersions& into, const SeenVersions& more);
void add_seen(SeenVersions& into, const std::string& device_id, const std::string& created_at);
// `into` gains `c` and what its writer had seen (writer_seen).
void add_change(SeenVersions& into, const SyncChange& c);
// Compact JSON text, as the log and sync_versions store it.
std::string seen_text(const SeenVersions& seen);
// The base version of a change as the log stores it.
std::string base_version_text(const SyncVersionRef& v);
// The version `c` would store under `identity`.
SyncVersion version_of(const SyncChange& c, std::string identity);

// The identity `c` names (for a natural-key table whose payload names the
// whole natural key, the JSON array text the capture triggers write; else
// its entity id).
Result<std::string> change_identity(Database& db, const SyncChange& c);
// The same for a row of `entity_type` with `entity_id` holding `payload`.
Result<std::string> row_identity(Database& db, std::string_view entity_type, std::string_view entity_id,
                                 const json& payload);

// The stored version of an identity; none when this database holds no
// change of it.
Result<std::optional<SyncVersion>> read_sync_version(Database& db, std::string_view entity_type,
                                                     std::string_view identity);
// Stores `v` as its identity's version, replacing what was stored.
Status store_sync_version(Database& db, const SyncVersion& v);

// Every stored version (for a snapshot), and storing a snapshot's.
Result<std::vector<SyncVersion>> read_sync_versions(Database& db);
Status store_sync_versions(Database& db, const std::vector<SyncVersion>& versions);

// Every change this device logs is stamped later than its identity's
// stored version and becomes it: the capture triggers and the few changes
// written without their row do both.
//
// The stamp of a change of the identity `identity_expr` of table
// `type_expr` made at `now_expr`: the greatest of now, one millisecond
// after the stored time, and the stored text with a "Z" appended; so one
// device's changes of an identity never tie and a change made after
// another was seen orders after it, whatever the clocks say. The last is
// there for odd stored texts: strftime gives NULL for a time it cannot read
// or one past the year 9999, and its UTC form may sort before a text with
// an offset; for a time of the usual form one millisecond later is the
// greater. With no stored version, now.
std::string stamp_sql(std::string_view type_expr, std::string_view identity_expr, std::string_view now_expr);
// The statements that make the change last inserted into sync_changes (by
// last_insert_rowid(), so inside a trigger the one its body inserted) the
// identity's version: the change takes the stored version as its base (the
// version it replaced and what that row held), the stored one goes and the
// change's comes in its place, holding the base and the change itself (no
// conflict clause, which an outer statement's would override). The texts
// bind nothing themselves: `type_expr`, `identity_expr` and `deleted_expr`
// (whether the change is a deletion, 1 or 0) are the trigger's expressions
// or parameters.
std::vector<std::string> record_version_statements(std::string_view type_expr, std::string_view identity_expr,
                                                   std::string_view deleted_expr);
// The same as one text, for a trigger body.
std::string record_version_sql(std::string_view type_expr, std::string_view identity_expr,
                               std::string_view deleted_expr);

// Fills sync_versions from what an older database says it holds: the
// greatest change of each identity in its log, and tombstones whose change
// the log no longer holds (version (deleted_at, "", change_id); a natural-
// key row's tombstone names its id only and is left out); the greater of
// the two where both speak, and a stored version is only ever raised.
Status derive_sync_versions(Database& db);

}  // namespace tavrin::db::sync

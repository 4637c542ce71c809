// The sync records: a change of the change log, the packet that carries
// changes between devices, watermarks (positions in an exporter's log), the
// results of the sync commands, the bootstrap snapshot, a conflict, the
// status report and the mobile pairing offer; with their JSON readers and
// their three written forms.
//
// Written forms:
//   - a JSON value (json(x)): every member, none as null, keys sorted: the
//     form of command replies and peer calls;
//   - compact text (compact_text(x)): members in record order, no blanks:
//     the bootstrap snapshot file and the watermark cursors;
//   - pretty text (pretty_packet_text): members in record order, two blanks
//     per level, no final line break: the packet file.
//
// Reading (every reader): an object by exact key (unknown keys skipped, a
// key repeated in text refused with "duplicate field `k`", the first
// missing required member in record order named by "missing field `k`"),
// or an array in record order ("invalid length N, expected struct
// SyncPacket with 10 elements"); any other value "invalid type: <found>,
// expected struct <Record>". Text readers append " at line L column C" and
// refuse anything but white space after the record; value readers add no
// position. The readers check form and JSON types only: any text is
// accepted in ids, times and `op`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/function_ref.h"
#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"
#include "db/sql_text.h"
#include "db/sync/devices.h"

namespace tavrin::db::sync {

// The columns a change is read from (sync_changes), in this order; the
// payload text that does not parse reads as null, and so do base texts
// (as none).
inline constexpr SqlText kSyncChangeColumns =
    "change_id, device_id, entity_type, entity_id, op, payload_json, base_updated_at, created_at, base_version, "
    "base_seen";

// A change's version by its three members (versions.h orders them).
struct SyncVersionRef {
  std::string created_at;
  std::string device_id;
  std::string change_id;
  friend bool operator==(const SyncVersionRef&, const SyncVersionRef&) = default;
};

// What the writer of a change had seen of its row: per device, the time of
// the newest change of that row by that device whose effect the row held
// (a later change of one device always follows its earlier ones, so the
// newest stands for all). Following the bases of the changes it held, the
// writer folds them into this one map, so a receiver judges a change by
// one lookup of its own row, whatever changes it holds or compaction left.
using SeenVersions = std::map<std::string, std::string>;

// One entry of the change log: one row of `entity_type` inserted, updated
// or deleted on `device_id`. `entity_id` is the key as text (a composite
// key as the JSON array text of its values); `payload` the row's columns
// as a JSON object (any JSON value is read; null included).
struct SyncChange {
  std::string change_id;
  std::string device_id;
  std::string entity_type;
  std::string entity_id;
  std::string op;  // "insert", "update" or "delete"
  json payload;
  std::optional<std::string> base_updated_at;  // the row's updated_at before the change
  std::string created_at;
  // The base: the version of the row the change replaced (none for a new
  // row), and what its writer had seen of the row. Both none in changes of
  // older peers, which carry only base_updated_at.
  std::optional<SyncVersionRef> base_version;
  std::optional<SeenVersions> base_seen;
};

// A position in one device's change log: the change with these two values.
struct SyncWatermark {
  std::string created_at;
  std::string change_id;
  friend bool operator==(const SyncWatermark&, const SyncWatermark&) = default;
};

// Byte order of (created_at, change_id), the order of the two text columns.
bool watermark_less(const SyncWatermark& a, const SyncWatermark& b);

struct SyncPacket {
  uint32_t version = 1;
  std::string packet_id;
  SyncDevice device;
  std::string exported_at;
  std::optional<std::string> since;
  std::optional<std::string> target_device_id;
  std::optional<SyncWatermark> since_watermark;
  std::optional<SyncWatermark> watermark;  // the last change of the log in the packet
  std::vector<SyncChange> changes;
  std::vector<std::string> asset_hashes;
};

struct SyncImportResult {
  uint64_t imported_changes = 0;
  uint64_t skipped_changes = 0;
  uint64_t conflicts = 0;
  std::string source_device_id;
  std::optional<SyncWatermark> source_watermark;
};

// The outcome of one run with a peer (written, never read).
struct SyncRunResult {
  uint64_t local_exported_changes = 0;
  SyncImportResult remote_imported;
  uint64_t remote_exported_changes = 0;
  SyncImportResult local_imported;
  bool bootstrap_performed = false;
  std::optional<std::string> bootstrap_snapshot_id;
};

struct SyncFileExportResult {
  std::string file_path;
  uint64_t change_count = 0;
  std::string packet_id;
  std::string exported_at;
};

struct SyncCompactionResult {
  uint64_t deleted_changes = 0;
  uint64_t retained_changes = 0;
  std::optional<SyncWatermark> compacted_through;
};

// How far a snapshot reflects one device's changes: its last change by
// (createdAt, changeId) that the state holds.
struct SyncHorizon {
  std::string device_id;
  std::string created_at;
  std::string change_id;
};

// A row deleted on some device, as sync_tombstones keeps it.
struct SyncTombstone {
  std::string entity_type;
  std::string entity_id;
  std::string change_id;
  std::string deleted_at;
};

// A remote change held back because the local row changed after its base.
struct SyncConflict {
  std::string id;
  std::string entity_type;
  std::string entity_id;
  std::optional<std::string> local_change_id;
  std::optional<std::string> remote_change_id;
  std::string reason;
  json local_payload;   // null when the stored text is not JSON
  json remote_payload;  // likewise
  std::string status;   // "open" until resolved, then the resolution
  std::string created_at;
  std::optional<std::string> resolved_at;
};

// The greatest version held of one row identity (sync_versions): the
// identity's table and key (a natural key's JSON array text for the four
// natural-key tables), the version of its change, and whether that change
// deletes.
struct SyncVersion {
  std::string entity_type;
  std::string identity;
  std::string created_at;
  std::string device_id;
  std::string change_id;
  bool deleted = false;
  // What this database's row of the identity holds (SeenVersions): the
  // version's own change and what it had seen, or, while a conflict holds
  // a newer change back, the local row's. None where older files or
  // builders kept no such record: the version alone stands for it.
  std::optional<SeenVersions> seen;
};

// A row kept out of its table or with references emptied (sync_kept_aside):
// kind "absent" for a row whose own greatest change is live while a parent
// it needs is not here, "nulled" for a row in its table with references set
// to NULL whose parents are not here; the payload is the whole row, the
// version that of the change it comes from (empty for a row without one).
struct SyncKeptAside {
  std::string entity_type;
  std::string identity;
  std::string kind;
  json payload;
  std::string created_at;
  std::string device_id;
  std::string change_id;
};

// A change of the builder's log as a bootstrap snapshot carries it: the
// same members as a change, the payload kept as its compact JSON text (the
// log is only written to the receiver's log again).
struct SyncLogEntry {
  std::string change_id;
  std::string device_id;
  std::string entity_type;
  std::string entity_id;
  std::string op;
  jsonr::RawJson payload;
  std::optional<std::string> base_updated_at;
  std::string created_at;
  std::optional<SyncVersionRef> base_version;
  std::optional<SeenVersions> base_seen;
};

// A whole database as one packet of insert changes, with the builder's
// change log, its horizons, its tombstones, the versions it holds, its rows
// kept aside and the conflicts it holds changes back for. Snapshots of
// older builders carry some of those or none.
struct SyncBootstrapPacket {
  SyncPacket packet;
  uint64_t table_count = 0;
  uint64_t row_count = 0;
  std::vector<SyncHorizon> horizons;
  // The log as the text of a JSON array of SyncLogEntry, read one entry at
  // a time (for_each_sync_log_entry): a large log is never held as records.
  jsonr::RawJson log{"[]"};
  std::vector<SyncTombstone> tombstones;
  std::vector<SyncVersion> versions;
  std::vector<SyncKeptAside> kept_aside;
  std::vector<SyncConflict> conflicts;
};

struct SyncStatus {
  std::string status;  // "conflict" while conflicts are open, else "idle"
  std::string device_id;
  std::string device_name;
  int64_t pending_changes = 0;
  int64_t total_changes = 0;
  int64_t local_changes = 0;
  int64_t imported_changes = 0;
  int64_t compactable_changes = 0;
  int64_t peer_cursor_count = 0;
  std::optional<std::string> oldest_change_at;
  std::optional<std::string> newest_change_at;
  int64_t conflict_count = 0;
  std::optional<std::string> last_exported_at;
  std::optional<std::string> last_imported_at;
  std::string bootstrap_state;
  std::optional<std::string> bootstrap_cloud_device_id;
  std::optional<std::string> bootstrap_snapshot_id;
  std::optional<std::string> bootstrap_completed_at;
  std::optional<std::string> bootstrap_last_error;
};

struct MobilePairing {
  std::string pairing_id;  // hyphenated UUID
  std::string token;       // UUID as 32 hex digits
  std::optional<std::string> url;  // always none: no address is offered
  std::string expires_at;
};

const jsonr::RecordShape<SyncDevice>& record_shape(const SyncDevice*);
const jsonr::RecordShape<SyncChange>& record_shape(const SyncChange*);
const jsonr::RecordShape<SyncWatermark>& record_shape(const SyncWatermark*);
const jsonr::RecordShape<SyncVersionRef>& record_shape(const SyncVersionRef*);
const jsonr::RecordShape<SyncPacket>& record_shape(const SyncPacket*);
const jsonr::RecordShape<SyncImportResult>& record_shape(const SyncImportResult*);
const jsonr::RecordShape<SyncRunResult>& record_shape(const SyncRunResult*);
const jsonr::RecordShape<SyncFileExportResult>& record_shape(const SyncFileExportResult*);
const jsonr::RecordShape<SyncCompactionResult>& record_shape(const SyncCompactionResult*);
const jsonr::RecordShape<SyncHorizon>& record_shape(const SyncHorizon*);
const jsonr::RecordShape<SyncTombstone>& record_shape(const SyncTombstone*);
const jsonr::RecordShape<SyncLogEntry>& record_shape(const SyncLogEntry*);
const jsonr::RecordShape<SyncVersion>& record_shape(const SyncVersion*);
const jsonr::RecordShape<SyncKeptAside>& record_shape(const SyncKeptAside*);
const jsonr::RecordShape<SyncBootstrapPacket>& record_shape(const SyncBootstrapPacket*);
const jsonr::RecordShape<SyncConflict>& record_shape(const SyncConflict*);
const jsonr::RecordShape<SyncStatus>& record_shape(const SyncStatus*);
const jsonr::RecordShape<MobilePairing>& record_shape(const MobilePairing*);

// ---- Readers ----

// From an already parsed value (command arguments, peer reply data).
Result<SyncChange> parse_sync_change_value(const json& value);
Result<SyncDevice> parse_sync_device_value(const json& value);
Result<SyncWatermark> parse_sync_watermark_value(const json& value);
Result<SyncPacket> parse_sync_packet_value(const json& value);
Result<SyncImportResult> parse_sync_import_result_value(const json& value);
Result<SyncStatus> parse_sync_status_value(const json& value);

// From one whole JSON text (packet files, snapshot.json, cursor values).
Result<SyncWatermark> parse_sync_watermark_text(std::string_view text);
Result<SyncPacket> parse_sync_packet_text(std::string_view text);
// The log member is checked entry by entry while it is read and kept as
// its text.
Result<SyncBootstrapPacket> parse_sync_bootstrap_packet_text(std::string_view text);
// The same, the log kept in `text`'s own storage (the text is used up).
Result<SyncBootstrapPacket> parse_sync_bootstrap_packet_text(std::string&& text);
// Calls `each` with every entry of a snapshot's log text, in order, in one
// record reused for all; the reader's error for an element that is no
// change, else the first error `each` returns, as it returned it.
Status for_each_sync_log_entry(std::string_view log_text, jsonr::FunctionRef<Status(const SyncLogEntry&)> each);
Result<SyncStatus> parse_sync_status_text(std::string_view text);
// The stored base texts: a version as the JSON array of its three texts, a
// SeenVersions as a JSON object of texts; none for any other text.
std::optional<SyncVersionRef> parse_version_ref(std::string_view text);
std::optional<SeenVersions> parse_seen_versions(std::string_view text);

// ---- Writers ----

// Compact text, members in record order.
template <class T>
std::string compact_text(const T& record) {
  return record_shape(&record).text(record);
}
// The packet file: members in record order, each member and array element
// on its own line, two more blanks per level, `[]`/`{}` when empty, no line
// break after the last brace.
std::string pretty_packet_text(const SyncPacket& packet);
// Compact JSON text laid out the same way.
std::string indent_compact_json(std::string_view text);

}  // namespace tavrin::db::sync

// The sync records' members, keys and reading rules, and the packet file's
// indented layout.
#include "db/sync/sync_records.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::db::sync {

using jsonr::Presence;

// Orders by creation time first and uses the change id only to break a tie, so changes made at the
// same instant still have a fixed order. With equal times, "a1" comes before "b0". Two equal
// watermarks are not less either way round, which a strict ordering requires.
bool watermark_less(const SyncWatermark& a, const SyncWatermark& b) {
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  return a.change_id < b.change_id;
}

namespace {

// Payload columns hold JSON text; text that does not parse reads as null
// rather than failing the row.
template <class T>
Status read_payload_column(const RowReader& row, int i, T& record, json T::*member) {
  // Shared by the payloads of changes, of rows kept aside and of both sides of a conflict, which
  // is why the target is passed as a member pointer. A failing column read is still an error; only
  // the parsing is lenient.
  std::string text;
  TAVRIN_RETURN_IF_ERROR(row.read(i, text));
  record.*member = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Without exceptions, a failed parse gives a discarded value, which is not valid JSON and must
  // not stay in the record. After this step a broken text and a stored "null" look the same to the
  // caller.
  if ((record.*member).is_discarded()) record.*member = nullptr;
  return Status();
}

// Base texts (versions.h writes them): a version as the JSON array of its
// three members, what was seen as a JSON object of texts; NULL, or a text
// that is neither, reads as none.
template <class T>
Status read_base_version_column(const RowReader& row, int i, T& record) {
  // Cleared before the NULL test, so that a record used for an earlier row does not keep that
  // row's version when this one has none.
  record.base_version.reset();
  if (row.is_null(i)) return Status();
  std::string text;
  TAVRIN_RETURN_IF_ERROR(row.read(i, text));
  record.base_version = parse_version_ref(text);
  return Status();
}

// Takes the optional itself instead of the record, because the member is named base_seen in
// changes and log entries but seen in versions. As with the base version, the old value is dropped
// first and a text that does not parse gives none without an error.
Status read_seen_text(const RowReader& row, int i, std::optional<SeenVersions>& out) {
  out.reset();
  if (row.is_null(i)) return Status();
  std::string text;
  TAVRIN_RETURN_IF_ERROR(row.read(i, text));
  out = parse_seen_versions(text);
  return Status();
}

}  // namespace

// Reads the three array positions as creation time, device id and change id. So ["t","d","c"]
// gives a reference, while two members, four members or a number among the three give none.
std::optional<SyncVersionRef> parse_version_ref(std::string_view text) {
  json v = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A text that is not JSON also ends here, since a discarded value is not an array.
  if (!v.is_array() || v.size() != 3) return std::nullopt;
  for (const json& m : v) {
    if (!m.is_string()) return std::nullopt;
  }
  return SyncVersionRef{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>()};
}

// An empty object gives an empty map, which is not the same as none: the first says that nothing
// was seen, the second that nothing usable was recorded.
std::optional<SeenVersions> parse_seen_versions(std::string_view text) {
  json v = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;
  SeenVersions out;
  for (const auto& [device, at] : v.items()) {
    // One value that is not text drops the whole map. A partly read map would look complete and
    // understate what the writer had seen.
    if (!at.is_string()) return std::nullopt;
    out.emplace(device, at.get<std::string>());
  }
  return out;
}

// The unnamed pointer parameter is only a tag that selects the overload for a type; it is never
// read, and shape() below passes null. Each overload in this file builds its shape on the first
// call, safely across threads, and never deletes it, so the returned reference stays valid for the
// life of the process.
const jsonr::RecordShape<SyncVersionRef>& record_shape(const SyncVersionRef*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncVersionRef>("struct SyncVersionRef");
    // The fields stand in the same order as the array positions that parse_version_ref reads,
    // though here each is a named key.
    s->field<&SyncVersionRef::created_at>("createdAt", Presence::kRequired)
        .field<&SyncVersionRef::device_id>("deviceId", Presence::kRequired)
        .field<&SyncVersionRef::change_id>("changeId", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// Serves both as the record's JSON form and, through the column list at its end, as its row form.
// The list names one column for each field, in field order, so a new stored field needs an entry
// in both.
const jsonr::RecordShape<SyncDevice>& record_shape(const SyncDevice*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncDevice>("struct SyncDevice");
    s->field<&SyncDevice::device_id>("deviceId", Presence::kRequired)
        .field<&SyncDevice::device_name>("deviceName", Presence::kRequired)
        .field<&SyncDevice::platform>("platform", Presence::kRequired)
        .field<&SyncDevice::created_at>("createdAt", Presence::kRequired)
        .field<&SyncDevice::last_seen_at>("lastSeenAt", Presence::kRequired)
        .columns("device_id, device_name, platform, created_at, last_seen_at");
    return s;
  }();
  return *shape;
}

// The full form of a change, with its payload parsed into a JSON value. The same keys, presence
// rules and columns appear again in the shape of SyncLogEntry below; a member added to only one of
// them would be read in one place and lost in the other.
const jsonr::RecordShape<SyncChange>& record_shape(const SyncChange*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncChange>("struct SyncChange");
    s->field<&SyncChange::change_id>("changeId", Presence::kRequired)
        .field<&SyncChange::device_id>("deviceId", Presence::kRequired)
        .field<&SyncChange::entity_type>("entityType", Presence::kRequired)
        .field<&SyncChange::entity_id>("entityId", Presence::kRequired)
        .field<&SyncChange::op>("op", Presence::kRequired)
        .field<&SyncChange::payload>("payload", Presence::kRequired)
        .column("payload_json")
        .column_reader([](const RowReader& row, int i, SyncChange& c) {
          // The key is payload but the column is payload_json, hence the separate column name. A
          // payload that does not parse becomes null here, so one damaged row does not stop the
          // reading of the others.
          return read_payload_column(row, i, c, &SyncChange::payload);
        })
        .field<&SyncChange::base_updated_at>("baseUpdatedAt", Presence::kOptional)
        .field<&SyncChange::created_at>("createdAt", Presence::kRequired)
        // Members older peers skip (and never send).
        .field<&SyncChange::base_version>("baseVersion", Presence::kDefault)
        .column_reader([](const RowReader& row, int i, SyncChange& c) { return read_base_version_column(row, i, c); })
        .field<&SyncChange::base_seen>("baseSeen", Presence::kDefault)
        .column_reader([](const RowReader& row, int i, SyncChange& c) { return read_seen_text(row, i, c.base_seen); })
        .columns(kSyncChangeColumns.view());
    return s;
  }();
  return *shape;
}

// Carries the name "struct SyncChange" on purpose of its form: an entry has the same keys as a
// change, so either type can read the other's text. The difference lies in the payload, which is
// read as raw JSON instead of through read_payload_column.
const jsonr::RecordShape<SyncLogEntry>& record_shape(const SyncLogEntry*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncLogEntry>("struct SyncChange");
    s->field<&SyncLogEntry::change_id>("changeId", Presence::kRequired)
        .field<&SyncLogEntry::device_id>("deviceId", Presence::kRequired)
        .field<&SyncLogEntry::entity_type>("entityType", Presence::kRequired)
        .field<&SyncLogEntry::entity_id>("entityId", Presence::kRequired)
        .field<&SyncLogEntry::op>("op", Presence::kRequired)
        .field<&SyncLogEntry::payload>("payload", Presence::kRequired)
        .column("payload_json")
        .column_reader([](const RowReader& row, int i, SyncLogEntry& c) {
          return jsonr::read_raw_json(row, i, c.payload, json());
        })
        .field<&SyncLogEntry::base_updated_at>("baseUpdatedAt", Presence::kOptional)
        .field<&SyncLogEntry::created_at>("createdAt", Presence::kRequired)
        // Members older peers skip (and never send).
        .field<&SyncLogEntry::base_version>("baseVersion", Presence::kDefault)
        .column_reader([](const RowReader& row, int i, SyncLogEntry& c) { return read_base_version_column(row, i, c); })
        .field<&SyncLogEntry::base_seen>("baseSeen", Presence::kDefault)
        .column_reader([](const RowReader& row, int i, SyncLogEntry& c) { return read_seen_text(row, i, c.base_seen); })
        .columns(kSyncChangeColumns.view());
    return s;
  }();
  return *shape;
}

// Both members are required because watermark_less needs both: a time without a change id could
// not be placed among changes of the same instant.
const jsonr::RecordShape<SyncWatermark>& record_shape(const SyncWatermark*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncWatermark>("struct SyncWatermark");
    s->field<&SyncWatermark::created_at>("createdAt", Presence::kRequired)
        .field<&SyncWatermark::change_id>("changeId", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// A packet without a target device or without either watermark still reads, since those members
// have defaults. The changes and asset hashes are required even when there are none, so an empty
// packet has to carry two empty arrays.
const jsonr::RecordShape<SyncPacket>& record_shape(const SyncPacket*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncPacket>("struct SyncPacket");
    s->field<&SyncPacket::version>("version", Presence::kRequired)
        .field<&SyncPacket::packet_id>("packetId", Presence::kRequired)
        .field<&SyncPacket::device>("device", Presence::kRequired)
        .field<&SyncPacket::exported_at>("exportedAt", Presence::kRequired)
        .field<&SyncPacket::since>("since", Presence::kOptional)
        .field<&SyncPacket::target_device_id>("targetDeviceId", Presence::kDefault)
        .field<&SyncPacket::since_watermark>("sinceWatermark", Presence::kDefault)
        .field<&SyncPacket::watermark>("watermark", Presence::kDefault)
        .field<&SyncPacket::changes>("changes", Presence::kRequired)
        .field<&SyncPacket::asset_hashes>("assetHashes", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// The three counts are required, while the source device and its watermark fall back to their
// defaults, so an answer that leaves them out is still accepted.
const jsonr::RecordShape<SyncImportResult>& record_shape(const SyncImportResult*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncImportResult>("struct SyncImportResult");
    s->field<&SyncImportResult::imported_changes>("importedChanges", Presence::kRequired)
        .field<&SyncImportResult::skipped_changes>("skippedChanges", Presence::kRequired)
        .field<&SyncImportResult::conflicts>("conflicts", Presence::kRequired)
        .field<&SyncImportResult::source_device_id>("sourceDeviceId", Presence::kDefault)
        .field<&SyncImportResult::source_watermark>("sourceWatermark", Presence::kDefault);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<SyncRunResult>& record_shape(const SyncRunResult*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncRunResult>("struct SyncRunResult");
    s->field<&SyncRunResult::local_exported_changes>("localExportedChanges", Presence::kRequired)
        .field<&SyncRunResult::remote_imported>("remoteImported", Presence::kRequired)
        .field<&SyncRunResult::remote_exported_changes>("remoteExportedChanges", Presence::kRequired)
        .field<&SyncRunResult::local_imported>("localImported", Presence::kRequired)
        .field<&SyncRunResult::bootstrap_performed>("bootstrapPerformed", Presence::kRequired)
        .field<&SyncRunResult::bootstrap_snapshot_id>("bootstrapSnapshotId", Presence::kOptional);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<SyncFileExportResult>& record_shape(const SyncFileExportResult*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncFileExportResult>("struct SyncFileExportResult");
    s->field<&SyncFileExportResult::file_path>("filePath", Presence::kRequired)
        .field<&SyncFileExportResult::change_count>("changeCount", Presence::kRequired)
        .field<&SyncFileExportResult::packet_id>("packetId", Presence::kRequired)
        .field<&SyncFileExportResult::exported_at>("exportedAt", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<SyncCompactionResult>& record_shape(const SyncCompactionResult*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncCompactionResult>("struct SyncCompactionResult");
    s->field<&SyncCompactionResult::deleted_changes>("deletedChanges", Presence::kRequired)
        .field<&SyncCompactionResult::retained_changes>("retainedChanges", Presence::kRequired)
        .field<&SyncCompactionResult::compacted_through>("compactedThrough", Presence::kOptional);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<SyncHorizon>& record_shape(const SyncHorizon*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncHorizon>("struct SyncHorizon");
    s->field<&SyncHorizon::device_id>("deviceId", Presence::kRequired)
        .field<&SyncHorizon::created_at>("createdAt", Presence::kRequired)
        .field<&SyncHorizon::change_id>("changeId", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<SyncTombstone>& record_shape(const SyncTombstone*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncTombstone>("struct SyncTombstone");
    s->field<&SyncTombstone::entity_type>("entityType", Presence::kRequired)
        .field<&SyncTombstone::entity_id>("entityId", Presence::kRequired)
        .field<&SyncTombstone::change_id>("changeId", Presence::kRequired)
        .field<&SyncTombstone::deleted_at>("deletedAt", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// The member seen is stored in seen_json and read by read_seen_text, so NULL or an unusable text
// gives none. Its default presence lets a version without it be read from a snapshot as well.
const jsonr::RecordShape<SyncVersion>& record_shape(const SyncVersion*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncVersion>("struct SyncVersion");
    s->field<&SyncVersion::entity_type>("entityType", Presence::kRequired)
        .field<&SyncVersion::identity>("identity", Presence::kRequired)
        .field<&SyncVersion::created_at>("createdAt", Presence::kRequired)
        .field<&SyncVersion::device_id>("deviceId", Presence::kRequired)
        .field<&SyncVersion::change_id>("changeId", Presence::kRequired)
        .field<&SyncVersion::deleted>("deleted", Presence::kRequired)
        .field<&SyncVersion::seen>("seen", Presence::kDefault)
        .column("seen_json")
        .column_reader([](const RowReader& row, int i, SyncVersion& v) { return read_seen_text(row, i, v.seen); })
        .columns("entity_type, identity, created_at, device_id, change_id, deleted, seen_json");
    return s;
  }();
  return *shape;
}

// The payload goes through the same lenient reader as that of a change: text that does not parse
// leaves the row readable, with a null payload.
const jsonr::RecordShape<SyncKeptAside>& record_shape(const SyncKeptAside*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncKeptAside>("struct SyncKeptAside");
    s->field<&SyncKeptAside::entity_type>("entityType", Presence::kRequired)
        .field<&SyncKeptAside::identity>("identity", Presence::kRequired)
        .field<&SyncKeptAside::kind>("kind", Presence::kRequired)
        .field<&SyncKeptAside::payload>("payload", Presence::kRequired)
        .column("payload_json")
        .column_reader([](const RowReader& row, int i, SyncKeptAside& k) {
          return read_payload_column(row, i, k, &SyncKeptAside::payload);
        })
        .field<&SyncKeptAside::created_at>("createdAt", Presence::kRequired)
        .field<&SyncKeptAside::device_id>("deviceId", Presence::kRequired)
        .field<&SyncKeptAside::change_id>("changeId", Presence::kRequired)
        .columns("entity_type, identity, kind, payload_json, created_at, device_id, change_id");
    return s;
  }();
  return *shape;
}

// Describes the snapshot as a whole, including its log. Parsing a snapshot's text uses
// bootstrap_reading_shape further down instead, which lists the same members with the same
// presence rules, so a change to one has to be made in the other.
const jsonr::RecordShape<SyncBootstrapPacket>& record_shape(const SyncBootstrapPacket*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncBootstrapPacket>("struct SyncBootstrapPacket");
    s->field<&SyncBootstrapPacket::packet>("packet", Presence::kRequired)
        .field<&SyncBootstrapPacket::table_count>("tableCount", Presence::kRequired)
        .field<&SyncBootstrapPacket::row_count>("rowCount", Presence::kRequired)
        .field<&SyncBootstrapPacket::horizons>("horizons", Presence::kDefault)
        .field<&SyncBootstrapPacket::log>("log", Presence::kDefault)
        .field<&SyncBootstrapPacket::tombstones>("tombstones", Presence::kDefault)
        .field<&SyncBootstrapPacket::versions>("versions", Presence::kDefault)
        .field<&SyncBootstrapPacket::kept_aside>("keptAside", Presence::kDefault)
        .field<&SyncBootstrapPacket::conflicts>("conflicts", Presence::kDefault);
    return s;
  }();
  return *shape;
}


// Either change id may be missing, but both payloads are required keys. Each payload names its own
// column and is parsed on its own, so a damaged local text does not affect the remote one.
const jsonr::RecordShape<SyncConflict>& record_shape(const SyncConflict*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncConflict>("struct SyncConflict");
    s->field<&SyncConflict::id>("id", Presence::kRequired)
        .field<&SyncConflict::entity_type>("entityType", Presence::kRequired)
        .field<&SyncConflict::entity_id>("entityId", Presence::kRequired)
        .field<&SyncConflict::local_change_id>("localChangeId", Presence::kOptional)
        .field<&SyncConflict::remote_change_id>("remoteChangeId", Presence::kOptional)
        .field<&SyncConflict::reason>("reason", Presence::kRequired)
        .field<&SyncConflict::local_payload>("localPayload", Presence::kRequired)
        .column("local_payload_json")
        .column_reader([](const RowReader& row, int i, SyncConflict& c) {
          return read_payload_column(row, i, c, &SyncConflict::local_payload);
        })
        .field<&SyncConflict::remote_payload>("remotePayload", Presence::kRequired)
        .column("remote_payload_json")
        .column_reader([](const RowReader& row, int i, SyncConflict& c) {
          return read_payload_column(row, i, c, &SyncConflict::remote_payload);
        })
        .field<&SyncConflict::status>("status", Presence::kRequired)
        .field<&SyncConflict::created_at>("createdAt", Presence::kRequired)
        .field<&SyncConflict::resolved_at>("resolvedAt", Presence::kOptional)
        .columns(
            "id, entity_type, entity_id, local_change_id, remote_change_id, reason, local_payload_json, "
            "remote_payload_json, status, created_at, resolved_at");
    return s;
  }();
  return *shape;
}

// The order of the fields is part of the format, since the record can also arrive as an array,
// where a member is known by its position alone. Inserting or moving a field shifts the meaning of
// those after it.
const jsonr::RecordShape<SyncStatus>& record_shape(const SyncStatus*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncStatus>("struct SyncStatus");
    // Counts that a peer of an older kind may not send default to 0; in an
    // array the two times after them may be left out as well.
    s->field<&SyncStatus::status>("status", Presence::kRequired)
        .field<&SyncStatus::device_id>("deviceId", Presence::kRequired)
        .field<&SyncStatus::device_name>("deviceName", Presence::kRequired)
        .field<&SyncStatus::pending_changes>("pendingChanges", Presence::kRequired)
        .field<&SyncStatus::total_changes>("totalChanges", Presence::kDefault)
        .field<&SyncStatus::local_changes>("localChanges", Presence::kDefault)
        .field<&SyncStatus::imported_changes>("importedChanges", Presence::kDefault)
        .field<&SyncStatus::compactable_changes>("compactableChanges", Presence::kDefault)
        .field<&SyncStatus::peer_cursor_count>("peerCursorCount", Presence::kDefault)
        .field<&SyncStatus::oldest_change_at>("oldestChangeAt", Presence::kDefault)
        .field<&SyncStatus::newest_change_at>("newestChangeAt", Presence::kDefault)
        .field<&SyncStatus::conflict_count>("conflictCount", Presence::kRequired)
        .field<&SyncStatus::last_exported_at>("lastExportedAt", Presence::kOptional)
        .field<&SyncStatus::last_imported_at>("lastImportedAt", Presence::kOptional)
        .field<&SyncStatus::bootstrap_state>("bootstrapState", Presence::kRequired)
        .field<&SyncStatus::bootstrap_cloud_device_id>("bootstrapCloudDeviceId", Presence::kOptional)
        .field<&SyncStatus::bootstrap_snapshot_id>("bootstrapSnapshotId", Presence::kOptional)
        .field<&SyncStatus::bootstrap_completed_at>("bootstrapCompletedAt", Presence::kOptional)
        .field<&SyncStatus::bootstrap_last_error>("bootstrapLastError", Presence::kOptional);
    return s;
  }();
  return *shape;
}

// The url is optional because start_mobile_pairing leaves it unset; the other three members are
// filled there.
const jsonr::RecordShape<MobilePairing>& record_shape(const MobilePairing*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<MobilePairing>("struct MobilePairing");
    s->field<&MobilePairing::pairing_id>("pairingId", Presence::kRequired)
        .field<&MobilePairing::token>("token", Presence::kRequired)
        .field<&MobilePairing::url>("url", Presence::kOptional)
        .field<&MobilePairing::expires_at>("expiresAt", Presence::kRequired);
    return s;
  }();
  return *shape;
}

namespace {

// Lets a caller name a record type and get its shape without having an object at hand. The null
// pointer only picks the overload and is not dereferenced. A type with no record_shape overload
// fails to compile here.
template <class T>
const jsonr::RecordShape<T>& shape() {
  return record_shape(static_cast<const T*>(nullptr));
}

}  // namespace

// This and the functions after it only tie a record type to its shape, so callers need not know
// the shapes. Input that does not fit comes back as the error in the Result, with no partly filled
// record.
Result<SyncChange> parse_sync_change_value(const json& value) {
  return jsonr::parse_record_value(shape<SyncChange>(), value);
}
Result<SyncDevice> parse_sync_device_value(const json& value) {
  return jsonr::parse_record_value(shape<SyncDevice>(), value);
}
Result<SyncWatermark> parse_sync_watermark_value(const json& value) {
  return jsonr::parse_record_value(shape<SyncWatermark>(), value);
}
Result<SyncPacket> parse_sync_packet_value(const json& value) {
  return jsonr::parse_record_value(shape<SyncPacket>(), value);
}
Result<SyncImportResult> parse_sync_import_result_value(const json& value) {
  return jsonr::parse_record_value(shape<SyncImportResult>(), value);
}
Result<SyncStatus> parse_sync_status_value(const json& value) {
  return jsonr::parse_record_value(shape<SyncStatus>(), value);
}

// Takes the text directly, so the caller need not build a JSON value first. The rules are those of
// the value form, as both use the same shape.
Result<SyncWatermark> parse_sync_watermark_text(std::string_view text) {
  return jsonr::parse_record_text(shape<SyncWatermark>(), text);
}
Result<SyncPacket> parse_sync_packet_text(std::string_view text) {
  return jsonr::parse_record_text(shape<SyncPacket>(), text);
}
namespace {

// A snapshot as read from its text: where the log array lies in it.
struct BootstrapPacketReading {
  SyncBootstrapPacket snapshot;
  // Offset of the first byte of the log array in the parsed text; log_to is one past its last
  // byte. Both stay 0 when the snapshot has no log, so their difference is 0 and no log text is
  // taken. They are valid only for the unchanged text.
  size_t log_from = 0;
  size_t log_to = 0;
};

// Walks the array with a single entry object that is refilled for each item, so memory holds one
// entry at a time however long the log is. The callback must copy what it wants to keep, because
// the next item overwrites the entry. An error it returns ends the walk.
Status read_log_entries(jsonr::Reader& r, jsonr::FunctionRef<Status(const SyncLogEntry&)> each) {
  const auto& entry_shape = shape<SyncLogEntry>();
  SyncLogEntry entry;
  return r.read_list([&](jsonr::Reader& item) -> Status {
    TAVRIN_RETURN_IF_ERROR(item.read(entry_shape, entry));
    return each(entry);
  });
}

// The members of the snapshot's shape, the log checked entry by entry and
// only its place in the text kept.
const jsonr::RecordShape<BootstrapPacketReading>& bootstrap_reading_shape() {
  using R = BootstrapPacketReading;
  // Differs from the shape of SyncBootstrapPacket only in how the log is handled; the other
  // members are read straight into the snapshot inside the reading record.
  static const auto* reading = [] {
    auto* s = new jsonr::RecordShape<R>("struct SyncBootstrapPacket");
    s->member("packet", Presence::kRequired,
              [](jsonr::Reader& r, R& t) { return r.read(record_shape(&t.snapshot.packet), t.snapshot.packet); })
        .member("tableCount", Presence::kRequired, [](jsonr::Reader& r, R& t) { return r.read(t.snapshot.table_count); })
        .member("rowCount", Presence::kRequired, [](jsonr::Reader& r, R& t) { return r.read(t.snapshot.row_count); })
        .member("horizons", Presence::kDefault,
                [](jsonr::Reader& r, R& t) {
                  return r.read(shape<SyncHorizon>(), t.snapshot.horizons);
                })
        .member("log", Presence::kDefault,
                [](jsonr::Reader& r, R& t) {
                  (void)r.peek_token();  // past the blanks before the array
                  // Taken after the blanks are skipped, so it points at the opening bracket. In
                  // {"log": [ ]} the bracket is at offset 8 and the closing one at 10; log_from
                  // becomes 8 and log_to 11, which cuts out the three bytes "[ ]".
                  t.log_from = r.offset();
                  // The callback accepts each entry and keeps nothing; the walk is there for its
                  // checks. A malformed entry fails the whole snapshot now, before any of its rows
                  // are used, and not later when the log is replayed from its text.
                  TAVRIN_RETURN_IF_ERROR(read_log_entries(r, [](const SyncLogEntry&) { return Status(); }));
                  t.log_to = r.offset();
                  return Status();
                })
        .member("tombstones", Presence::kDefault,
                [](jsonr::Reader& r, R& t) { return r.read(shape<SyncTombstone>(), t.snapshot.tombstones); })
        .member("versions", Presence::kDefault,
                [](jsonr::Reader& r, R& t) { return r.read(shape<SyncVersion>(), t.snapshot.versions); })
        .member("keptAside", Presence::kDefault,
                [](jsonr::Reader& r, R& t) { return r.read(shape<SyncKeptAside>(), t.snapshot.kept_aside); })
        .member("conflicts", Presence::kDefault,
                [](jsonr::Reader& r, R& t) { return r.read(shape<SyncConflict>(), t.snapshot.conflicts); });
    return s;
  }();
  return *reading;
}

}  // namespace

Result<SyncBootstrapPacket> parse_sync_bootstrap_packet_text(std::string_view text) {
  TAVRIN_ASSIGN_OR_RETURN(BootstrapPacketReading read, jsonr::parse_record_text(bootstrap_reading_shape(), text));
  // The text belongs to the caller here, so the log has to be copied out of it. Without a log both
  // offsets are 0 and the log text stays as it was initialized.
  if (read.log_to > read.log_from) read.snapshot.log.text = std::string(text.substr(read.log_from, read.log_to - read.log_from));
  return std::move(read.snapshot);
}

// For a caller that gives its text away, so that the buffer can become the log's text. The parsing
// has to be finished before the text is altered, because the two offsets refer to it as it
// arrived.
Result<SyncBootstrapPacket> parse_sync_bootstrap_packet_text(std::string&& text) {
  TAVRIN_ASSIGN_OR_RETURN(BootstrapPacketReading read, jsonr::parse_record_text(bootstrap_reading_shape(), text));
  const size_t size = read.log_to - read.log_from;
  // The buffer is kept only when the log fills at least a quarter of it; a small log would
  // otherwise hold on to a large allocation. Of 1,000 bytes, a log at 100 to 400 has 300 bytes,
  // reaches the limit of 250 and stays in place, while one of 200 bytes is copied.
  if (size > 0 && size >= text.size() / 4) {
    // A large log keeps its bytes where they are: a copy would need the
    // whole text and the log's copy at once, beside the parsed rows.
    text.resize(read.log_to);
    // The tail is cut first, so this step moves only the log's own bytes to the front. The other
    // way round, log_to would no longer match the shifted text. For a log at 100 to 400, the text
    // shrinks to 400 bytes and then to 300.
    text.erase(0, read.log_from);
    read.snapshot.log.text = std::move(text);
  } else if (size > 0) {
    // A small one (or none) is copied, and the rows' text goes now.
    read.snapshot.log.text = text.substr(read.log_from, size);
    // Swapping with an empty temporary frees the buffer when that temporary dies; clear() would
    // usually keep the capacity.
    std::string().swap(text);
  }
  return std::move(read.snapshot);
}

Status for_each_sync_log_entry(std::string_view log_text, jsonr::FunctionRef<Status(const SyncLogEntry&)> each) {
  // The caller's own error goes back as it is, without the reader's
  // position.
  Status from_each;
  // The entries are handed over while the text is still being read. When a later one turns out
  // malformed, the earlier ones have already reached the callback, so a caller that needs all or
  // nothing has to undo them itself.
  Status read = jsonr::read_text(log_text, [&](jsonr::Reader& r) {
    return read_log_entries(r, [&](const SyncLogEntry& entry) -> Status {
      from_each = each(entry);
      // The "stopped" error only makes the list reader leave its loop. The caller does not see it,
      // because from_each holds the real error and is tested first.
      return from_each.ok() ? Status() : Status::internal("stopped");
    });
  });
  // Has to come before the return of read, which at this point holds just the stop signal. When
  // the callback never failed, read carries either success or the reader's own error with its
  // position.
  if (!from_each.ok()) return from_each;
  return read;
}
Result<SyncStatus> parse_sync_status_text(std::string_view text) {
  return jsonr::parse_record_text(shape<SyncStatus>(), text);
}

namespace {

void new_line(std::string& out, int level) {
  out.push_back('\n');
  // Two spaces for each level. The level must not be negative: the cast would turn it into a huge
  // count. Text with balanced brackets keeps it at 0 or above.
  out.append(static_cast<size_t>(level) * 2, ' ');
}

}  // namespace

// Compact text has no white space outside strings, so every bracket, comma
// and colon outside a string is structure.
std::string indent_compact_json(std::string_view text) {
  std::string out;
  // Reserves a quarter more than the input for the added white space, to save reallocations. It is
  // only an estimate; the string grows when deep nesting needs more.
  out.reserve(text.size() + text.size() / 4);
  int level = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Working byte by byte is fine for UTF-8, since the bytes of a multi-byte character are all
    // 0x80 or above and cannot be mistaken for a quote, bracket, comma or colon.
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      // A backslash takes the next character along with it, so an escaped quote does not end the
      // string. For an escaped backslash, the second one is consumed here too and cannot escape
      // the closing quote after it.
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // An empty object or array stays together as {} or []. Both brackets are written at once
        // and the level is left alone, so the closing case below never sees this pair. Looking at
        // just the next byte is enough because compact text has no blank between them.
        if (i + 1 < text.size() && (text[i + 1] == '}' || text[i + 1] == ']')) {
          out.push_back(text[++i]);
        } else {
          // The level rises before the line is started, so the first member is already indented.
          // In {"a":[1,2]} the member "a" gets 2 spaces, and 1 and 2 each get 4.
          new_line(out, ++level);
        }
        break;
      case '}':
      case ']':
        // The level falls before the line is started, so the bracket lines up with the line that
        // opened it. In the same example, "]" gets 2 spaces and the final "}" none.
        new_line(out, --level);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        new_line(out, level);
        break;
      case ':':
        out += ": ";
        break;
      // Digits, signs and the letters of true, false and null pass through unchanged.
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The indenting works only on compact text, so the packet is always written that way first. White
// space is added outside strings only, so the result reads back as the same packet.
std::string pretty_packet_text(const SyncPacket& packet) {
  return indent_compact_json(compact_text(packet));
}

}  // namespace tavrin::db::sync

// Sync commands: read the arguments, run the sync store's operation, answer
// its record.
#include "db/sync/sync_commands.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "common/ids.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/handle.h"
#include "db/sync/asset_transfer.h"
#include "db/sync/bootstrap_archive.h"
#include "db/sync/conflicts.h"
#include "db/sync/export.h"
#include "db/sync/import.h"
#include "db/sync/log.h"
#include "db/transaction.h"
#include "platform/memory.h"

namespace tavrin::db::sync {

namespace {

using commands::CommandContext;

// The braces fill PacketPathRules by position: data_dir, web_dir, db_file. The first and the last
// are both paths, so swapping them would still compile and would check packets against the wrong
// places. Packet export and packet import both build their rules here, so one path gets the same
// answer from either command.
PacketPathRules path_rules(CommandContext& ctx) {
  return {ctx.handle().data_dir(), ctx.handle().web_dir(), ctx.handle().db_path()};
}

// What the export records (this device's last sighting, the export time)
// stays only when the file was written: a refused or unwritable path keeps
// nothing.
struct PacketFileArgs {
  // The path as the caller gave it. It is handed on unjudged, together with path_rules, so nothing
  // in this file may open it or create folders for it first.
  std::string output_path;
  std::optional<std::string> since;
  std::optional<std::string> target_device_id;
};

// The shape is built on the first call and then shared. A function-local static is initialized
// once even when several threads arrive together, and the object is never deleted, so references
// to it stay valid while the process shuts down.
const jsonr::RecordShape<PacketFileArgs>& packet_file_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<PacketFileArgs>("struct ExportSyncPacketArgs");
    s->field<&PacketFileArgs::output_path>("outputPath", jsonr::Presence::kRequired)
        .field<&PacketFileArgs::since>("since", jsonr::Presence::kOptional)
        .field<&PacketFileArgs::target_device_id>("targetDeviceId", jsonr::Presence::kOptional);
    return s;
  }();
  return *s;
}

Result<SyncFileExportResult> export_packet_file(CommandContext& ctx, const PacketFileArgs& a) {
  // The transaction opens before the export, so that whatever export_sync_packet records in the
  // database falls inside it. Both macros return early on failure, and such a return never reaches
  // the commit below.
  TAVRIN_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(ctx.db(), TxnMode::kImmediate, "export_sync_packet"));
  TAVRIN_ASSIGN_OR_RETURN(SyncFileExportResult written, export_sync_packet(ctx.db(), path_rules(ctx), a.output_path,
                                                                           a.since, a.target_device_id));
  // Commits only after the export has answered a result. Committing earlier would keep the
  // recorded export even when the path was then refused or the write failed.
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return written;
}

// The watermark is read first, by the record reader: a call without
// either argument names it, and a bad one is refused before the peer.
struct AckWatermarkArgs {
  SyncWatermark watermark;
  std::string peer_device_id;
};

const jsonr::RecordShape<AckWatermarkArgs>& ack_watermark_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<AckWatermarkArgs>("struct AcknowledgeSyncPeerWatermarkArgs");
    // The order of the two field calls is the order the note on AckWatermarkArgs relies on. The
    // argument mark applies to the field named just before it, here the watermark, so it has to
    // stay directly behind it.
    s->field<&AckWatermarkArgs::watermark>("watermark", jsonr::Presence::kRequired)
        .argument()
        .field<&AckWatermarkArgs::peer_device_id>("peerDeviceId", jsonr::Presence::kRequired);
    return s;
  }();
  return *s;
}

// The order turns round here: the shape reads the watermark first, while the store's function
// takes the peer first.
Status ack_watermark_body(Database& db, const AckWatermarkArgs& a) {
  return acknowledge_sync_peer_watermark(db, a.peer_device_id, a.watermark);
}

// For the reference: what a packet and an attachment hold, and the
// settlements a conflict takes.
constexpr jsonr::ArgNote kPacketNotes[] = {
    {.key = "packet",
     .text = "a packet as `export_sync_packet_data` on the peer answers it",
     .doc = &jsonr::shape_doc<SyncPacket>},
    {.key = "packet.changes[].payload",
     .text = "the changed row's columns as the sending device captured them; for `op` `delete`, its identity"},
    {.key = "packet.changes[].baseUpdatedAt",
     .text = "the `updated_at` of the row the change replaced; none for a new row"},
    {.key = "packet.changes[].baseVersion",
     .text = "the version of the row the change replaced; none for a new row or from an older peer"},
    {.key = "packet.changes[].baseSeen",
     .text = "what the change's writer had seen of the row: per device id, the `createdAt` of that device's newest "
             "change the row held"},
};
constexpr jsonr::ArgNote kAssetNotes[] = {
    {.key = "payload",
     .text = "an attachment as `export_asset_by_hash` on the peer answers it",
     .doc = &jsonr::shape_doc<SyncAssetPayload>},
};
// The first name comes from the shared constant, so a change to kKeepRemote shows up in the
// reference by itself; keep_local is spelled out and has to be kept in step by hand. The list is
// not exhaustive for callers: the note below says what another text does.
constexpr std::string_view kResolutionNames[] = {kKeepRemote, "keep_local"};
constexpr jsonr::ArgNote kResolveNotes[] = {
    {.key = "resolution",
     .values = {.what = "conflict resolution",
                .values = kResolutionNames,
                .otherwise = "recorded as the decision; the local side stands"}},
};
constexpr jsonr::ArgNote kConflictListNotes[] = {
    {.key = "status", .text = "`open`, `closed`, or the resolution a settled conflict was given"},
};

// Packets and attachments that reach files: paths are judged against the
// server's own folders, and the attachment transfer takes the connection
// lock itself.
constexpr ops::OperationEntry kSyncFileOperations[] = {
    ops::declare_command<&packet_file_shape, &export_packet_file>(
        {.name = "export_sync_packet", .summary = "Writes a packet for a peer to a file."}),
    ops::call_with<[](CommandContext& ctx, const std::string& path) {
      // The rules travel with the raw path, so a source file is judged by the same folders as an
      // export target. This entry names no lock mode, unlike import_sync_packet_data below, and
      // works on the context's connection directly.
      return import_sync_packet(ctx.db(), path_rules(ctx), path);
    }, "sourcePath">({.name = "import_sync_packet", .summary = "Applies a packet file."}),
    // In steps, the connection lock let go between them. A peer's push
    // comes as one piece per call, each taken on whatever thread the request
    // came to: the memory of the piece before and of this one goes back to
    // the system, so the pieces of a push never add up.
    ops::call_with<[](CommandContext& ctx, const json& value) -> Result<SyncImportResult> {
      platform::release_free_memory();
      // The lambda gives the parsed packet a scope of its own. It is destroyed when the lambda
      // returns, on an error return too, so the second release finds its memory already free. With
      // the macro directly in the outer body, a packet that does not parse would return past that
      // release, and a good one would still be alive when it ran.
      Result<SyncImportResult> imported = [&]() -> Result<SyncImportResult> {
        TAVRIN_ASSIGN_OR_RETURN(SyncPacket packet, parse_sync_packet_value(value));
        // Takes the handle instead of ctx.db(), because the entry runs with LockMode::kNone: no
        // connection lock is held at this point, and the import takes it step by step.
        return import_sync_packet_data(ctx.handle(), packet);
      }();
      platform::release_free_memory();
      return imported;
    }, "packet:json">({
        .name = "import_sync_packet_data",
        .summary = "Applies a peer's packet; conflicts are held back.",
        .lock = commands::LockMode::kNone,
        .notes = kPacketNotes,
    }),
    ops::call_with<[](CommandContext& ctx, const std::vector<std::string>& hashes) {
      // Also given the handle, since no connection lock is held on entry. Calling ctx.db() here
      // would use the connection outside the lock that writer_reason speaks of.
      return list_missing_asset_hashes(ctx.handle(), hashes);
    }, "assetHashes:strings">({
        .name = "list_missing_asset_hashes",
        .summary = "Of the given hashes, those with an asset row here but no file.",
        .read_only = true,
        .writer_reason = "each hash is looked up under the connection lock",
        .lock = commands::LockMode::kNone,
    }),
    ops::call_with<[](CommandContext& ctx, const std::string& hash) {
      return export_asset_by_hash(ctx.handle(), hash);
    }, "sha256">({
        .name = "export_asset_by_hash",
        .summary = "An attachment's bytes by content hash, in base64.",
        .read_only = true,
        .writer_reason = "the hash is looked up under the connection lock",
        .lock = commands::LockMode::kNone,
    }),
    ops::call_with<[](CommandContext& ctx, const json& value) -> Result<bool> {
      // The payload is parsed before the handle is touched, so a malformed one is answered without
      // any file or database work. The bool of import_asset_by_hash becomes the command's answer
      // unchanged.
      TAVRIN_ASSIGN_OR_RETURN(SyncAssetPayload payload, parse_sync_asset_payload_value(value));
      return import_asset_by_hash(ctx.handle(), payload);
    }, "payload:json">({
        .name = "import_asset_by_hash",
        .summary = "Stores an attachment's bytes as the file of its row.",
        .lock = commands::LockMode::kNone,
        .notes = kAssetNotes,
    }),
};

// None of these entries sets a lock mode, so they run under the registry's default, and their
// functions take a Database where they need one. An operation that has to let the lock go between
// steps belongs with the handle-based entries above.
constexpr ops::OperationEntry kSyncOperations[] = {
    ops::declare<&ack_watermark_shape, &ack_watermark_body>({
        .name = "acknowledge_sync_peer_watermark",
        .summary = "Records how far a peer has received this log.",
    }),
    ops::call_with<&get_sync_status>(
        {.name = "get_sync_status", .summary = "The state of sync: device, log counts, conflicts, bootstrap."}),
    ops::call_with<&compact_sync_log>(
        {.name = "compact_sync_log", .summary = "Deletes the changes every acknowledging peer has."}),
    ops::call_with<&list_sync_conflicts, "?status">(
        {.name = "list_sync_conflicts",
         .summary = "Conflicts, newest first, optionally by status.",
         .read_only = true,
         .notes = kConflictListNotes}),
    ops::call_with<&resolve_sync_conflict, "conflictId", "resolution">(
        {.name = "resolve_sync_conflict",
         .summary = "Closes a conflict; keep_remote applies the remote change.",
         .notes = kResolveNotes}),
    ops::call_with<[](db::Database&) { return start_mobile_pairing(); }>(
        {.name = "start_mobile_pairing",
         .summary = "A pairing offer: id, token and expiry (nothing is stored; no pairing follows).",
         .read_only = true}),
    // Packets can be large: the reply is written as text straight from the
    // record.
    ops::declare_text<&ops::key_shape<"?since", "?targetDeviceId">,
                      [](Database& db, const std::optional<std::string>& since,
                         const std::optional<std::string>& target) -> Result<std::string> {
      // Both filters are optional texts, so exchanging them would compile and silently use a
      // device id as the start of the range. Their order has to match the keys in key_shape: since
      // first, then the target device.
      TAVRIN_ASSIGN_OR_RETURN(PacketText packet, export_sync_packet_text(db, since, target, PacketLayout::kReply));
      // The member is moved explicitly, because returning a member of a local does not move it by
      // itself; without this the whole packet text would be copied.
      return std::move(packet.text);
    }>({
        .name = "export_sync_packet_data",
        .summary = "The changes a peer has not acknowledged, with their parent rows, as a packet.",
    }),
};

}  // namespace

MobilePairing start_mobile_pairing() {
  MobilePairing p;
  // An offer made at 12:00:00 expires at 12:10:00. The url member is left unset.
  p.expires_at = format_rfc3339(std::chrono::system_clock::now() + std::chrono::seconds(600));
  p.pairing_id = new_uuid_v4();
  // A UUID in text form has 36 characters, 4 of them hyphens, so 32 hex digits remain. It comes
  // from a second call, so the token is not the pairing id written differently.
  p.token = replace_all(new_uuid_v4(), "-", "");
  return p;
}

// Both tables are constexpr at namespace scope and so outlive this call, which keeps anything the
// registry holds of them valid. The bootstrap archive registers its commands through its own
// function.
void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, kSyncFileOperations);
  commands::add_operations(r, kSyncOperations);
  register_bootstrap_commands(r);
}

}  // namespace tavrin::db::sync

// The sync run with a peer and the commands that a peer's run calls here
// for attachment files (see peer_sync.h for the steps).
#include "services/sync/peer_sync.h"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/database.h"
#include "db/handle.h"
#include "db/sync/asset_transfer.h"
#include "db/sync/export.h"
#include "db/sync/import.h"
#include "db/sync/log.h"
#include "db/transaction.h"
#include "platform/memory.h"
#include "services/sync/peer_bootstrap.h"
#include "services/sync/peer_client.h"
#include "services/sync/sync_internal.h"

namespace tavrin::sync {

using db::Database;
using db::DatabaseHandle;
using db::Transaction;
using db::TxnMode;
using db::sync::export_asset_by_hash;
using db::sync::get_sync_status;
using db::sync::import_asset_by_hash;
using db::sync::import_sync_packet_data;
using db::sync::list_missing_asset_hashes;
using db::sync::PushPiece;
using db::sync::PushPieces;
using db::sync::SyncAssetPayload;
using db::sync::SyncImportResult;
using db::sync::SyncPacket;
using db::sync::SyncRunResult;
using db::sync::SyncStatus;
namespace {

// The peer's request body limit; an attachment payload above it cannot be
// sent and is reported instead of ending the run.
constexpr size_t kMaxPeerRequestBytes = size_t{16} << 20;

void add_import(SyncImportResult& sum, const SyncImportResult& piece) {
  sum.imported_changes += piece.imported_changes;
  sum.skipped_changes += piece.skipped_changes;
  sum.conflicts += piece.conflicts;
  sum.source_device_id = piece.source_device_id;
  sum.source_watermark = piece.source_watermark;
}

}  // namespace

Status import_pull_slice(DatabaseHandle& handle, SyncPacket& slice, SyncImportResult& sum) {
  Result<SyncImportResult> imported = import_sync_packet_data(handle, slice);
  slice.changes = {};
  platform::release_free_memory();
  TAVRIN_RETURN_IF_ERROR(imported.status());
  add_import(sum, *imported);
  return Status();
}

namespace {

// Keeps the first attachment failure; the run goes on without it.
void note_failure(std::optional<Status>& first, Status st) {
  if (!first) first = std::move(st);
}

}  // namespace

Result<SyncRunResult> sync_with_http_peer(DatabaseHandle& handle, const std::string& peer_base_url,
                                          const std::string& token) {
  TAVRIN_RETURN_IF_ERROR(check_peer_base_url(peer_base_url));
  const PeerAddress peer{peer_base_url, token, {}};
  const json no_args = json::object();

  // 1. Statuses. The peer's comes first and the local one (which registers
  // this device) is kept only when the peer is another device: a run that
  // fails here leaves this database as it was.
  TAVRIN_ASSIGN_OR_RETURN(SyncStatus remote, call_peer_command<SyncStatus>(peer, "get_sync_status", no_args));
  TAVRIN_ASSIGN_OR_RETURN(
      SyncStatus local, locked(handle, [&](Database& db) -> Result<SyncStatus> {
        TAVRIN_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TxnMode::kImmediate, "sync_run_status"));
        TAVRIN_ASSIGN_OR_RETURN(SyncStatus status, get_sync_status(db));
        if (remote.device_id == status.device_id) {
          return Status::conflict(
              "Peer has this database's device id (a copied database file); bootstrap a new database instead");
        }
        TAVRIN_RETURN_IF_ERROR(txn.commit());
        return status;
      }));
  SyncRunResult result;

  // 2. Bootstrap.
  if (local.bootstrap_state != "completed") {
    TAVRIN_ASSIGN_OR_RETURN(std::string snapshot_id, bootstrap_from_peer(handle, peer, local, remote));
    result.bootstrap_performed = true;
    result.bootstrap_snapshot_id = std::move(snapshot_id);
    TAVRIN_ASSIGN_OR_RETURN(local, locked(handle, [](Database& db) { return get_sync_status(db); }));
    TAVRIN_ASSIGN_OR_RETURN(remote, call_peer_command<SyncStatus>(peer, "get_sync_status", no_args));
  }

  // 3. Push, piece by piece: each read from the log under the lock, sent
  // without it, and acknowledged once the peer has imported it.
  TAVRIN_ASSIGN_OR_RETURN(PushPieces push, locked(handle, [&](Database& db) {
                            return PushPieces::start(db, remote.device_id, kMaxPushPieceBytes);
                          }));
  const std::vector<std::string> pushed_hashes = push.asset_hashes();
  while (true) {
    TAVRIN_ASSIGN_OR_RETURN(std::optional<PushPiece> piece,
                            locked(handle, [&](Database& db) { return push.next(db); }));
    if (!piece) break;
    std::string body = "{\"packet\":";
    body.reserve(body.size() + piece->text.size() + 1);
    body += piece->text;
    body += '}';
    piece->text = std::string();
    TAVRIN_ASSIGN_OR_RETURN(SyncImportResult imported, call_peer_command_text<SyncImportResult>(
                                                           peer, "import_sync_packet_data", std::move(body)));
    add_import(result.remote_imported, imported);
    result.local_exported_changes += piece->change_count;
    if (piece->watermark) {
      TAVRIN_RETURN_IF_ERROR(locked(handle, [&](Database& db) {
        return acknowledge_sync_peer_watermark(db, remote.device_id, *piece->watermark);
      }));
    }
  }

  // 4. Attachment files to the peer.
  std::optional<Status> first_failure;
  {
    json args = json::object();
    args["assetHashes"] = pushed_hashes;
    TAVRIN_ASSIGN_OR_RETURN(auto wanted,
                            call_peer_command<std::vector<std::string>>(peer, "list_missing_asset_hashes", args));
    for (const std::string& hash : wanted) {
      auto payload = export_asset_by_hash(handle, hash);
      if (!payload.ok()) {
        note_failure(first_failure, payload.status());
        continue;
      }
      if (payload->bytes_base64.size() + payload->sha256.size() + 64 > kMaxPeerRequestBytes) {
        note_failure(first_failure,
                     Status::too_large("Attachment " + payload->sha256 + " is too large to send to the peer"));
        continue;
      }
      json call = json::object();
      call["payload"] = json(*payload);
      auto sent = call_peer_command<bool>(peer, "import_asset_by_hash", call);
      if (!sent.ok()) note_failure(first_failure, sent.status());
    }
  }

  // 5. Pull, a slice of the reply at a time: each slice is imported as a
  // packet of its own (the sender's position goes with the last), and its
  // records and what its import took go back before the next, so that the
  // pull never holds every change as records at once. A run cut between
  // slices leaves the position where it was: the next pull brings the
  // slices again and their changes are skipped as held.
  json pull_args = json::object();
  pull_args["since"] = nullptr;
  pull_args["targetDeviceId"] = local.device_id;
  TAVRIN_ASSIGN_OR_RETURN(PacketReply pulled,
                          call_peer_packet_command(peer, "export_sync_packet_data", pull_args, kMaxPullSliceBytes,
                                                   [&](SyncPacket& slice) -> Status {
                                                     return import_pull_slice(handle, slice, result.local_imported);
                                                   }));
  result.remote_exported_changes = pulled.change_count;
  if (pulled.head.watermark) {
    json args = json::object();
    args["peerDeviceId"] = local.device_id;
    args["watermark"] = json(*pulled.head.watermark);
    TAVRIN_RETURN_IF_ERROR(call_peer_command<json>(peer, "acknowledge_sync_peer_watermark", args).status());
  }

  // 6. Attachment files from the peer.
  TAVRIN_ASSIGN_OR_RETURN(auto lacking, list_missing_asset_hashes(handle, pulled.head.asset_hashes));
  for (const std::string& hash : lacking) {
    json args = json::object();
    args["sha256"] = hash;
    auto payload = call_peer_command<SyncAssetPayload>(peer, "export_asset_by_hash", args);
    if (!payload.ok()) {
      note_failure(first_failure, payload.status());
      continue;
    }
    auto stored = import_asset_by_hash(handle, *payload);
    if (!stored.ok()) note_failure(first_failure, stored.status());
  }

  // 7. Finish.
  {
    std::lock_guard lock(handle.cache_mutex());
    handle.cache().clear();
  }
  if (first_failure) return *first_failure;
  return result;
}

namespace {

using commands::CommandContext;

Result<json> handle_sync_with_http_peer(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto base_url, args::require_string(args, "peerBaseUrl"));
  TAVRIN_ASSIGN_OR_RETURN(auto token, args::require_string(args, "token"));
  return commands::reply(sync_with_http_peer(ctx.handle(), base_url, token));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  using commands::LockMode;
  r.add({.name = "sync_with_http_peer",
         .summary = "One sync run with a peer server: push, attachment files both ways, pull.",
         .args = {"peerBaseUrl", "token"},
         .handler = handle_sync_with_http_peer,
         .lock = LockMode::kNone});
}

}  // namespace tavrin::sync

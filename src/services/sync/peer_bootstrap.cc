// Bootstrap from a peer: announcement checks, the archive download and the
// state changes around the import (see peer_bootstrap.h).
#include "services/sync/peer_bootstrap.h"

#include <chrono>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "db/handle.h"
#include "db/sync/bootstrap.h"
#include "db/sync/bootstrap_archive.h"
#include "db/sync/bootstrap_import.h"
#include "db/sync/bootstrap_staging.h"
#include "db/sync/devices.h"
#include "db/sync/sync_files.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "services/sync/peer_client.h"
#include "services/sync/sync_internal.h"

namespace tavrin::sync {

using db::Database;
using db::DatabaseHandle;
using db::sync::begin_sync_bootstrap;
using db::sync::complete_sync_bootstrap;
using db::sync::file_system_error;
using db::sync::get_sync_cursor;
using db::sync::kBootstrapAppliedCursor;
using db::sync::kBootstrapStagingFolder;
using db::sync::parse_sync_watermark_text;
using db::sync::received_watermark_key;
using db::sync::record_sync_bootstrap_error;
using db::sync::remove_bootstrap_staging;
using db::sync::sha256_file_hex;
using db::sync::SyncBootstrapInfo;
using db::sync::SyncStatus;
using db::sync::SyncWatermark;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIdentityMismatch = "Cloud bootstrap identity does not match the selected sync server";
// A whole archive may take long on a slow link.
constexpr std::chrono::milliseconds kDownloadTimeout{6 * 60 * 60'000};

// The snapshot id names a folder here: one plain path component.
bool plain_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  if (id.find_first_of("/\\:") != std::string_view::npos || id.find('\0') != std::string_view::npos) return false;
  return true;
}

Status fresh_staging_folder(const fs::path& staging) {
  std::error_code ec;
  const auto st = fs::symlink_status(staging, ec);
  if (fs::is_directory(st)) {
    fs::remove_all(staging, ec);
    if (ec) return file_system_error(ec);
  } else if (fs::exists(st)) {
    return file_system_error(std::make_error_code(std::errc::not_a_directory));
  }
  return platform::create_private_dirs(staging);
}

std::string size_mismatch(uint64_t expected, uint64_t got) {
  return "Bootstrap size mismatch: expected " + std::to_string(expected) + ", got " + std::to_string(got);
}

// Streams the archive into `archive_path`. The client counts the bytes as
// they arrive and stops within the read that passes the announced size,
// with or without a Content-Length: a peer cannot make us read more.
Status download_archive(const PeerAddress& peer, const SyncBootstrapInfo& info, const fs::path& archive_path) {
  std::string_view base = peer.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  platform::HttpRequest request;
  request.method = platform::HttpMethod::kGet;
  request.url = std::string(base) + info.download_url;
  request.headers.emplace_back("Accept", "*/*");
  const std::string_view token = trim_ascii(peer.token);
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.options.redirects = platform::RedirectPolicy::kSameOrigin;
  request.options.connect_timeout = kPeerConnectTimeout;
  request.options.idle_timeout = kPeerIdleTimeout;
  request.options.timeout = kDownloadTimeout;
  request.options.max_reply_bytes = info.size_bytes;
  request.cancel = peer.cancel;

  platform::HttpExchange exchange(std::move(request));
  TAVRIN_RETURN_IF_ERROR(exchange.start());
  if (exchange.status() < 200 || exchange.status() > 299) {
    return Status::unavailable("Cloud bootstrap download failed with HTTP " +
                               platform::http_status_text(exchange.status()));
  }
  TAVRIN_ASSIGN_OR_RETURN(platform::FileWriter file, platform::FileWriter::create(archive_path));
  while (true) {
    Result<std::string_view> chunk = exchange.next_chunk();
    if (!chunk.ok()) {
      if (exchange.error_kind() != platform::HttpErrorKind::kTooLarge) return chunk.status();
      return Status::invalid_argument(size_mismatch(info.size_bytes, exchange.body_bytes()));
    }
    if (chunk->empty()) break;
    TAVRIN_RETURN_IF_ERROR(file.write(*chunk));
  }
  TAVRIN_RETURN_IF_ERROR(file.sync_and_close());
  std::error_code ec;
  const uint64_t size = fs::file_size(archive_path, ec);
  if (ec) return file_system_error(ec);
  if (size != info.size_bytes) return Status::invalid_argument(size_mismatch(info.size_bytes, size));
  TAVRIN_ASSIGN_OR_RETURN(std::string digest, sha256_file_hex(archive_path));
  if (digest != info.sha256) return Status::invalid_argument("Bootstrap archive checksum mismatch");
  return Status();
}

// The staging folder goes whatever the outcome: a failed download or
// import leaves nothing a later run could use (it starts afresh), and an
// archive can be large. So do those of earlier bootstraps that a kill cut
// off.
Status download_and_import(DatabaseHandle& handle, const PeerAddress& peer, const SyncBootstrapInfo& info) {
  remove_bootstrap_staging(handle.data_dir(), info.snapshot_id);
  const fs::path staging = handle.data_dir() / kBootstrapStagingFolder / info.snapshot_id;
  TAVRIN_RETURN_IF_ERROR(fresh_staging_folder(staging));
  Status st = download_archive(peer, info, staging / "bootstrap.zip");
  if (st.ok()) st = import_sync_bootstrap(handle, info, staging / "bootstrap.zip", staging);
  std::error_code ec;
  fs::remove_all(staging, ec);  // a folder that cannot be removed only takes space
  return st;
}

Status acknowledge_on_peer(const PeerAddress& peer, const std::string& device_id, const SyncWatermark& w) {
  json args = json::object();
  args["peerDeviceId"] = device_id;
  args["watermark"] = json(w);
  return call_peer_command<json>(peer, "acknowledge_sync_peer_watermark", args).status();
}

// The snapshot this database took in an earlier run that did not get to
// complete, when the state says in_progress for it.
Result<std::optional<std::string>> applied_snapshot(DatabaseHandle& handle, const SyncStatus& local) {
  if (local.bootstrap_state != "in_progress" || !local.bootstrap_snapshot_id) return std::optional<std::string>();
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> applied,
                          locked(handle, [](Database& db) { return get_sync_cursor(db, kBootstrapAppliedCursor); }));
  if (applied != local.bootstrap_snapshot_id) return std::optional<std::string>();
  return applied;
}

// Asks the peer to remove the archive of `snapshot_id`. Its answer does not
// matter: the peer removes an archive nobody fetched once it is old.
void cleanup_on_peer(const PeerAddress& peer, const std::string& snapshot_id) {
  json args = json::object();
  args["snapshotId"] = snapshot_id;
  (void)call_peer_command<bool>(peer, "cleanup_sync_bootstrap", args);
}

// Completes a bootstrap whose snapshot is in place already.
Result<std::string> resume_bootstrap(DatabaseHandle& handle, const PeerAddress& peer, const SyncStatus& local,
                                     const SyncStatus& remote, const std::string& snapshot_id) {
  // The snapshot was taken: nothing staged is of use any more.
  remove_bootstrap_staging(handle.data_dir(), std::nullopt);
  if (!local.bootstrap_cloud_device_id || remote.device_id != *local.bootstrap_cloud_device_id) {
    return Status::conflict(std::string(kIdentityMismatch));
  }
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> received, locked(handle, [&](Database& db) {
                            return get_sync_cursor(db, received_watermark_key(remote.device_id));
                          }));
  if (received) {
    TAVRIN_ASSIGN_OR_RETURN(SyncWatermark w, parse_sync_watermark_text(*received));
    TAVRIN_RETURN_IF_ERROR(acknowledge_on_peer(peer, local.device_id, w));
  }
  TAVRIN_RETURN_IF_ERROR(locked(handle, [](Database& db) { return complete_sync_bootstrap(db); }));
  // The run that applied it was cut off before it let the peer know.
  cleanup_on_peer(peer, snapshot_id);
  return snapshot_id;
}

}  // namespace

Result<std::string> bootstrap_from_peer(DatabaseHandle& handle, const PeerAddress& peer, const SyncStatus& local,
                                        const SyncStatus& remote) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> applied, applied_snapshot(handle, local));
  if (applied) return resume_bootstrap(handle, peer, local, remote, *applied);

  TAVRIN_ASSIGN_OR_RETURN(SyncBootstrapInfo info,
                          call_peer_command<SyncBootstrapInfo>(peer, "prepare_sync_bootstrap", json::object()));
  if (info.cloud_device_id != remote.device_id) return Status::conflict(std::string(kIdentityMismatch));
  if (!plain_component(info.snapshot_id)) return Status::invalid_argument("Invalid bootstrap snapshot id");
  // The archive comes only from the peer's own route for this snapshot.
  if (info.download_url != "/api/sync/bootstrap/" + info.snapshot_id) {
    return Status::invalid_argument("Bootstrap download URL does not name the prepared snapshot");
  }
  TAVRIN_RETURN_IF_ERROR(
      locked(handle, [&](Database& db) { return begin_sync_bootstrap(db, info.cloud_device_id, info.snapshot_id); }));
  if (Status e = download_and_import(handle, peer, info); !e.ok()) {
    // Recording is best effort: the run fails with the first error anyway.
    (void)locked(handle, [&](Database& db) { return record_sync_bootstrap_error(db, e.message()); });
    // The next run asks for a new archive; this one is of no use.
    cleanup_on_peer(peer, info.snapshot_id);
    return e;
  }
  if (info.watermark) TAVRIN_RETURN_IF_ERROR(acknowledge_on_peer(peer, local.device_id, *info.watermark));
  TAVRIN_RETURN_IF_ERROR(locked(handle, [](Database& db) { return complete_sync_bootstrap(db); }));
  cleanup_on_peer(peer, info.snapshot_id);
  return info.snapshot_id;
}

}  // namespace tavrin::sync

// The bootstrap archive: a zip of this server's whole database (every row of
// every synced table as one packet, "snapshot.json") with every stored
// attachment file once ("assets/<sha256>") and a manifest that lists them
// ("manifest.json"), prepared for a new device to start from.
//
// Life of one archive (sync-bootstrap/<snapshot id>.zip in the data folder):
//   being written  prepare_sync_bootstrap writes it under a hidden
//                  temporary name beside the final one (".<id>.zip.tmp")
//   ready          flushed to the disk and renamed to its final name;
//                  prepare returned its SyncBootstrapInfo; downloadable any
//                  number of times over GET /api/sync/bootstrap/<id>
//   removed        cleanup_sync_bootstrap; or a failed build (the temporary
//                  file goes); or remove_stale_bootstrap_archives, once it
//                  is older than kBootstrapArchiveLifetime, and at start-up
//                  any temporary file (a build that a kill cut off)
// So the final name only ever holds a whole archive. Neither operation
// touches the bootstrap state of the database: that is the new device's
// business.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"
#include "db/sync/sync_records.h"

namespace tavrin::db {
class DatabaseHandle;
}
namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::db::sync {

// One asset row of the archive; several rows may share one hash (one file
// in the archive).
struct BootstrapAssetEntry {
  std::string sha256;
  std::string relative_path;  // relative to the data directory
  uint64_t size_bytes = 0;    // as the asset table records it
};

struct BootstrapManifest {
  uint32_t version = 1;
  std::string snapshot_id;
  std::string cloud_device_id;
  std::string created_at;
  std::string snapshot_sha256;  // of the exact bytes of snapshot.json
  std::vector<BootstrapAssetEntry> assets;
};

// What prepare_sync_bootstrap announces and the new device checks.
struct SyncBootstrapInfo {
  std::string snapshot_id;
  std::string cloud_device_id;
  std::string created_at;
  std::string download_url;  // "/api/sync/bootstrap/<snapshot id>"
  uint64_t size_bytes = 0;   // of the archive file
  std::string sha256;        // of the archive file
  uint64_t table_count = 0;
  uint64_t row_count = 0;
  uint64_t asset_count = 0;  // manifest rows, repeated hashes included
  uint64_t asset_bytes = 0;  // sizes of the files of all rows, saturating
  std::optional<SyncWatermark> watermark;
};

const jsonr::RecordShape<BootstrapAssetEntry>& record_shape(const BootstrapAssetEntry*);
const jsonr::RecordShape<BootstrapManifest>& record_shape(const BootstrapManifest*);
const jsonr::RecordShape<SyncBootstrapInfo>& record_shape(const SyncBootstrapInfo*);
// All eleven keys; `watermark` null when none.
void to_json(json& out, const SyncBootstrapInfo& info);

// The manifest text: members in record order, two blanks per level, no
// line break at the end.
std::string write_bootstrap_manifest_json(const BootstrapManifest& manifest);
// The whole text of manifest.json; only white space may follow the record.
Result<BootstrapManifest> parse_bootstrap_manifest_json(std::string_view text);
Result<SyncBootstrapInfo> parse_sync_bootstrap_info_value(const json& value);

// sync-bootstrap/<id>.zip under `data_dir`, the id in its lower-case
// hyphenated form, whichever of the four UUID forms names it (32 digits,
// hyphenated, in braces, urn:uuid:); "Invalid bootstrap snapshot id" for
// anything else. Shared by the build, the clean-up and the download route.
Result<std::filesystem::path> sync_bootstrap_archive_path(const std::filesystem::path& data_dir,
                                                          std::string_view snapshot_id);

// Builds a new archive (removing expired ones first). Holds the connection
// lock only while the snapshot and the asset rows are read (in one
// transaction); the files are packed without it. Requires: the caller
// does not hold the connection lock.
// Errors: the snapshot builder's, "Unsafe attachment path in bootstrap
// archive", "Bootstrap asset is missing: <relativePath>", "Bootstrap asset
// hash mismatch: <relativePath>", the zip writer's and the system's texts.
Result<SyncBootstrapInfo> prepare_sync_bootstrap(DatabaseHandle& handle);
// Removes the archive of `snapshot_id` when there is one (none: success).
Status cleanup_sync_bootstrap(const std::filesystem::path& data_dir, std::string_view snapshot_id);

// How long a ready archive is kept when its new device never asks for its
// removal: that device downloads it right after asking for it, so an older
// one belongs to a bootstrap that was cut off.
inline constexpr std::chrono::hours kBootstrapArchiveLifetime{24};

enum class ArchiveSweep {
  kAtStart,      // nothing is being built: temporary files of any age go too
  kWhileServing  // builds may be under way: only what passed the lifetime
};
// Removes from sync-bootstrap/ the archives and temporary archives last
// modified kBootstrapArchiveLifetime or longer ago; at start also every
// temporary archive and every archive that does not open as a whole zip
// (written in place by an older build that was cut off). Only names the
// build writes, only regular files (links are left alone), and nothing when
// the folder is a link. Best effort; the number removed.
size_t remove_stale_bootstrap_archives(const std::filesystem::path& data_dir, ArchiveSweep when);

// prepare_sync_bootstrap and cleanup_sync_bootstrap; both without the
// connection lock.
void register_bootstrap_commands(commands::CommandRegistry& r);

}  // namespace tavrin::db::sync

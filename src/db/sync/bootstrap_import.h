// The import of a downloaded bootstrap archive into this database.
//
// Order, and what a failure at each stage leaves:
//   1 read     manifest.json and snapshot.json are read and checked against
//              the announcement (ids, counts, digest, statistics)
//   2 check    every attachment entry is there, is a plain file and stays
//              within its declared size and the announced total; every
//              destination is a safe path inside <data>/assets, and one
//              that exists already holds the same bytes
//   3 stage    each distinct attachment is extracted under
//              <staging>/assets/<sha256> and its digest checked
//   4 apply    the snapshot replaces the database (one transaction)
//   5 place    each manifest row's file is copied beside its destination,
//              checked and renamed into place
// Stages 1 and 2 write nothing; until stage 4 the database is untouched;
// a failure in stage 5 keeps the applied snapshot and the files placed so
// far. Staged files stay for the caller to remove with the staging folder.
#pragma once

#include <filesystem>

#include "common/status.h"

namespace tavrin::db {
class DatabaseHandle;
}

namespace tavrin::db::sync {

struct SyncBootstrapInfo;

// Entry size limits, checked before anything is read.
inline constexpr uint64_t kMaxManifestBytes = uint64_t{16} << 20;
inline constexpr uint64_t kMaxSnapshotBytes = uint64_t{1} << 30;

// Error texts of its own: "specified file not found in archive", "Bootstrap
// manifest does not match the prepared snapshot", "Bootstrap database
// payload checksum mismatch", "Bootstrap database statistics do not
// match", "Bootstrap archive entry is too large: <entry>", "Bootstrap
// attachment is missing: <hash>", "Bootstrap attachment checksum mismatch:
// <hash>", "Unsafe attachment path in bootstrap archive", "A different
// local file already exists at <relativePath>", "Copied attachment
// checksum mismatch: <relativePath>"; otherwise the zip reader's, the JSON
// reader's, the apply step's or the system's text.
// Requires: the caller does not hold the connection lock (taken here for
// the apply step alone); the bootstrap is in progress for this snapshot.
Status import_sync_bootstrap(DatabaseHandle& handle, const SyncBootstrapInfo& expected,
                             const std::filesystem::path& archive_path, const std::filesystem::path& staging_dir);

}  // namespace tavrin::db::sync

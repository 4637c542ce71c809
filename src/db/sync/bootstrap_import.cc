// The bootstrap import (see bootstrap_import.h for its stages).
#include "db/sync/bootstrap_import.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/crypto.h"
#include "db/handle.h"
#include "db/sync/asset_transfer.h"
#include "db/sync/bootstrap.h"
#include "db/sync/bootstrap_archive.h"
#include "db/sync/sync_files.h"
#include "db/sync/zip_archive.h"
#include "platform/files.h"

namespace tavrin::db::sync {

namespace {

namespace fs = std::filesystem;

// Brings a downloaded bootstrap archive into this server: database rows first, then attachment
// files. import_sync_bootstrap checks the manifest against the announced info and the snapshot
// against the manifest, then each attachment entry and destination, and only after that writes to
// the staging folder. The snapshot is applied once all attachments are staged with the right hash,
// and `place` then copies them to their destinations. The first error ends the import.
constexpr std::string_view kNotFound = "specified file not found in archive";

Status too_large(std::string_view entry) {
  return Status::too_large("Bootstrap archive entry is too large: " + std::string(entry));
}
Status unsafe() { return Status::forbidden(std::string(kUnsafeAttachmentPath)); }

// A named entry that must be a plain file within `limit` bytes.
Result<const ZipReader::Entry*> find_entry(const ZipReader& zip, std::string_view name, uint64_t limit) {
  // The pointer refers to an entry of `zip` and must not outlive it. An entry of unknown size is
  // refused like one over the limit, so callers may rely on e->size.
  const ZipReader::Entry* e = zip.find(name);
  if (e == nullptr) return Status::not_found(std::string(kNotFound));
  if (!e->regular) return unsafe();
  if (!e->size_known || e->size > limit) return too_large(name);
  return e;
}

// The whole entry, read no further than its declared size.
Result<std::string> read_small_entry(ZipReader& zip, const ZipReader::Entry& e) {
  // Memory is reserved from the declared size, so the entry must have passed find_entry with a
  // limit first.
  std::string out;
  out.reserve(e.size);
  TAVRIN_RETURN_IF_ERROR(zip.read(e, e.size, "Bootstrap archive entry is too large: " + e.name,
                                  [&](std::string_view piece) -> Status {
                                    out.append(piece);
                                    return Status();
                                  }));
  return out;
}

// Writes piece by piece, so a large attachment is never whole in memory. A failed write is handed
// back to zip.read as the status of the piece.
Status extract_to(ZipReader& zip, const ZipReader::Entry& e, const fs::path& dest) {
  TAVRIN_ASSIGN_OR_RETURN(platform::FileWriter out, platform::FileWriter::create(dest));
  TAVRIN_RETURN_IF_ERROR(zip.read(e, e.size, "Bootstrap archive entry is too large: " + e.name,
                                  [&](std::string_view piece) { return out.write(piece); }));
  return out.sync_and_close();
}

// One distinct attachment of the archive.
struct Staged {
  std::string sha256;
  // Points into the ZipReader, which therefore has to live as long as the staging does.
  const ZipReader::Entry* entry = nullptr;
  fs::path path;
};


// A link whose target is gone counts as existing here; following it would report the destination
// as free.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The destination holds these exact bytes already (true), nothing (false),
// or something else (the error).
Result<bool> destination_holds(const fs::path& dest, const BootstrapAssetEntry& row) {
  if (!exists_no_follow(dest)) return false;
  std::error_code ec;
  // A link is refused before anything is hashed, even if its target has the right content.
  if (fs::is_symlink(fs::symlink_status(dest, ec))) return unsafe();
  // Matching content counts as already placed, so a file left by an earlier import is no conflict.
  TAVRIN_ASSIGN_OR_RETURN(std::string digest, sha256_file_hex(dest));
  if (digest != row.sha256) {
    return Status::conflict("A different local file already exists at " + row.relative_path);
  }
  return true;
}

// Puts one manifest row's file in place, checked again now that its
// folders are made.
Status place(const fs::path& data_dir, const std::string& snapshot_id, const BootstrapAssetEntry& row,
             const fs::path& source) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path dest, safe_attachment_destination(data_dir, row.relative_path));
  TAVRIN_ASSIGN_OR_RETURN(bool there, destination_holds(dest, row));
  if (there) return Status();
  // The temporary file lies beside the destination, so the rename below stays within one file
  // system and the final name never shows a half-copied file.
  TAVRIN_ASSIGN_OR_RETURN(fs::path temp,
                          join_safe_relative_path(dest.parent_path(), "bootstrap-" + snapshot_id + ".tmp"));
  if (temp.parent_path() != dest.parent_path()) return unsafe();
  TAVRIN_ASSIGN_OR_RETURN(std::string digest, copy_to_temp_file(source, temp));
  std::error_code ec;
  // The digest is the one copy_to_temp_file gave for this copy, so a staged file that changed
  // after its first check is caught before it gets its final name.
  if (digest != row.sha256) {
    fs::remove(temp, ec);
    return Status::conflict("Copied attachment checksum mismatch: " + row.relative_path);
  }
  fs::rename(temp, dest, ec);
  if (ec) {
    fs::remove(temp, ec);
    return file_system_error(ec);
  }
  return Status();
}

}  // namespace

Status import_sync_bootstrap(DatabaseHandle& handle, const SyncBootstrapInfo& expected, const fs::path& archive_path,
                             const fs::path& staging_dir) {
  const fs::path& data_dir = handle.data_dir();
  TAVRIN_ASSIGN_OR_RETURN(ZipReader zip, ZipReader::open(archive_path));

  // 1. Manifest and snapshot.
  TAVRIN_ASSIGN_OR_RETURN(const ZipReader::Entry* manifest_entry, find_entry(zip, "manifest.json", kMaxManifestBytes));
  TAVRIN_ASSIGN_OR_RETURN(std::string manifest_text, read_small_entry(zip, *manifest_entry));
  TAVRIN_ASSIGN_OR_RETURN(BootstrapManifest manifest, parse_bootstrap_manifest_json(manifest_text));
  // asset_count is compared with the manifest's rows, repeated hashes included, just as the build
  // counted them.
  if (manifest.version != 1 || manifest.snapshot_id != expected.snapshot_id ||
      manifest.cloud_device_id != expected.cloud_device_id || manifest.assets.size() != expected.asset_count) {
    return Status::conflict("Bootstrap manifest does not match the prepared snapshot");
  }
  TAVRIN_ASSIGN_OR_RETURN(const ZipReader::Entry* snapshot_entry, find_entry(zip, "snapshot.json", kMaxSnapshotBytes));
  SyncBootstrapPacket snapshot;
  {
    TAVRIN_ASSIGN_OR_RETURN(std::string snapshot_text, read_small_entry(zip, *snapshot_entry));
    // The hash is checked before parsing, as the parser takes the text over. The inner block ends
    // the life of the string before the attachments are handled.
    if (sha256_hex(snapshot_text) != manifest.snapshot_sha256) {
      return Status::conflict("Bootstrap database payload checksum mismatch");
    }
    TAVRIN_ASSIGN_OR_RETURN(snapshot, parse_sync_bootstrap_packet_text(std::move(snapshot_text)));
  }
  if (snapshot.table_count != expected.table_count || snapshot.row_count != expected.row_count) {
    return Status::conflict("Bootstrap database statistics do not match");
  }

  // 2. Every attachment entry and destination, before anything is written.
  const fs::path staged_dir = staging_dir / "assets";
  std::map<std::string, Staged> distinct;
  uint64_t entry_bytes = 0;
  for (const BootstrapAssetEntry& row : manifest.assets) {
    if (distinct.count(row.sha256) != 0) continue;
    const std::string name = "assets/" + row.sha256;
    const ZipReader::Entry* e = zip.find(name);
    if (e == nullptr) return Status::not_found("Bootstrap attachment is missing: " + row.sha256);
    if (!e->regular) return unsafe();
    // The distinct entries together may not exceed the announced asset_bytes. With 100 announced
    // and 60 used, an entry of 50 is refused because 50 > 40. std::min keeps the subtraction from
    // going below zero.
    if (!e->size_known || e->size > expected.asset_bytes - std::min(entry_bytes, expected.asset_bytes)) {
      return too_large(name);
    }
    entry_bytes += e->size;
    TAVRIN_ASSIGN_OR_RETURN(fs::path staged, join_safe_relative_path(staged_dir, row.sha256));
    // The hash comes from the manifest and serves as a file name here; a value with a slash in it
    // would end up under another parent folder.
    if (staged.parent_path() != staged_dir) return unsafe();
    distinct.emplace(row.sha256, Staged{row.sha256, e, std::move(staged)});
  }
  // This loop takes every row, also those with a repeated hash, because each has its own
  // destination. Whether the file is there already does not matter yet; only an error counts.
  for (const BootstrapAssetEntry& row : manifest.assets) {
    TAVRIN_ASSIGN_OR_RETURN(fs::path dest, check_attachment_destination(data_dir, row.relative_path));
    TAVRIN_RETURN_IF_ERROR(destination_holds(dest, row).status());
  }

  // 3. Stage each distinct attachment, in archive order (one pass).
  TAVRIN_RETURN_IF_ERROR(platform::create_private_dirs(staged_dir));
  std::vector<const Staged*> order;
  // The map is sorted by hash, so the order has to be made anew from the ordinals. Pointers to map
  // elements stay valid, and nothing is inserted after this.
  for (const auto& [hash, s] : distinct) order.push_back(&s);
  std::sort(order.begin(), order.end(),
            [](const Staged* a, const Staged* b) { return a->entry->ordinal < b->entry->ordinal; });
  for (const Staged* s : order) {
    TAVRIN_RETURN_IF_ERROR(extract_to(zip, *s->entry, s->path));
    // Hashed from the staged file and not from the stream, so the check covers what reached the
    // disk.
    TAVRIN_ASSIGN_OR_RETURN(std::string digest, sha256_file_hex(s->path));
    if (digest != s->sha256) return Status::conflict("Bootstrap attachment checksum mismatch: " + s->sha256);
  }

  // 4. Apply.
  {
    // The lock is held for the apply alone; extracting before it and placing after it go on
    // without it.
    std::lock_guard lock(handle.connection_mutex());
    TAVRIN_RETURN_IF_ERROR(apply_bootstrap_snapshot(handle.connection(), expected.snapshot_id, std::move(snapshot)));
  }
  // Drops whatever the moved-from packet still holds before the copying starts.
  snapshot = {};

  // 5. Place.
  for (const BootstrapAssetEntry& row : manifest.assets) {
    // `at` finds each hash, as step 2 entered them all. Rows that share a hash are copied from the
    // same staged file, which is why staged files are copied and not moved; none is removed here.
    TAVRIN_RETURN_IF_ERROR(place(data_dir, expected.snapshot_id, row, distinct.at(row.sha256).path));
  }
  return Status();
}

}  // namespace tavrin::db::sync

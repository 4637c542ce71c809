// The bootstrap archive: its records, its build and clean-up, and the rule
// that names its file (see bootstrap_archive.h).
#include "db/sync/bootstrap_archive.h"

#include <cctype>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "common/crypto.h"
#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/time.h"
#include "db/assets/assets.h"
#include "db/database.h"
#include "db/handle.h"
#include "db/sync/bootstrap.h"
#include "db/sync/sync_files.h"
#include "db/sync/zip_archive.h"
#include "db/transaction.h"
#include "platform/files.h"

namespace tavrin::db::sync {

namespace {

using jsonr::Presence;

// Packs one state of the database and the attachment files it names into a zip, and later deletes
// that zip on request or by age. prepare_sync_bootstrap reads the packet and the asset rows under
// the connection lock; after that it hashes the packet text, lists the rows in a manifest and
// hands both to write_archive, which packs under a temporary name and then renames. The path rule,
// the temporary name and the name tests of the sweep have to agree, because the sweep picks files
// by name. No build is remembered in memory, so clean-up works from the data folder and an id
// alone.
constexpr std::string_view kDownloadPrefix = "/api/sync/bootstrap/";
constexpr std::string_view kArchiveFolder = "sync-bootstrap";
constexpr size_t kCopyPiece = 8192;

// Asset rows whose files live under the data directory, in byte order of
// hash and path.
constexpr std::string_view kSelectAssets =
    "SELECT sha256,relative_path,COALESCE(size_bytes,0) FROM assets WHERE sha256 IS NOT NULL AND sha256 <> '' AND "
    "COALESCE(import_source,'') NOT IN ('url','local') ORDER BY sha256 COLLATE BINARY, relative_path COLLATE BINARY";

// The pointer to member names the field to fill, so one function serves sizeBytes of an asset row
// and both byte totals of SyncBootstrapInfo.
template <class T>
Status read_u64(jsonr::Reader& r, T& record, uint64_t T::*member) {
  return r.read(record.*member, "u64");
}

// Runs on the caller's connection and inside its transaction. The query's order carries over into
// the manifest and puts rows with the same hash next to each other.
Result<std::vector<BootstrapAssetEntry>> read_asset_rows(Database& db) {
  std::vector<BootstrapAssetEntry> out;
  Stmt s = db.statement(kSelectAssets);
  TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
    BootstrapAssetEntry e;
    e.sha256 = s.text(0);
    e.relative_path = s.text(1);
    const int64_t size = s.int64(2);
    // A NULL size arrives as 0 through COALESCE, and a negative one is turned into 0 here: cast
    // directly, -1 would become the largest uint64_t. The value only goes into the manifest;
    // pack_archive measures the file itself.
    e.size_bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
    out.push_back(std::move(e));
    return Status();
  }));
  return out;
}


// The test subtracts instead of adding, so it cannot wrap itself. With a three below the maximum
// and b = 5, 5 > 3 holds and the maximum is returned; with b = 3 the sum is exactly the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The snapshot and its asset rows as one moment.
struct Snapshot {
  SyncBootstrapPacket packet;
  std::vector<BootstrapAssetEntry> assets;
};

// Lock first, transaction second: locals are destroyed in reverse order, so on an early return the
// transaction ends while the mutex is still held.
Result<Snapshot> read_snapshot(DatabaseHandle& handle, const std::string& snapshot_id) {
  std::lock_guard lock(handle.connection_mutex());
  Database& db = handle.connection();
  // Both reads below belong to this one transaction. Split over two, a row added in between could
  // be in the manifest and not in the packet, or the other way round.
  TAVRIN_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TxnMode::kImmediate, "prepare_bootstrap"));
  Snapshot out;
  TAVRIN_ASSIGN_OR_RETURN(out.packet, build_sync_bootstrap_packet(db, snapshot_id));
  TAVRIN_ASSIGN_OR_RETURN(out.assets, read_asset_rows(db));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return out;
}

// Copies one checked attachment file into the current entry.
Status copy_into_entry(ZipWriter& zip, const std::filesystem::path& source) {
  TAVRIN_ASSIGN_OR_RETURN(platform::FileReader in,
                          platform::FileReader::open(source, {.no_follow = true, .regular_only = true}));
  // One piece is held in memory at a time, whatever the file's size. With full reads a file of
  // 20000 bytes goes through as 8192, 8192 and 3616 bytes, and the next read gives 0 and ends the
  // loop.
  char buf[kCopyPiece];
  while (true) {
    TAVRIN_ASSIGN_OR_RETURN(size_t n, in.read(buf, sizeof buf));
    if (n == 0) return Status();
    TAVRIN_RETURN_IF_ERROR(zip.write(std::string_view(buf, n)));
  }
}

// Packs the archive into `file`; gives assetBytes.
Result<uint64_t> pack_archive(const std::filesystem::path& data_dir, platform::FileWriter& file,
                              const std::string& manifest_text, const std::string& snapshot_text,
                              const std::vector<BootstrapAssetEntry>& assets) {
  // The zip writer works on the descriptor of `file`, so `file` has to stay open until
  // zip.finish() has returned.
  TAVRIN_ASSIGN_OR_RETURN(ZipWriter zip, ZipWriter::begin(file.fd()));
  // Each entry is started with its size, before its content. That is why both texts are complete
  // strings by now and why attachments are measured before they are copied.
  TAVRIN_RETURN_IF_ERROR(zip.start_entry("manifest.json", manifest_text.size()));
  TAVRIN_RETURN_IF_ERROR(zip.write(manifest_text));
  TAVRIN_RETURN_IF_ERROR(zip.start_entry("snapshot.json", snapshot_text.size()));
  TAVRIN_RETURN_IF_ERROR(zip.write(snapshot_text));
  std::set<std::string> stored;
  uint64_t asset_bytes = 0;
  for (const BootstrapAssetEntry& e : assets) {
    // Every row is checked, also when its content is already packed.
    TAVRIN_RETURN_IF_ERROR(join_safe_relative_path(data_dir, e.relative_path).status());
    // Only the relative path is filled in: the lookup is made for a path, and the remaining fields
    // keep their defaults.
    assets::Asset row;
    row.relative_path = e.relative_path;
    auto source = assets::resolve_existing_asset_path(data_dir, row);
    // One missing file fails the whole build; no row is skipped, since the manifest text already
    // written lists them all.
    if (!source) return Status::not_found("Bootstrap asset is missing: " + e.relative_path);
    // The file is hashed before its entry is started, so content that no longer matches its row
    // stops the build instead of being packed under the wrong hash.
    TAVRIN_ASSIGN_OR_RETURN(std::string digest, sha256_file_hex(*source));
    if (digest != e.sha256) return Status::conflict("Bootstrap asset hash mismatch: " + e.relative_path);
    std::error_code ec;
    // Taken from the disk and not from e.size_bytes, which is only what the table recorded.
    const uint64_t size = std::filesystem::file_size(*source, ec);
    if (ec) return file_system_error(ec);
    // Added before the test for repeated content, so each row counts. Two rows that share one file
    // of 500 bytes give 1000 here while 500 bytes are packed; the import uses the total as an
    // upper limit for the distinct entries.
    asset_bytes = saturating_add(asset_bytes, size);
    // insert gives false in `second` when the hash is already there. The entry is named by the
    // hash, so packing it again would put two entries of one name into the zip.
    if (!stored.insert(e.sha256).second) continue;
    TAVRIN_RETURN_IF_ERROR(zip.start_entry("assets/" + e.sha256, size));
    TAVRIN_RETURN_IF_ERROR(copy_into_entry(zip, *source));
  }
  // The order matters: the zip has to be completed before the file is flushed and closed, and
  // write_archive renames only after both have succeeded.
  TAVRIN_RETURN_IF_ERROR(zip.finish());
  TAVRIN_RETURN_IF_ERROR(file.sync_and_close());
  return asset_bytes;
}

// The name an archive has while it is written: hidden, beside the final
// name, which the download route alone serves. The snapshot id is new, so
// no other build uses it.
std::filesystem::path temporary_archive_path(const std::filesystem::path& archive) {
  // Keeping the folder means the later rename stays within one file system.
  // is_temporary_archive_name recognises exactly this form, so the two have to change together.
  return archive.parent_path() / ("." + archive.filename().string() + ".tmp");
}

// Writes the archive under its temporary name and gives it its final name
// only once it is whole and on the disk; a failed build leaves neither.
// Gives assetBytes.
Result<uint64_t> write_archive(const std::filesystem::path& data_dir, const std::filesystem::path& path,
                               const std::string& manifest_text, const std::string& snapshot_text,
                               const std::vector<BootstrapAssetEntry>& assets) {
  TAVRIN_RETURN_IF_ERROR(platform::create_private_dirs(path.parent_path()));
  const std::filesystem::path temp = temporary_archive_path(path);
  // With `exclusive` an existing file of this name is an error. That error returns before the
  // removal below, so a file this call did not create is left in place.
  TAVRIN_ASSIGN_OR_RETURN(platform::FileWriter file, platform::FileWriter::create(temp, {.exclusive = true}));
  // Kept in a variable and not returned at once on error, because the temporary file still has to
  // be removed. A failed rename is put into the same variable and takes the same way out.
  Result<uint64_t> asset_bytes = pack_archive(data_dir, file, manifest_text, snapshot_text, assets);
  if (asset_bytes.ok()) {
    if (Status st = platform::rename_durably(temp, path); !st.ok()) asset_bytes = st;
  }
  if (!asset_bytes.ok()) {
    std::error_code ec;
    // The removal has its own error code, which is dropped, so the caller gets the error that
    // stopped the build.
    std::filesystem::remove(temp, ec);
  }
  return asset_bytes;
}

// The names the build writes in the archive folder: "<id>.zip", the id in
// the lower-case form sync_bootstrap_archive_path gives, and its
// temporary name.
bool is_archive_name(std::string_view name) {
  if (!name.ends_with(".zip")) return false;
  const std::string_view id = name.substr(0, name.size() - 4);
  // Upper-case ids are refused because the path rule writes lower case only; such a file did not
  // come from the build and is not the sweep's to delete. The cast keeps a negative char out of
  // isupper, which is undefined for it.
  for (char c : id) {
    if (std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return is_uuid(id);
}

// The five characters are the leading dot and ".tmp". For ".a.zip.tmp", ten long, substr(1, 5)
// gives "a.zip", which then has to pass as an archive name.
bool is_temporary_archive_name(std::string_view name) {
  return name.size() > 5 && name.front() == '.' && name.ends_with(".tmp") &&
         is_archive_name(name.substr(1, name.size() - 5));
}

// symlink_status describes the link and not its target, so a link to a regular file gives false. A
// failed lookup also gives false, and the sweep passes over the entry.
bool is_plain_archive_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec));
}

// True for an empty text too; the caller tests for 32 characters first.
bool hex_digits(std::string_view text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// The shape is built on the first call and kept for the life of the process: it is never deleted,
// so the returned reference stays valid even while statics are being destroyed. The other two
// shapes work the same way.
const jsonr::RecordShape<BootstrapAssetEntry>& record_shape(const BootstrapAssetEntry*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<BootstrapAssetEntry>("struct BootstrapAssetEntry");
    s->field<&BootstrapAssetEntry::sha256>("sha256", Presence::kRequired)
        .field<&BootstrapAssetEntry::relative_path>("relativePath", Presence::kRequired)
        .member("sizeBytes", Presence::kRequired, [](jsonr::Reader& r, BootstrapAssetEntry& e) {
          return read_u64(r, e, &BootstrapAssetEntry::size_bytes);
        });
    return s;
  }();
  return *shape;
}

// The keys are spelled a second time in write_bootstrap_manifest_json. A member added or renamed
// has to change in both, or the import cannot read what the build writes.
const jsonr::RecordShape<BootstrapManifest>& record_shape(const BootstrapManifest*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<BootstrapManifest>("struct BootstrapManifest");
    s->field<&BootstrapManifest::version>("version", Presence::kRequired)
        .field<&BootstrapManifest::snapshot_id>("snapshotId", Presence::kRequired)
        .field<&BootstrapManifest::cloud_device_id>("cloudDeviceId", Presence::kRequired)
        .field<&BootstrapManifest::created_at>("createdAt", Presence::kRequired)
        .field<&BootstrapManifest::snapshot_sha256>("snapshotSha256", Presence::kRequired)
        .field<&BootstrapManifest::assets>("assets", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// The same eleven keys that to_json writes. Only watermark may be absent when reading, while
// writing puts it in each time.
const jsonr::RecordShape<SyncBootstrapInfo>& record_shape(const SyncBootstrapInfo*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncBootstrapInfo>("struct SyncBootstrapInfo");
    s->field<&SyncBootstrapInfo::snapshot_id>("snapshotId", Presence::kRequired)
        .field<&SyncBootstrapInfo::cloud_device_id>("cloudDeviceId", Presence::kRequired)
        .field<&SyncBootstrapInfo::created_at>("createdAt", Presence::kRequired)
        .field<&SyncBootstrapInfo::download_url>("downloadUrl", Presence::kRequired)
        .member("sizeBytes", Presence::kRequired,
                [](jsonr::Reader& r, SyncBootstrapInfo& i) { return read_u64(r, i, &SyncBootstrapInfo::size_bytes); })
        .field<&SyncBootstrapInfo::sha256>("sha256", Presence::kRequired)
        .field<&SyncBootstrapInfo::table_count>("tableCount", Presence::kRequired)
        .field<&SyncBootstrapInfo::row_count>("rowCount", Presence::kRequired)
        .field<&SyncBootstrapInfo::asset_count>("assetCount", Presence::kRequired)
        .member("assetBytes", Presence::kRequired,
                [](jsonr::Reader& r, SyncBootstrapInfo& i) { return read_u64(r, i, &SyncBootstrapInfo::asset_bytes); })
        .field<&SyncBootstrapInfo::watermark>("watermark", Presence::kOptional);
    return s;
  }();
  return *shape;
}

void to_json(json& out, const SyncBootstrapInfo& info) {
  out = json::object();
  out["snapshotId"] = info.snapshot_id;
  out["cloudDeviceId"] = info.cloud_device_id;
  out["createdAt"] = info.created_at;
  out["downloadUrl"] = info.download_url;
  out["sizeBytes"] = info.size_bytes;
  out["sha256"] = info.sha256;
  out["tableCount"] = info.table_count;
  out["rowCount"] = info.row_count;
  out["assetCount"] = info.asset_count;
  out["assetBytes"] = info.asset_bytes;
  // Both branches are wrapped in json because the conditional operator needs one common type.
  out["watermark"] = info.watermark ? json(*info.watermark) : json(nullptr);
}

// The members are appended as text in the order of these calls, without blanks;
// indent_compact_json lays out the finished text at the end. No assets gives an empty list, not a
// missing key.
std::string write_bootstrap_manifest_json(const BootstrapManifest& m) {
  std::string t = "{";
  jsontext::append_key(t, "version");
  jsontext::append(t, m.version);
  t += ',';
  jsontext::append_key(t, "snapshotId");
  jsontext::append(t, m.snapshot_id);
  t += ',';
  jsontext::append_key(t, "cloudDeviceId");
  jsontext::append(t, m.cloud_device_id);
  t += ',';
  jsontext::append_key(t, "createdAt");
  jsontext::append(t, m.created_at);
  t += ',';
  jsontext::append_key(t, "snapshotSha256");
  jsontext::append(t, m.snapshot_sha256);
  t += ',';
  jsontext::append_key(t, "assets");
  t += '[';
  for (size_t i = 0; i < m.assets.size(); ++i) {
    if (i > 0) t += ',';
    t += '{';
    jsontext::append_key(t, "sha256");
    jsontext::append(t, m.assets[i].sha256);
    t += ',';
    jsontext::append_key(t, "relativePath");
    jsontext::append(t, m.assets[i].relative_path);
    t += ',';
    jsontext::append_key(t, "sizeBytes");
    jsontext::append(t, m.assets[i].size_bytes);
    t += '}';
  }
  t += "]}";
  return indent_compact_json(t);
}

// The null pointer only selects the record_shape overload; nothing is read through it.
Result<BootstrapManifest> parse_bootstrap_manifest_json(std::string_view text) {
  return jsonr::parse_record_text(record_shape(static_cast<const BootstrapManifest*>(nullptr)), text);
}

Result<SyncBootstrapInfo> parse_sync_bootstrap_info_value(const json& value) {
  return jsonr::parse_record_value(record_shape(static_cast<const SyncBootstrapInfo*>(nullptr)), value);
}

Result<std::filesystem::path> sync_bootstrap_archive_path(const std::filesystem::path& data_dir,
                                                          std::string_view snapshot_id) {
  std::string_view id = snapshot_id;
  // 45 is the nine characters of "urn:uuid:" plus a hyphenated UUID of 36. In the same way 38
  // below is 36 plus two braces. Either wrapper leaves 36 characters, so the form with 32 digits
  // is accepted only bare.
  if (id.size() == 45 && id.starts_with("urn:uuid:")) {
    id.remove_prefix(9);
  } else if (id.size() == 38 && id.front() == '{' && id.back() == '}') {
    id = id.substr(1, 36);
  }
  std::string digits;
  // Both accepted forms are reduced to the bare digits, from which the name is built afresh.
  if (id.size() == 32 && hex_digits(id)) {
    digits = std::string(id);
  } else if (is_uuid(id)) {
    for (char c : id) {
      if (c != '-') digits += c;
    }
  } else {
    return Status::invalid_argument("Invalid bootstrap snapshot id");
  }
  // One file per UUID, whichever form names it.
  std::string name;
  // Hyphens go in before digits 8, 12, 16 and 20, which gives groups of 8, 4, 4, 4 and 12.
  // "0123456789abcdef0123456789ABCDEF" becomes "01234567-89ab-cdef-0123-456789abcdef".
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) name += '-';
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i])));
  }
  return data_dir / kArchiveFolder / (name + ".zip");
}

// The connection lock is released when read_snapshot returns; turning the packet into text,
// hashing and packing all work on the copy it gave back.
Result<SyncBootstrapInfo> prepare_sync_bootstrap(DatabaseHandle& handle) {
  const std::string snapshot_id = new_uuid_v4();
  TAVRIN_ASSIGN_OR_RETURN(Snapshot snap, read_snapshot(handle, snapshot_id));
  // Made into text once: this string is both hashed for the manifest and packed as snapshot.json,
  // so the hash covers the exact bytes the import reads.
  const std::string snapshot_text = compact_text(snap.packet);
  BootstrapManifest manifest;
  manifest.snapshot_id = snapshot_id;
  manifest.cloud_device_id = snap.packet.packet.device.device_id;
  manifest.created_at = now_rfc3339();
  manifest.snapshot_sha256 = sha256_hex(snapshot_text);
  manifest.assets = std::move(snap.assets);
  const std::string manifest_text = write_bootstrap_manifest_json(manifest);

  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path path, sync_bootstrap_archive_path(handle.data_dir(), snapshot_id));
  // Archives of new devices that never came back for them.
  (void)remove_stale_bootstrap_archives(handle.data_dir(), ArchiveSweep::kWhileServing);
  // The old archives are swept before this one is written, and the outcome of the sweep is
  // ignored, so a failure there does not stop a build.
  TAVRIN_ASSIGN_OR_RETURN(uint64_t asset_bytes,
                          write_archive(handle.data_dir(), path, manifest_text, snapshot_text, manifest.assets));
  SyncBootstrapInfo info;
  std::error_code ec;
  // Size and hash are read back from the file under its final name, so they describe what a
  // download delivers.
  info.size_bytes = std::filesystem::file_size(path, ec);
  if (ec) return file_system_error(ec);
  TAVRIN_ASSIGN_OR_RETURN(info.sha256, sha256_file_hex(path));
  info.snapshot_id = snapshot_id;
  info.cloud_device_id = manifest.cloud_device_id;
  info.created_at = manifest.created_at;
  info.download_url = std::string(kDownloadPrefix) + snap.packet.packet.packet_id;
  info.table_count = snap.packet.table_count;
  info.row_count = snap.packet.row_count;
  // Counted in the manifest, because snap.assets was moved from above.
  info.asset_count = manifest.assets.size();
  info.asset_bytes = asset_bytes;
  info.watermark = snap.packet.packet.watermark;
  return info;
}

Status cleanup_sync_bootstrap(const std::filesystem::path& data_dir, std::string_view snapshot_id) {
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path path, sync_bootstrap_archive_path(data_dir, snapshot_id));
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  // Nothing at the path, or a failed lookup, counts as done. A link does count as present, and
  // remove takes away the link and not its target.
  if (ec || !std::filesystem::exists(status)) return Status();
  // remove gives false without an error when the file vanished after the lookup; that is success
  // as well.
  if (!std::filesystem::remove(path, ec) && ec) return file_system_error(ec);
  return Status();
}

// Two passes: the first goes by age and runs in both modes, the second only at start-up and looks
// at what each remaining file is.
size_t remove_stale_bootstrap_archives(const std::filesystem::path& data_dir, ArchiveSweep when) {
  const auto folder = platform::anchored_folder(data_dir, kArchiveFolder);
  if (!folder) return 0;
  size_t removed = platform::remove_stale_files(
      *folder, [](std::string_view name) { return is_archive_name(name) || is_temporary_archive_name(name); },
      kBootstrapArchiveLifetime);
  // While serving, a young temporary file may belong to a build in progress, so only age may
  // decide.
  if (when == ArchiveSweep::kWhileServing) return removed;
  // Nothing is being written before the server serves: a temporary archive
  // is a build that was cut off, and a final name that does not open as a
  // whole archive was written in place by an older build that was.
  std::error_code ec;
  // `ec` belongs to the iteration, and an error there ends the loop with the count so far.
  // Removals use remove_ec, so one file that cannot be deleted does not stop the rest.
  for (std::filesystem::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!is_plain_archive_file(entry.path())) continue;
    const bool cut_off =
        is_temporary_archive_name(name) || (is_archive_name(name) && !ZipReader::open(entry.path()).ok());
    std::error_code remove_ec;
    if (cut_off && std::filesystem::remove(entry.path(), remove_ec)) ++removed;
  }
  return removed;
}

namespace {

// Both manage their own storage: the snapshot reads on a connection of its
// own, the archives lie in the data folder.
constexpr ops::OperationEntry kBootstrapOperations[] = {
    ops::call_with<[](commands::CommandContext& ctx) { return prepare_sync_bootstrap(ctx.handle()); }>({
        .name = "prepare_sync_bootstrap",
        .summary = "Packs the whole database and its attachment files into a bootstrap archive for a new device.",
        .lock = commands::LockMode::kNone,
    }),
    ops::call_with<[](commands::CommandContext& ctx, const std::string& snapshot_id) -> Result<bool> {
      TAVRIN_RETURN_IF_ERROR(cleanup_sync_bootstrap(ctx.handle().data_dir(), snapshot_id));
      // Also true when there was no archive, since the clean-up treats that as success.
      return true;
    }, "snapshotId">({
        .name = "cleanup_sync_bootstrap",
        .summary = "Removes a prepared bootstrap archive.",
        .lock = commands::LockMode::kNone,
    }),
};

}  // namespace

// Has to run for the two operations in the table above to be reachable through the registry.
void register_bootstrap_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, kBootstrapOperations);
}

}  // namespace tavrin::db::sync

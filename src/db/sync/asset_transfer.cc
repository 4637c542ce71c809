// Attachment transfer by content hash (see asset_transfer.h).
#include "db/sync/asset_transfer.h"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "db/assets/assets.h"
#include "db/handle.h"
#include "db/database.h"
#include "db/sync/sync_files.h"
#include "platform/files.h"

namespace tavrin::db::sync {
namespace {

// Carries attachment bytes between devices, with the SHA-256 of the content as the only name for
// an asset. The receiver lists the hashes it has a row but no file for, the sender turns each one
// into a base64 payload, and the receiver decodes that and writes the file. Sender and receiver
// both hash the bytes again before passing them on or storing them. The connection mutex is held
// just for the row lookup, so file reading, hashing and writing happen outside it. Import needs
// the asset row to be present first, since the row supplies the destination path.
constexpr std::string_view kFirstSpaceOfHash = "SELECT space_id FROM assets WHERE sha256 = ?1 ORDER BY created_at ASC LIMIT 1";

// The earliest asset row with this hash, looked up under the lock.
Result<std::optional<assets::Asset>> lookup_asset_by_hash(DatabaseHandle& handle, std::string_view hash) {
  // Taken before connection() is called and held through both queries, so callers must not already
  // hold this mutex.
  std::lock_guard lock(handle.connection_mutex());
  Database& db = handle.connection();
  std::optional<std::string> space;
  Stmt s = db.statement(kFirstSpaceOfHash);
  s.bind(1, hash);
  auto row = s.step();
  if (row.ok() && *row && !s.is_null(0)) space = s.text(0);
  // Ends the first query before the next one runs on the same connection; `space` is an owned
  // string and outlives the statement.
  s = Stmt();
  if (!space) return std::optional<assets::Asset>();
  return assets::find_asset_by_hash(db, *space, hash);
}

// An asset without an import source counts as transferable; just the two sources "url" and "local"
// are ruled out.
bool transferable(const assets::Asset& a) {
  return !(a.import_source && (*a.import_source == "url" || *a.import_source == "local"));
}

Status mismatch(std::string_view expected, std::string_view actual) {
  return Status::invalid_argument("Asset hash mismatch: expected " + std::string(expected) + ", got " +
                                  std::string(actual));
}

bool base64_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict standard base64 with the decoder's error texts.
Result<std::string> decode_base64_strict(std::string_view text) {
  // The first bad byte decides the error, given as its decimal value and offset: "AB-D" reports
  // symbol 45, offset 2.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (base64_symbol(c)) continue;
    // '=' is padding only in the last two places of the text.
    if (c == '=' && i + 2 >= text.size()) continue;
    return Status::invalid_argument("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
  }
  // Unpadded text is refused here: "QQ" has length 2, while "QQ==" passes.
  if (text.size() % 4 != 0) return Status::invalid_argument("Invalid input length: " + std::to_string(text.size()));
  auto bytes = base64_decode(text);
  if (!bytes) return Status::invalid_argument("Invalid padding");
  // Non-canonical trailing bits: re-encoding must give the text back.
  if (base64_encode(*bytes) != text) {
    // The search always finds a symbol: the text is not empty here, its length is a multiple of 4
    // and '=' was let through in the last two places only. Example: "QR==" decodes to "A", which
    // encodes as "QQ==", so the error names symbol 82 ('R') at offset 1.
    const size_t last = text.find_last_not_of('=');
    return Status::invalid_argument("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) +
                                    ", offset " + std::to_string(last) + ".");
  }
  return std::move(*bytes);
}

}  // namespace

// The pointer argument merely selects the overload and may be null. The shape is built on the
// first call and never freed, so the returned reference stays valid until the process ends.
const jsonr::RecordShape<SyncAssetPayload>& record_shape(const SyncAssetPayload*) {
  using jsonr::Presence;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SyncAssetPayload>("struct SyncAssetPayload");
    s->field<&SyncAssetPayload::sha256>("sha256", Presence::kRequired)
        .field<&SyncAssetPayload::bytes_base64>("bytesBase64", Presence::kRequired);
    return s;
  }();
  return *shape;
}

Result<SyncAssetPayload> parse_sync_asset_payload_value(const json& value) {
  return jsonr::parse_record_value(record_shape(static_cast<const SyncAssetPayload*>(nullptr)), value);
}

// Creates nothing, so it can also be used to test a path. On success the result lies at least one
// level below data_dir/assets.
Result<std::filesystem::path> check_attachment_destination(const std::filesystem::path& data_dir,
                                                           std::string_view relative) {
  const auto unsafe = [] { return Status::forbidden(std::string(kUnsafeAttachmentPath)); };
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path dest, join_safe_relative_path(data_dir, relative));
  const std::filesystem::path rel = dest.lexically_relative(data_dir);
  auto first = rel.begin();
  // "assets/a/x.png" passes; "assets" alone and "other/x.png" are refused.
  if (first == rel.end() || *first != "assets" || std::next(first) == rel.end()) return unsafe();
  auto root = platform::anchored_folder(data_dir, "assets");
  std::error_code ec;
  if (!root) {
    // No assets folder yet: nothing below it can lead elsewhere, unless
    // something that is not a folder is in its place.
    if (std::filesystem::exists(std::filesystem::symlink_status(data_dir / "assets", ec))) return unsafe();
    return dest;
  }
  // The deepest folder on the way that exists must lie inside the assets
  // folder.
  std::filesystem::path existing = dest.parent_path();
  // symlink_status does not follow links, so a dangling link counts as existing and is judged
  // below instead of being skipped. With only assets present, assets/a/b steps up to assets/a and
  // then to assets.
  while (!std::filesystem::exists(std::filesystem::symlink_status(existing, ec)) && existing != data_dir) {
    existing = existing.parent_path();
  }
  if (!platform::resolve_within(*root, existing)) return unsafe();
  return dest;
}

Result<std::filesystem::path> safe_attachment_destination(const std::filesystem::path& data_dir,
                                                          std::string_view relative) {
  // Checked once before any folder is made, so a refused path leaves nothing behind, and again
  // once assets exists and can serve as the root for resolving.
  TAVRIN_RETURN_IF_ERROR(check_attachment_destination(data_dir, relative).status());
  TAVRIN_RETURN_IF_ERROR(platform::create_private_dirs(data_dir / "assets"));
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path dest, check_attachment_destination(data_dir, relative));
  TAVRIN_RETURN_IF_ERROR(platform::create_private_dirs(dest.parent_path()));
  // The parent folders exist only now, so the complete path is resolved once more before the
  // caller writes to it.
  auto root = platform::anchored_folder(data_dir, "assets");
  if (!root || !platform::resolve_within(*root, dest.parent_path())) {
    return Status::forbidden(std::string(kUnsafeAttachmentPath));
  }
  return dest;
}

Result<std::vector<std::string>> list_missing_asset_hashes(DatabaseHandle& handle,
                                                           const std::vector<std::string>& hashes) {
  // The set drops repeated hashes and makes the result sorted, whatever the order of the request.
  std::set<std::string> missing;
  for (const std::string& given : hashes) {
    std::string hash = trim_unicode(given);
    if (hash.empty()) continue;
    TAVRIN_ASSIGN_OR_RETURN(auto asset, lookup_asset_by_hash(handle, hash));
    // A hash without a row is left out, because import would refuse its bytes.
    if (!asset || !transferable(*asset)) continue;
    if (assets::resolve_existing_asset_path(handle.data_dir(), *asset)) continue;
    missing.insert(std::move(hash));
  }
  return std::vector<std::string>(missing.begin(), missing.end());
}

Result<SyncAssetPayload> export_asset_by_hash(DatabaseHandle& handle, std::string_view sha256) {
  const std::string hash = trim_unicode(sha256);
  if (hash.empty()) return Status::invalid_argument("Missing asset hash");
  TAVRIN_ASSIGN_OR_RETURN(auto asset, lookup_asset_by_hash(handle, hash));
  if (!asset) return Status::not_found("Asset hash not found: " + hash);
  if (!transferable(*asset)) {
    return Status::invalid_argument("URL and local-path assets are not transferred by asset sync");
  }
  auto path = assets::resolve_existing_asset_path(handle.data_dir(), *asset);
  if (!path) return Status::not_found("Asset file is missing");
  TAVRIN_ASSIGN_OR_RETURN(std::string bytes, platform::read_regular_file(*path));
  // The file may have changed since its row was written; its bytes are never sent under a hash
  // they no longer match.
  const std::string actual = sha256_hex(bytes);
  if (actual != hash) return mismatch(hash, actual);
  return SyncAssetPayload{hash, base64_encode(bytes)};
}

// Returns true when a file was written and false when there was nothing to do: the asset is not
// transferable or its file is already here. In the false cases the payload's bytes are not even
// decoded.
Result<bool> import_asset_by_hash(DatabaseHandle& handle, const SyncAssetPayload& payload) {
  const std::string hash = trim_unicode(payload.sha256);
  if (hash.empty()) return Status::invalid_argument("Missing asset hash");
  TAVRIN_ASSIGN_OR_RETURN(auto asset, lookup_asset_by_hash(handle, hash));
  if (!asset) return Status::not_found("Asset metadata not found for hash: " + hash);
  if (!transferable(*asset)) return false;
  if (assets::resolve_existing_asset_path(handle.data_dir(), *asset)) return false;
  TAVRIN_ASSIGN_OR_RETURN(std::string bytes, decode_base64_strict(payload.bytes_base64));
  const std::string actual = sha256_hex(bytes);
  if (actual != hash) return mismatch(hash, actual);
  // The path comes from the local row, not from the payload, and folders are created only after
  // the hash has matched.
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path dest, safe_attachment_destination(handle.data_dir(), asset->relative_path));
  TAVRIN_RETURN_IF_ERROR(platform::replace_file_atomically(dest, bytes, {.what = "attachment"}));
  return true;
}

}  // namespace tavrin::db::sync

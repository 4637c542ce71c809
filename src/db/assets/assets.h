// The asset catalogue and its files.
//
// Assets are files that users attach to notes: pasted bytes stored under
// the data directory's assets/YYYY/MM/ folder ("paste"), files registered
// where they lie ("local", relative_path holds their absolute path) and
// external links ("url", no file). The catalogue keeps one `assets` row per
// asset and one `asset_refs` row per block that mentions it ("asset:<id>"
// or "tavrin://asset/<id>" in the block text). References of type 'block'
// are derived data, current as of the last rebuild.
//
// Every operation runs on a connection its caller has locked; failures
// carry SQLite's own text, and an unknown asset read by id is "Query
// returned no rows".
//
// Files: a stored file is only ever read, written or deleted inside the
// assets folder of the data directory, after its real path (symlinks
// followed) is found there. That folder is `assets` inside the data
// directory's real path: an `assets` that is itself a symbolic link is
// refused, not followed, so no file outside it is ever touched through a
// link put in its place. A stored relative path that is absolute,
// holds a NUL or a ".." component, or resolves anywhere else names no
// file, and only regular files count. Files are written through a
// temporary file and a rename. Changes that write a file and rows are
// all-or-nothing: a failing later step rolls the rows back and removes the
// file; deletions remove files only after their rows are gone. Both hold
// for the operation's own transaction: a caller that runs them inside a
// larger one and then rolls it back keeps a written file without its row,
// or loses a deleted file whose row comes back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/arg_doc.h"
#include "common/status.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::platform {
class FileReader;
}

namespace tavrin::assets {

// One catalogue row with its reference count.
struct Asset {
  std::string id;
  std::string space_id = "default";
  std::string original_name;
  std::string stored_name;
  std::string relative_path;
  std::optional<std::string> mime_type;
  int64_t size_bytes = 0;
  std::optional<std::string> sha256;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<int64_t> duration_ms;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_opened_at;
  std::optional<std::string> import_source;
  std::optional<std::string> source_url;
  std::string metadata_json = "{}";
  int64_t ref_count = 0;  // asset_refs rows of every type and space
  bool missing = false;   // never stored: set after looking at the file

  bool operator==(const Asset&) const = default;
};

struct AssetRef {
  std::string id;
  std::string asset_id;
  std::string ref_type;
  std::string ref_id;
  std::optional<std::string> block_id;
  std::optional<std::string> page_id;
  std::string space_id;
  std::string created_at;

  bool operator==(const AssetRef&) const = default;
};

struct AssetStats {
  uint64_t total = 0;
  uint64_t used = 0;  // with at least one reference
  uint64_t unused = 0;
  uint64_t missing = 0;
  uint64_t large = 0;  // kLargeAssetBytes or more
};

// The answer of an import or registration: the asset and, when a target
// block was given, the markdown added to it (none when the block already
// mentioned the asset) and its reference.
struct InsertionResult {
  Asset asset;
  std::optional<std::string> inserted_markdown;
  std::optional<AssetRef> inserted_ref;
};

struct OpenResult {
  bool missing = false;
  std::string relative_path;
  std::optional<std::string> url;
};

struct MissingAsset {
  std::string asset_id;
  std::string original_name;
  std::string relative_path;
};

struct CleanupResult {
  std::vector<std::string> deleted_asset_ids;
  uint64_t deleted_count = 0;
};

// The seventeen stored columns, in the order every asset read selects them
// (under the alias a, followed by the reference count).
inline constexpr db::SqlText kAssetColumns =
    "id, space_id, original_name, stored_name, relative_path, mime_type, size_bytes, sha256, width, height, "
    "duration_ms, created_at, updated_at, last_opened_at, import_source, source_url, metadata_json";
inline constexpr db::SqlText kAssetRefColumns =
    "id, asset_id, ref_type, ref_id, block_id, page_id, space_id, created_at";

inline constexpr int64_t kLargeAssetBytes = 10485760;  // 10 MiB
inline constexpr std::string_view kAssetsFolder = "assets";

void register_commands(commands::CommandRegistry& r);

// ---- Catalogue ----

// Inserts the row (created_at is the one time stamp of both created_at and
// updated_at; last_opened_at, ref_count and missing are not read) and
// reads it back. A duplicate id fails with the unique-constraint error.
Result<Asset> insert_asset(db::Database& db, const Asset& a);
Result<Asset> get_asset(db::Database& db, std::string_view id);
// The earliest created asset of the space with that digest.
Result<std::optional<Asset>> find_asset_by_hash(db::Database& db, std::string_view space_id, std::string_view sha256);
// The filter kind that keeps the assets whose files are gone
// (list_assets_checked); list_assets itself filters nothing for it.
inline constexpr std::string_view kMissingKind = "missing";
// What list_assets' filter object takes, for the reference.
jsonr::ArgDoc asset_filter_doc();

// One page of the space's assets. `kind` filters ("pdf", "web", "image" or
// "images", "large", "unused", "document" or "documents"; anything else
// keeps all) and `sort` orders ("updated_at", "size_bytes",
// "original_name", "mime_type", "last_opened_at"; anything else
// "created_at", newest first); both are matched exactly and only choose
// among fixed SQL texts. The limit is at least 1, the offset at least 0.
Result<std::vector<Asset>> list_assets(db::Database& db, std::string_view space_id,
                                       const std::optional<std::string>& kind, const std::optional<std::string>& sort,
                                       int64_t limit, int64_t offset);
Result<std::vector<std::string>> list_unused_asset_ids(db::Database& db, std::string_view space_id);
// Unknown ids change nothing.
Status mark_asset_opened(db::Database& db, std::string_view id, std::string_view opened_at);
// The row and (by the cascade) its references; the file is not touched.
Status delete_asset(db::Database& db, std::string_view id);
// The asset's references, newest first; an unknown asset has none.
Result<std::vector<AssetRef>> get_asset_usage(db::Database& db, std::string_view asset_id);
// Inserts the reference or, for an existing (asset, type, reference id),
// keeps its id and created_at and sets block, page and space. An asset id
// without a catalogue row fails with the foreign-key error.
Result<AssetRef> upsert_asset_ref(db::Database& db, std::string_view asset_id, std::string_view ref_type,
                                  std::string_view ref_id, const std::optional<std::string>& block_id,
                                  const std::optional<std::string>& page_id, std::string_view space_id,
                                  std::string_view created_at);
// Rewrites the space's block references from the text of every block, in
// one transaction: mentions of ids without a catalogue row are skipped, so
// the rebuild is complete or changes nothing. Returns the number of
// (block, asset) pairs recorded.
Result<int64_t> rebuild_asset_refs(db::Database& db, std::string_view space_id, std::string_view created_at);
// `missing` is taken as given; this layer does not look at files.
Result<AssetStats> count_asset_stats(db::Database& db, std::string_view space_id, uint64_t missing);
// The distinct ids written after "asset:" (first, in text order), then the
// new ones after "tavrin://asset/": each the longest run of ASCII letters,
// digits, '-' and '_'. Case-sensitive; nothing is looked up.
std::vector<std::string> extract_asset_ids(std::string_view text);
// Every distinct asset id that some block's text mentions.
Result<std::vector<std::string>> list_mentioned_asset_ids(db::Database& db);
// The stored references of the space (every type).
Result<int64_t> count_space_asset_refs(db::Database& db, std::string_view space_id);
// What a rebuild would find: over every block's text, the number of
// distinct ids it mentions, summed (unknown ids included; not per space).
Result<int64_t> count_block_asset_mentions(db::Database& db);

// ---- Files ----

// The text itself when it is not blank, else "default".
std::string normalize_space_id(const std::optional<std::string>& space_id);
// The asset's file when it is a regular file where the rules above allow
// one: none for "url" assets; for "local" the absolute path itself, only
// when it resolves inside the data directory's assets folder (no command
// here registers a file where it lies, so any other local path came from
// elsewhere, a peer's synced row most often, and names no file this server
// serves); otherwise the relative path inside that folder. The path
// returned is the resolved real path.
std::optional<std::filesystem::path> resolve_existing_asset_path(const std::filesystem::path& data_dir, const Asset& a);
// False for "url" assets; otherwise true exactly when no file is found.
bool asset_is_missing(const std::filesystem::path& data_dir, const Asset& a);
// The stored file, opened for reading: "Asset file is missing" without
// one, else the file system's text when it cannot be opened.
Result<platform::FileReader> open_asset_file(const std::filesystem::path& data_dir, const Asset& a);
// open_asset_file, then its bytes (the system's text when they cannot be
// read).
Result<std::string> read_asset_file(const std::filesystem::path& data_dir, const Asset& a);

// Stores pasted bytes, reusing the space's earliest asset with the same
// SHA-256 while its file exists, and inserts a reference to it into the
// target block (when given and not blank). New files go to
// assets/YYYY/MM/asset_<uuid>.<ext> after the year and month of `now`.
// "Asset bytes cannot be empty"; an unknown target block fails with
// "Query returned no rows" before anything is written.
Result<InsertionResult> paste_asset(db::Database& db, const std::filesystem::path& data_dir, std::string_view file_name,
                                    std::string_view bytes, const std::optional<std::string>& mime_type,
                                    const std::optional<std::string>& target_block_id, std::string_view space_id,
                                    std::string_view now);
// Registers a link asset (no file is fetched) and inserts a reference to it
// into the target block. "External asset URL must start with http:// or
// https://".
Result<InsertionResult> register_external_asset(db::Database& db, std::string_view url,
                                                const std::optional<std::string>& name,
                                                const std::optional<std::string>& mime_type,
                                                const std::optional<std::string>& target_block_id,
                                                std::string_view space_id, std::string_view now);
// Appends the asset's markdown link to the block unless its text already
// mentions the asset, and records the block's reference, in one
// transaction. Nothing happens without a (non-blank) target.
Result<std::pair<std::optional<AssetRef>, std::optional<std::string>>> insert_asset_into_block(
    db::Database& db, const Asset& a, const std::optional<std::string>& target_block_id, std::string_view space_id,
    std::string_view now);

// The page of list_assets with `missing` set; the kind "missing" then keeps
// only the missing ones of that page.
Result<std::vector<Asset>> list_assets_checked(db::Database& db, const std::filesystem::path& data_dir,
                                               std::string_view space_id, const std::optional<std::string>& kind,
                                               const std::optional<std::string>& sort, int64_t limit, int64_t offset);
// The missing files among the space's 10,000 newest assets (links aside).
Result<std::vector<MissingAsset>> scan_missing_assets(db::Database& db, const std::filesystem::path& data_dir,
                                                      std::string_view space_id);
Result<AssetStats> get_asset_stats(db::Database& db, const std::filesystem::path& data_dir, std::string_view space_id);
// Deletes the row (and its references), then its stored file unless
// `delete_file` is false; a "local" asset's file is never deleted, and a
// failure to delete a file is not reported.
Status delete_asset_and_file(db::Database& db, const std::filesystem::path& data_dir, std::string_view id,
                             bool delete_file);
// Deletes the space's assets that have no reference and that no block text
// mentions, with their stored files, in one transaction (files go after
// it commits).
Result<CleanupResult> delete_unused_assets(db::Database& db, const std::filesystem::path& data_dir,
                                           std::string_view space_id);

}  // namespace tavrin::assets

// Asset files: where a catalogue row's file is, storing pasted bytes with
// de-duplication by digest, registering links, inserting asset links into
// blocks, and removing files together with their rows.
#include <algorithm>
#include <system_error>

#include "common/crypto.h"
#include "common/ids.h"
#include "common/strings.h"
#include "db/assets/assets.h"
#include "db/blocks/blocks.h"
#include "db/database.h"
#include "db/transaction.h"
#include "platform/files.h"

namespace tavrin::assets {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUrlSource = "url";
constexpr std::string_view kLocalSource = "local";
// The newest assets that the missing-file scans look at.
constexpr int64_t kScanLimit = 10000;

bool is_blank(std::string_view s) {
  return trim_unicode(s).empty();
}

bool has_target(const std::optional<std::string>& target) {
  return target && !is_blank(*target);
}

bool is_source(const Asset& a, std::string_view source) {
  return a.import_source && *a.import_source == source;
}

// A stored path may only name something below the data directory: not
// absolute, without NUL bytes and without "..". Whether it really stays
// inside the assets folder is decided on its resolved path.
bool plain_relative_path(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\0') != std::string_view::npos) return false;
  for (const std::string& part : split(p, '/')) {
    if (part == "..") return false;
  }
  return true;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "." and the ASCII letters and digits of the name's extension (the text
// after the last dot of the last component, none for a name that starts
// with its only dot), or "" when it has none worth keeping.
std::string stored_suffix(std::string_view file_name) {
  size_t slash = file_name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  if (last == "." || last == "..") return "";
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string_view ext = last.substr(dot + 1);
  if (!is_valid_utf8(ext) || is_blank(ext)) return "";
  std::string out = ".";
  for (char c : ext) {
    if (is_ascii_alnum(c)) out.push_back(c);
  }
  return out;
}

// The name an external link gets without one of its own: the text after
// the last "/", cut at the first "?" or "#".
std::string name_from_url(std::string_view url) {
  size_t slash = url.rfind('/');
  std::string_view tail = slash == std::string_view::npos ? url : url.substr(slash + 1);
  tail = tail.substr(0, std::min(tail.find('?'), tail.find('#')));
  if (is_blank(tail)) return "external-asset";
  return std::string(tail);
}

// Removes the file it holds when it leaves scope, unless kept: a file
// written for rows that were then rolled back must not stay behind.
class WrittenFile {
 public:
  WrittenFile() = default;
  WrittenFile(const WrittenFile&) = delete;
  WrittenFile& operator=(const WrittenFile&) = delete;
  ~WrittenFile() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  void hold(fs::path p) { path_ = std::move(p); }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// Creates assets/<year>/<month> folder by folder, refusing to go on as soon
// as one resolves outside the assets folder (a symlink planted there, or
// the assets folder itself a link), so nothing is ever created or written
// elsewhere.
Result<fs::path> month_folder(const fs::path& data_dir, std::string_view year, std::string_view month) {
  TAVRIN_RETURN_IF_ERROR(platform::create_private_dirs(data_dir / kAssetsFolder));
  const std::optional<fs::path> root = platform::anchored_folder(data_dir, kAssetsFolder);
  if (!root) {
    return Status::forbidden("Asset folder lies outside the data directory: " + (data_dir / kAssetsFolder).string());
  }
  fs::path dir = *root;
  for (std::string_view part : {year, month}) {
    dir /= fs::path(std::string(part));
    TAVRIN_RETURN_IF_ERROR(platform::create_private_dirs(dir));
    if (!platform::resolve_within(*root, dir)) {
      return Status::forbidden("Asset folder lies outside the assets folder: " + dir.string());
    }
  }
  return dir;
}

void remove_files(const std::vector<fs::path>& files) {
  for (const fs::path& f : files) {
    std::error_code ec;
    fs::remove(f, ec);  // a file that cannot be removed only takes space
  }
}

}  // namespace

std::string normalize_space_id(const std::optional<std::string>& space_id) {
  if (!space_id || is_blank(*space_id)) return "default";
  return *space_id;
}

std::optional<fs::path> resolve_existing_asset_path(const fs::path& data_dir, const Asset& a) {
  if (is_source(a, kUrlSource)) return std::nullopt;
  // Every file found lies in the assets folder, a "local" one too: this
  // server registers no file where it lies, so a local path here was
  // written elsewhere (a peer's row arriving by sync, whose path names
  // nothing of the user's on this machine) and must not make any other
  // file readable.
  const std::optional<fs::path> root = platform::anchored_folder(data_dir, kAssetsFolder);
  if (!root) return std::nullopt;
  Result<fs::path> real = Status::not_found("");
  if (is_source(a, kLocalSource)) {
    if (!a.relative_path.starts_with('/') || a.relative_path.find('\0') != std::string::npos) return std::nullopt;
    real = platform::resolve_regular_file(a.relative_path, *root);
  } else {
    if (!plain_relative_path(a.relative_path)) return std::nullopt;
    real = platform::resolve_regular_file(data_dir / a.relative_path, *root);
  }
  if (!real.ok()) return std::nullopt;
  return std::move(*real);
}

bool asset_is_missing(const fs::path& data_dir, const Asset& a) {
  if (is_source(a, kUrlSource)) return false;
  return !resolve_existing_asset_path(data_dir, a).has_value();
}

Result<platform::FileReader> open_asset_file(const fs::path& data_dir, const Asset& a) {
  auto path = resolve_existing_asset_path(data_dir, a);
  if (!path) return Status::not_found("Asset file is missing");
  // The path is already resolved: a link put in its place is refused.
  return platform::FileReader::open(*path, platform::ReadOptions{.no_follow = true, .regular_only = true});
}

Result<std::string> read_asset_file(const fs::path& data_dir, const Asset& a) {
  TAVRIN_ASSIGN_OR_RETURN(platform::FileReader file, open_asset_file(data_dir, a));
  return file.read_all();
}

Result<std::pair<std::optional<AssetRef>, std::optional<std::string>>> insert_asset_into_block(
    db::Database& db, const Asset& a, const std::optional<std::string>& target_block_id, std::string_view space_id,
    std::string_view now) {
  using Inserted = std::pair<std::optional<AssetRef>, std::optional<std::string>>;
  if (!has_target(target_block_id)) return Inserted();
  const std::string& target = *target_block_id;
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "insert_asset_into_block"));
  TAVRIN_ASSIGN_OR_RETURN(blocks::Block block, blocks::get_block(db, target));

  std::string label = trim_unicode(a.original_name);
  if (label.empty()) label = "asset";
  const std::string link = "tavrin://asset/" + a.id;
  const bool image = a.mime_type && a.mime_type->starts_with("image/");
  std::string markdown = (image ? "![" : "[") + label + "](" + link + ")";
  const bool refers =
      block.content.find("asset:" + a.id) != std::string::npos || block.content.find(link) != std::string::npos;

  Inserted out;
  if (!refers) {
    std::string content = is_blank(block.content) ? markdown : block.content + "\n" + markdown;
    TAVRIN_RETURN_IF_ERROR(blocks::update_block_content(db, target, content));
    out.second = std::move(markdown);
  }
  TAVRIN_ASSIGN_OR_RETURN(out.first, upsert_asset_ref(db, a.id, "block", target, target, block.page_id, space_id, now));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return out;
}

Result<InsertionResult> paste_asset(db::Database& db, const fs::path& data_dir, std::string_view file_name_in,
                                    std::string_view bytes, const std::optional<std::string>& mime_type,
                                    const std::optional<std::string>& target_block_id, std::string_view space_id,
                                    std::string_view now) {
  if (bytes.empty()) return Status::invalid_argument("Asset bytes cannot be empty");
  const std::string file_name = is_blank(file_name_in) ? std::string("pasted-asset") : std::string(file_name_in);
  std::optional<std::string> mime;
  if (mime_type && !is_blank(*mime_type)) mime = mime_type;
  const std::string digest = sha256_hex(bytes);

  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "paste_asset"));
  // An unknown target is refused before any file is written.
  if (has_target(target_block_id)) TAVRIN_RETURN_IF_ERROR(blocks::get_block(db, *target_block_id).status());
  TAVRIN_ASSIGN_OR_RETURN(auto existing, find_asset_by_hash(db, space_id, digest));

  InsertionResult out;
  WrittenFile written;
  if (existing && (is_source(*existing, kUrlSource) || resolve_existing_asset_path(data_dir, *existing))) {
    out.asset = std::move(*existing);
  } else {
    Asset a;
    a.id = "asset_" + new_uuid_v4();
    a.space_id = std::string(space_id);
    a.original_name = file_name;
    a.stored_name = a.id + stored_suffix(file_name);
    const std::string year(now.substr(0, std::min<size_t>(4, now.size())));
    const std::string month(now.size() >= 7 ? now.substr(5, 2) : std::string_view("00"));
    a.relative_path = std::string(kAssetsFolder) + "/" + year + "/" + month + "/" + a.stored_name;
    a.mime_type = mime;
    a.size_bytes = static_cast<int64_t>(bytes.size());
    a.sha256 = digest;
    a.created_at = std::string(now);
    a.import_source = "paste";

    TAVRIN_ASSIGN_OR_RETURN(fs::path dir, month_folder(data_dir, year, month));
    const fs::path file = dir / a.stored_name;
    TAVRIN_RETURN_IF_ERROR(platform::replace_file_atomically(file, bytes, platform::ReplaceOptions{.what = "asset"}));
    written.hold(file);
    TAVRIN_ASSIGN_OR_RETURN(out.asset, insert_asset(db, a));
  }
  TAVRIN_ASSIGN_OR_RETURN(auto inserted, insert_asset_into_block(db, out.asset, target_block_id, space_id, now));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  written.keep();
  out.inserted_ref = std::move(inserted.first);
  out.inserted_markdown = std::move(inserted.second);
  return out;
}

Result<InsertionResult> register_external_asset(db::Database& db, std::string_view url_in,
                                                const std::optional<std::string>& name,
                                                const std::optional<std::string>& mime_type,
                                                const std::optional<std::string>& target_block_id,
                                                std::string_view space_id, std::string_view now) {
  const std::string url = trim_unicode(url_in);
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Status::invalid_argument("External asset URL must start with http:// or https://");
  }
  Asset a;
  a.id = "asset_" + new_uuid_v4();
  a.space_id = std::string(space_id);
  a.original_name = name && !is_blank(*name) ? *name : name_from_url(url);
  a.stored_name = a.original_name;
  a.relative_path = url;
  if (mime_type && !is_blank(*mime_type)) a.mime_type = mime_type;
  a.created_at = std::string(now);
  a.import_source = std::string(kUrlSource);
  a.source_url = url;

  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "register_external_asset"));
  if (has_target(target_block_id)) TAVRIN_RETURN_IF_ERROR(blocks::get_block(db, *target_block_id).status());
  InsertionResult out;
  TAVRIN_ASSIGN_OR_RETURN(out.asset, insert_asset(db, a));
  TAVRIN_ASSIGN_OR_RETURN(auto inserted, insert_asset_into_block(db, out.asset, target_block_id, space_id, now));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  out.inserted_ref = std::move(inserted.first);
  out.inserted_markdown = std::move(inserted.second);
  return out;
}

Result<std::vector<Asset>> list_assets_checked(db::Database& db, const fs::path& data_dir, std::string_view space_id,
                                               const std::optional<std::string>& kind,
                                               const std::optional<std::string>& sort, int64_t limit, int64_t offset) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<Asset> page, list_assets(db, space_id, kind, sort, limit, offset));
  for (Asset& a : page) a.missing = asset_is_missing(data_dir, a);
  if (kind && *kind == kMissingKind) std::erase_if(page, [](const Asset& a) { return !a.missing; });
  return page;
}

Result<std::vector<MissingAsset>> scan_missing_assets(db::Database& db, const fs::path& data_dir,
                                                      std::string_view space_id) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<Asset> newest,
                          list_assets(db, space_id, std::nullopt, "created_at", kScanLimit, 0));
  std::vector<MissingAsset> out;
  for (Asset& a : newest) {
    if (is_source(a, kUrlSource) || !asset_is_missing(data_dir, a)) continue;
    out.push_back(MissingAsset{std::move(a.id), std::move(a.original_name), std::move(a.relative_path)});
  }
  return out;
}

Result<AssetStats> get_asset_stats(db::Database& db, const fs::path& data_dir, std::string_view space_id) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<MissingAsset> missing, scan_missing_assets(db, data_dir, space_id));
  return count_asset_stats(db, space_id, missing.size());
}

Status delete_asset_and_file(db::Database& db, const fs::path& data_dir, std::string_view id, bool delete_file) {
  TAVRIN_ASSIGN_OR_RETURN(Asset a, get_asset(db, id));
  std::vector<fs::path> files;
  if (delete_file && !is_source(a, kLocalSource)) {
    if (auto file = resolve_existing_asset_path(data_dir, a)) files.push_back(std::move(*file));
  }
  // The row goes first: when its deletion fails the file is still there.
  TAVRIN_RETURN_IF_ERROR(delete_asset(db, id));
  remove_files(files);
  return Status();
}

Result<CleanupResult> delete_unused_assets(db::Database& db, const fs::path& data_dir, std::string_view space_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "delete_unused_assets"));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, list_unused_asset_ids(db, space_id));
  // References are current only as of the last rebuild: an asset that a
  // block mentions now is kept even without a reference row.
  std::vector<std::string> mentioned;
  if (!ids.empty()) {
    TAVRIN_ASSIGN_OR_RETURN(mentioned, list_mentioned_asset_ids(db));
  }
  CleanupResult out;
  std::vector<fs::path> files;
  for (std::string& id : ids) {
    if (std::binary_search(mentioned.begin(), mentioned.end(), id)) continue;
    auto a = get_asset(db, id);
    if (a.ok() && !is_source(*a, kLocalSource)) {
      if (auto file = resolve_existing_asset_path(data_dir, *a)) files.push_back(std::move(*file));
    }
    TAVRIN_RETURN_IF_ERROR(delete_asset(db, id));
    out.deleted_asset_ids.push_back(std::move(id));
  }
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  remove_files(files);
  out.deleted_count = out.deleted_asset_ids.size();
  return out;
}

}  // namespace tavrin::assets

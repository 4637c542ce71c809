// Asset commands: importing pasted bytes, registering links, reads of rows
// and files, listings, statistics, the missing-file scan, references and
// deletion. Files are found below the data directory of the handle. Those
// declared as operations come from their table (assets_ops.h) and the link
// registration forwards to its area function; the others need the data
// directory and read their own arguments.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/file_reply.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "common/json_reader.h"
#include "common/time.h"
#include "db/assets/assets.h"
#include "db/assets/assets_json.h"
#include "db/assets/assets_ops.h"
#include "db/handle.h"
#include "platform/files.h"

namespace tavrin::assets {

namespace {

using commands::CommandContext;

// An absent or blank spaceId becomes "default". Other text passes through untrimmed, so " work "
// and "work" name two different spaces.
std::string space_arg(const json& args) {
  return normalize_space_id(args::optional_string(args, "spaceId"));
}

// Arguments are checked before paste_asset starts its transaction, so a bad fileName or bytes
// leaves neither a row nor a file behind.
Result<json> handle_import_asset_bytes(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto file_name, args::require_string(args, "fileName"));
  TAVRIN_ASSIGN_OR_RETURN(auto bytes, args::require_byte_array(args, "bytes"));
  auto mime_type = args::optional_string(args, "mimeType");
  auto target = args::optional_string(args, "targetBlockId");
  // The clock is read once for the whole import: the same text gives the row its created_at and
  // the file its folder. A time starting "2024-05" stores a new file under assets/2024/05, so the
  // two can't disagree across a month's end.
  return commands::reply(paste_asset(ctx.db(), ctx.handle().data_dir(), file_name, bytes, mime_type, target,
                                     space_arg(args), now_rfc3339()));
}

// Reading the row alone leaves `missing` at its default of false, since the flag is never stored.
// It is settled here by looking for the file, and stays false for a link asset, which has none.
Result<Asset> get_asset_checked(CommandContext& ctx, const std::string& id) {
  TAVRIN_ASSIGN_OR_RETURN(Asset a, get_asset(ctx.db(), id));
  a.missing = asset_is_missing(ctx.handle().data_dir(), a);
  return a;
}

// Answers the asset as it was read, before its opening is recorded.
Result<OpenResult> open_asset(CommandContext& ctx, const std::string& id) {
  // This read is what rejects an unknown id: mark_asset_opened changes nothing for one and would
  // let the call succeed.
  TAVRIN_ASSIGN_OR_RETURN(Asset a, get_asset(ctx.db(), id));
  // The values follow the field order of OpenResult. The path is the stored one, not the resolved
  // real path, and for a link asset it holds the URL.
  OpenResult out{asset_is_missing(ctx.handle().data_dir(), a), a.relative_path, a.source_url};
  // The opening is recorded even when the file is missing. If recording fails, the caller gets
  // that error instead of the answer.
  TAVRIN_RETURN_IF_ERROR(mark_asset_opened(ctx.db(), id, now_rfc3339()));
  return out;
}

// One JSON number per byte, read after the lock is released: files can be
// large.
Result<commands::FileReply> handle_get_asset_file_bytes(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "assetId"));
  TAVRIN_ASSIGN_OR_RETURN(Asset a, get_asset(ctx.db(), id));
  // A link asset fails here with "Asset file is missing", although asset_is_missing answers false
  // for it: it has no bytes to serve.
  TAVRIN_ASSIGN_OR_RETURN(platform::FileReader file, open_asset_file(ctx.handle().data_dir(), a));
  return commands::FileReply(std::move(file));
}

// The filter may be any JSON value; the keys of a non-object are absent.
Result<std::vector<Asset>> list_assets_filtered(CommandContext& ctx, const std::optional<json>& filter,
                                                const std::optional<std::string>& space_id) {
  // Static, so that the reference below can bind to it without copying the caller's filter.
  static const json kNoFilter = json::object();
  const json& f = filter ? *filter : kNoFilter;
  auto kind = args::optional_string(f, "kind");
  auto sort = args::optional_string(f, "sort");
  // Without a limit the page holds 100 assets; 0 becomes 1 and 9000 becomes 500. The upper bound
  // matters because each row of the page costs a file lookup.
  int64_t limit = std::clamp<int64_t>(args::optional_i64(f, "limit").value_or(100), 1, 500);
  int64_t offset = std::max<int64_t>(args::optional_i64(f, "offset").value_or(0), 0);
  // The kind "missing" is applied after the page is cut, so a page of 100 rows with 3 missing
  // files answers 3 assets. A short or empty answer therefore doesn't mean the list has ended, and
  // the offset counts rows before that filter.
  return list_assets_checked(ctx.db(), ctx.handle().data_dir(), normalize_space_id(space_id), kind, sort, limit,
                             offset);
}

// The decoded arguments of register_external_asset. A blank name, type or target block counts as
// absent further down, so the optional fields can be passed on as they came.
struct ExternalAssetArgs {
  std::string url;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  std::optional<std::string> target_block_id;
  std::optional<std::string> space_id;
};

// Built on the first call and shared by later ones. It is never freed, so the reference stays
// valid until the process ends, whatever the order of static destruction.
const jsonr::RecordShape<ExternalAssetArgs>& external_asset_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<ExternalAssetArgs>("struct ExternalAssetArgs");
    s->field<&ExternalAssetArgs::url>("url", jsonr::Presence::kRequired)
        .field<&ExternalAssetArgs::name>("name", jsonr::Presence::kOptional)
        .field<&ExternalAssetArgs::mime_type>("mimeType", jsonr::Presence::kOptional)
        .field<&ExternalAssetArgs::target_block_id>("targetBlockId", jsonr::Presence::kOptional)
        .field<&ExternalAssetArgs::space_id>("spaceId", jsonr::Presence::kOptional);
    return s;
  }();
  return *s;
}

// Kept apart from the file table below because a link has no file: its function needs the database
// but not the data directory.
constexpr ops::OperationEntry kAssetCalls[] = {
    ops::declare<&external_asset_shape, [](db::Database& db, const ExternalAssetArgs& a) {
      return register_external_asset(db, a.url, a.name, a.mime_type, a.target_block_id,
                                     normalize_space_id(a.space_id), now_rfc3339());
    }>({
        .name = "register_external_asset",
        .summary = "Register an http(s) link as an asset, optionally linked from a block.",
    }),
};

// A space's assets, found below the data folder.
template <auto Fn>
auto in_space(CommandContext& ctx, const std::optional<std::string>& space_id) {
  // The normalized id is a temporary that lives until Fn returns. Fn may take it as a string_view,
  // but its result must not hold on to that view.
  return Fn(ctx.db(), ctx.handle().data_dir(), normalize_space_id(space_id));
}

// The key has to match the argument name in the list_assets entry below, without its "?" and
// ":json" marks.
constexpr jsonr::ArgNote kListNotes[] = {{.key = "filter", .doc = &asset_filter_doc}};

// Those that find files below the data folder.
constexpr ops::OperationEntry kAssetFileCalls[] = {
    ops::call_with<&get_asset_checked, "assetId">({
        .name = "get_asset",
        .summary = "Read one asset, with whether its file is missing.",
        .read_only = true,
    }),
    ops::call_with<&open_asset, "assetId">({
        .name = "open_asset",
        .summary = "Record an asset's opening and answer where it is.",
    }),
    ops::call_with<&list_assets_filtered, "?filter:json", "?spaceId">({
        .name = "list_assets",
        .summary = "List a space's assets with a filter kind, a sort key and paging.",
        .read_only = true,
        .notes = kListNotes,
    }),
    ops::call_with<&in_space<&scan_missing_assets>, "?spaceId">({
        .name = "scan_missing_assets",
        .summary = "List the space's assets whose files are missing.",
        .read_only = true,
    }),
    ops::call_with<&in_space<&get_asset_stats>, "?spaceId">({
        .name = "get_asset_stats",
        .summary = "Count a space's assets: total, used, unused, missing, large.",
        .read_only = true,
    }),
    // Only the JSON value false keeps the file.
    ops::call_with<[](CommandContext& ctx, const std::string& id, const std::optional<bool>& delete_file) {
      return delete_asset_and_file(ctx.db(), ctx.handle().data_dir(), id, delete_file.value_or(true));
    }, "assetId", "?deleteFile:bool">({
        .name = "delete_asset",
        .summary = "Delete an asset and, unless deleteFile is false, its stored file.",
    }),
    ops::call_with<&in_space<&delete_unused_assets>, "?spaceId">({
        .name = "delete_unused_assets",
        .summary = "Delete a space's assets that nothing references, with their files.",
    }),
};

}  // namespace

// The two commands added by hand are those that carry file contents: one takes a byte array, the
// other answers with an open file. Their `args` lists repeat the keys their handlers read, so a
// renamed key must change in both places.
void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  commands::add_operations(r, kAssetCalls);
  commands::add_operations(r, kAssetFileCalls);
  r.add({.name = "import_asset_bytes",
         .summary = "Store pasted bytes as an asset (one file per digest and space), optionally linked from a block.",
         .args = {"fileName", "bytes:bytes", "?mimeType", "?targetBlockId", "?spaceId"},
         .handler = handle_import_asset_bytes});
  r.add({.name = "get_asset_file_bytes",
         .summary = "Read an asset's stored file as an array of bytes.",
         .args = {"assetId"},
         .read_only = true,
         .handler = handle_get_asset_file_bytes});
}

}  // namespace tavrin::assets

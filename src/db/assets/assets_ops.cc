// The asset operations declared once for their commands and tools:
// argument records, the facts of each door, the bodies.
//
// Only operations that never look at files are here: a body reaches the
// connection alone, not the data directory the files lie below.
#include "db/assets/assets_ops.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/time.h"
#include "db/assets/assets.h"
#include "db/assets/assets_json.h"

namespace tavrin::assets {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::declare;

struct AssetUsageArgs {
  std::string asset_id;
};

const RecordShape<AssetUsageArgs>& asset_usage_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<AssetUsageArgs>("struct AssetUsageArgs");
    s->field<&AssetUsageArgs::asset_id>("assetId", Presence::kRequired);
    return s;
  }();
  return *s;
}

Result<std::vector<AssetRef>> asset_usage_body(db::Database& db, const AssetUsageArgs& a) {
  return get_asset_usage(db, a.asset_id);
}

// A blank space id names the default space.
Result<json> rebuild_refs_body(db::Database& db, const RebuildRefsArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(int64_t count, rebuild_asset_refs(db, normalize_space_id(a.space_id), now_rfc3339()));
  return json{{"rebuiltCount", count}};
}

constexpr ops::OperationEntry kAssetOperations[] = {
    declare<&asset_usage_shape, &asset_usage_body>({
        .name = "get_asset_usage",
        .summary = "List the references to an asset, newest first.",
        .read_only = true,
        .tool_description = "Return all recorded workspace references for one asset. Use this before describing "
                            "whether an attachment is used or safe to clean up.",
        .tool_groups = "sources_assets",
    }),
    // The tool keeps a space id of white space as it is given: it keeps a
    // body of its own over this record.
    declare<&rebuild_refs_shape, &rebuild_refs_body>({
        .name = "rebuild_asset_refs",
        .summary = "Rebuild a space's block references to assets from the block text.",
        .tool_description = "Rebuild block-to-asset reference rows from current block Markdown through the same "
                            "repair path used by the attachment library. This can add and remove derived reference "
                            "rows but does not alter files. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "sources_assets",
        .preview = {.kind = "rebuild_asset_refs"},
    }),
};

}  // namespace

const RecordShape<RebuildRefsArgs>& rebuild_refs_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<RebuildRefsArgs>("struct RebuildAssetRefsArgs");
    s->field<&RebuildRefsArgs::space_id>("spaceId", Presence::kOptional)
        .schema(R"({"type":"string","default":"default"})");
    return s;
  }();
  return *s;
}

std::span<const ops::OperationEntry> operations() {
  return kAssetOperations;
}

}  // namespace tavrin::assets

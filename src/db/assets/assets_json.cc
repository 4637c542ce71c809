// The asset records (members, keys, columns) and their JSON forms.
#include "db/assets/assets_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::assets {

using jsonr::Presence;

// Binds the members of the asset records to JSON keys, each marked required or optional, and for
// Asset and AssetRef also names the columns their rows are read from. Each record_shape overload
// works alike: the first call builds the shape on the heap inside a static initialiser, and later
// calls return a reference to that same object. The pointer parameter has no name and is never
// read; its type alone picks the overload, so a null pointer of the right type will do. No shape
// is ever deleted, so a reference stays valid until the process ends.
const jsonr::RecordShape<Asset>& record_shape(const Asset*) {
  // C++ runs this initialiser once even when several threads make the first call together: the
  // others wait, then see the finished shape.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Asset>("struct Asset");
    // The reference count is joined to kAssetColumns at the end of this chain, so a query whose
    // rows this shape reads has to supply ref_count as well as the stored columns.
    s->field<&Asset::id>("id", Presence::kRequired)
        .field<&Asset::space_id>("spaceId", Presence::kRequired)
        .field<&Asset::original_name>("originalName", Presence::kRequired)
        .field<&Asset::stored_name>("storedName", Presence::kRequired)
        .field<&Asset::relative_path>("relativePath", Presence::kRequired)
        .field<&Asset::mime_type>("mimeType", Presence::kOptional)
        .field<&Asset::size_bytes>("sizeBytes", Presence::kRequired)
        .field<&Asset::sha256>("sha256", Presence::kOptional)
        .field<&Asset::width>("width", Presence::kOptional)
        .field<&Asset::height>("height", Presence::kOptional)
        .field<&Asset::duration_ms>("durationMs", Presence::kOptional)
        .field<&Asset::created_at>("createdAt", Presence::kRequired)
        .field<&Asset::updated_at>("updatedAt", Presence::kRequired)
        .field<&Asset::last_opened_at>("lastOpenedAt", Presence::kOptional)
        .field<&Asset::import_source>("importSource", Presence::kOptional)
        .field<&Asset::source_url>("sourceUrl", Presence::kOptional)
        .field<&Asset::metadata_json>("metadataJson", Presence::kRequired)
        .field<&Asset::ref_count>("refCount", Presence::kRequired)
        .field<&Asset::missing>("missing", Presence::kRequired)
        .columns(db::sql<kAssetColumns, ", ref_count">);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<AssetRef>& record_shape(const AssetRef*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<AssetRef>("struct AssetRef");
    // Block and page are optional because a reference is identified by its type and refId; a
    // reader has to allow for both being absent.
    s->field<&AssetRef::id>("id", Presence::kRequired)
        .field<&AssetRef::asset_id>("assetId", Presence::kRequired)
        .field<&AssetRef::ref_type>("refType", Presence::kRequired)
        .field<&AssetRef::ref_id>("refId", Presence::kRequired)
        .field<&AssetRef::block_id>("blockId", Presence::kOptional)
        .field<&AssetRef::page_id>("pageId", Presence::kOptional)
        .field<&AssetRef::space_id>("spaceId", Presence::kRequired)
        .field<&AssetRef::created_at>("createdAt", Presence::kRequired)
        .columns(kAssetRefColumns.view());
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<AssetStats>& record_shape(const AssetStats*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<AssetStats>("struct AssetStats");
    // This shape names no columns, so it serves the JSON form alone. All five counts are required:
    // a count of zero is a value, not an absence.
    s->field<&AssetStats::total>("total", Presence::kRequired)
        .field<&AssetStats::used>("used", Presence::kRequired)
        .field<&AssetStats::unused>("unused", Presence::kRequired)
        .field<&AssetStats::missing>("missing", Presence::kRequired)
        .field<&AssetStats::large>("large", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<InsertionResult>& record_shape(const InsertionResult*) {
  static const auto* shape = [] {
    auto* s =
        new jsonr::RecordShape<InsertionResult>("struct InsertionResult");
    // Only the asset is required. The markdown and the reference are independent of each other, so
    // a result may carry both, one or neither.
    s->field<&InsertionResult::asset>("asset", Presence::kRequired)
        .field<&InsertionResult::inserted_markdown>("insertedMarkdown", Presence::kOptional)
        .field<&InsertionResult::inserted_ref>("insertedRef", Presence::kOptional);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<OpenResult>& record_shape(const OpenResult*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<OpenResult>("struct OpenResult");
    // The relative path is required even when missing is true, so the answer still tells which
    // file was looked for; only the url may be absent.
    s->field<&OpenResult::missing>("missing", Presence::kRequired)
        .field<&OpenResult::relative_path>("relativePath", Presence::kRequired)
        .field<&OpenResult::url>("url", Presence::kOptional);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<MissingAsset>& record_shape(const MissingAsset*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<MissingAsset>("struct MissingAsset");
    s->field<&MissingAsset::asset_id>("assetId", Presence::kRequired)
        .field<&MissingAsset::original_name>("originalName", Presence::kRequired)
        .field<&MissingAsset::relative_path>("relativePath", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<CleanupResult>& record_shape(const CleanupResult*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<CleanupResult>("struct CleanupResult");
    // The count is a field of its own and is not worked out from the id list here, so the code
    // that fills the record sets both.
    s->field<&CleanupResult::deleted_asset_ids>("deletedAssetIds", Presence::kRequired)
        .field<&CleanupResult::deleted_count>("deletedCount", Presence::kRequired);
    return s;
  }();
  return *shape;
}

}  // namespace tavrin::assets

// JSON forms of the asset records, written with sorted camelCase keys:
// Asset {createdAt, durationMs, height, id, importSource, lastOpenedAt,
// metadataJson (the stored text as a string), mimeType, missing,
// originalName, refCount, relativePath, sha256, sizeBytes, sourceUrl,
// spaceId, storedName, updatedAt, width}, AssetRef {assetId, blockId,
// createdAt, id, pageId, refId, refType, spaceId}, AssetStats {large,
// missing, total, unused, used}, the insertion result {asset,
// insertedMarkdown, insertedRef}, the open result {missing, relativePath,
// url}, a missing-file entry {assetId, originalName, relativePath} and the
// clean-up result {deletedAssetIds, deletedCount}. Absent values are null.
#pragma once

#include "common/json.h"
#include "common/record_shape.h"
#include "db/assets/assets.h"

namespace tavrin::assets {

// The records; Asset and AssetRef also read their rows (kAssetColumns and
// the reference count, kAssetRefColumns).
const jsonr::RecordShape<Asset>& record_shape(const Asset*);
const jsonr::RecordShape<AssetRef>& record_shape(const AssetRef*);
const jsonr::RecordShape<AssetStats>& record_shape(const AssetStats*);
const jsonr::RecordShape<InsertionResult>& record_shape(const InsertionResult*);
const jsonr::RecordShape<OpenResult>& record_shape(const OpenResult*);
const jsonr::RecordShape<MissingAsset>& record_shape(const MissingAsset*);
const jsonr::RecordShape<CleanupResult>& record_shape(const CleanupResult*);

}  // namespace tavrin::assets

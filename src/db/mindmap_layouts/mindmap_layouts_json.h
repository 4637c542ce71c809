// JSON forms of the mindmap records, keys sorted when written:
// MindmapLayout {blockId, pageId, updatedAt, x, y}, MindmapNodeVisual
// {blockId, locked, pageId, styleJson, updatedAt}, MindmapViewport
// {focusBlockId (null when none), pageId, panX, panY, updatedAt, zoom},
// MindmapSnapshot {createdAt, id, name, pageId, stateJson}.
//
// The input records (visual, viewport, position) are read from a keyed
// object (exact keys; others skipped) or a positional array of exactly
// their members in record order: MindmapNodeVisual pageId, blockId,
// styleJson, locked, updatedAt (5); MindmapViewport pageId, zoom, panX,
// panY, focusBlockId, updatedAt (6; focusBlockId may be absent from an
// object, its array element may be null); MindmapPositionInput blockId, x,
// y (3). Every other member is required. Messages: "missing field `k`",
// "invalid length N, expected struct X with M elements" (short array),
// "invalid length N, expected fewer elements in array" (long array),
// "invalid type: <found>, expected struct X" (another JSON type) and the
// invalid-type message of a member of the wrong type.
#pragma once

#include <vector>

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"
#include "db/mindmap_layouts/mindmap_layouts.h"

namespace tavrin::mindmap_layouts {

// The records: members, keys and rows (the k*Columns lists).
const jsonr::RecordShape<MindmapLayout>& record_shape(const MindmapLayout*);
const jsonr::RecordShape<MindmapNodeVisual>& record_shape(const MindmapNodeVisual*);
const jsonr::RecordShape<MindmapViewport>& record_shape(const MindmapViewport*);
const jsonr::RecordShape<MindmapPositionInput>& record_shape(const MindmapPositionInput*);
const jsonr::RecordShape<MindmapSnapshot>& record_shape(const MindmapSnapshot*);

Result<MindmapViewport> deserialize_mindmap_viewport(const json& value);
Result<MindmapNodeVisual> deserialize_mindmap_node_visual(const json& value);
Result<MindmapPositionInput> deserialize_mindmap_position_input(const json& value);
// A JSON array of positions, each in either form; another JSON type fails
// with "invalid type: <found>, expected a sequence", the first bad element
// with its message.
Result<std::vector<MindmapPositionInput>> deserialize_mindmap_positions(const json& value);

}  // namespace tavrin::mindmap_layouts

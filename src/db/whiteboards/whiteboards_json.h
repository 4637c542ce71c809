// JSON form of a whiteboard, with snake_case keys: {created_at, id, page_id,
// scene_json, updated_at}.
#pragma once

#include "common/json.h"
#include "common/record_shape.h"
#include "db/whiteboards/whiteboards.h"

namespace tavrin::whiteboards {

// The record: members, keys and row (kWhiteboardColumns).
const jsonr::RecordShape<Whiteboard>& record_shape(const Whiteboard*);

}  // namespace tavrin::whiteboards

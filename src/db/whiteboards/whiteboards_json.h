// JSON form of a whiteboard, with snake_case keys: {created_at, id, page_id,
// scene_json, updated_at}.
#pragma once

#include "common/json.h"
#include "db/whiteboards/whiteboards.h"

namespace tavrin::jsonr {
template <class T>
class RecordShape;
}

namespace tavrin::whiteboards {

// The record: members, keys and row (kWhiteboardColumns).
const jsonr::RecordShape<Whiteboard>& record_shape(const Whiteboard*);

void to_json(json& j, const Whiteboard& w);

}  // namespace tavrin::whiteboards

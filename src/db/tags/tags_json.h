// JSON form of a plain tag: {color, id, name}.
#pragma once

#include "common/json.h"
#include "db/tags/tags.h"

namespace tavrin::jsonr {
template <class T>
class RecordShape;
}

namespace tavrin::tags {

const jsonr::RecordShape<Tag>& record_shape(const Tag*);

void to_json(json& j, const Tag& t);

}  // namespace tavrin::tags

// JSON form of a plain tag: {color, id, name}.
#pragma once

#include "common/json.h"
#include "common/record_shape.h"
#include "db/tags/tags.h"

namespace tavrin::tags {

const jsonr::RecordShape<Tag>& record_shape(const Tag*);

}  // namespace tavrin::tags

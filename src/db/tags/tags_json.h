// JSON form of a plain tag: {color, id, name}.
#pragma once

#include "common/json.h"
#include "db/tags/tags.h"

namespace tavrin::tags {

void to_json(json& j, const Tag& t);

}  // namespace tavrin::tags

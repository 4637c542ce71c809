// JSON form of a backlink: {linkType, sourceBlockId, sourceContent,
// sourcePageId, sourcePageTitle}.
#pragma once

#include "common/json.h"
#include "db/links/links.h"

namespace tavrin::links {

void to_json(json& j, const Backlink& b);

}  // namespace tavrin::links

// JSON form of a backlink: {linkType, sourceBlockId, sourceContent,
// sourcePageId, sourcePageTitle}.
#pragma once

#include "common/json.h"
#include "common/record_shape.h"
#include "db/links/links.h"

namespace tavrin::links {

const jsonr::RecordShape<Backlink>& record_shape(const Backlink*);

}  // namespace tavrin::links

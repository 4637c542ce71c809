// JSON form of a backlink: {linkType, sourceBlockId, sourceContent,
// sourcePageId, sourcePageTitle}.
#pragma once

#include "common/json.h"
#include "db/links/links.h"

namespace tavrin::jsonr {
template <class T>
class RecordShape;
}

namespace tavrin::links {

const jsonr::RecordShape<Backlink>& record_shape(const Backlink*);

void to_json(json& j, const Backlink& b);

}  // namespace tavrin::links

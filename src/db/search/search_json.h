// JSON form of a search hit: {blockId, content, pageId, pageTitle, snippet}.
#pragma once

#include "common/json.h"
#include "common/record_shape.h"
#include "db/search/search.h"

namespace tavrin::search {

const jsonr::RecordShape<SearchResult>& record_shape(const SearchResult*);

}  // namespace tavrin::search

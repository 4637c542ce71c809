// JSON form of a search hit: {blockId, content, pageId, pageTitle, snippet}.
#pragma once

#include "common/json.h"
#include "db/search/search.h"

namespace tavrin::search {

void to_json(json& j, const SearchResult& r);

}  // namespace tavrin::search

// JSON form of a search hit: {blockId, content, pageId, pageTitle, snippet}.
#pragma once

#include "common/json.h"
#include "db/search/search.h"

namespace tavrin::jsonr {
template <class T>
class RecordShape;
}

namespace tavrin::search {

const jsonr::RecordShape<SearchResult>& record_shape(const SearchResult*);

void to_json(json& j, const SearchResult& r);

}  // namespace tavrin::search

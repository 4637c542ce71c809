// Writing search hits as JSON values.
#include "db/search/search_json.h"

#include <nlohmann/json.hpp>

namespace tavrin::search {

void to_json(json& j, const SearchResult& r) {
  j = json{{"blockId", r.block_id},
           {"content", r.content},
           {"pageId", r.page_id},
           {"pageTitle", r.page_title},
           {"snippet", r.snippet}};
}

}  // namespace tavrin::search

// Writing backlinks as JSON values.
#include "db/links/links_json.h"

#include <nlohmann/json.hpp>

namespace tavrin::links {

void to_json(json& j, const Backlink& b) {
  j = json{{"sourceBlockId", b.source_block_id},
           {"sourcePageId", b.source_page_id},
           {"sourcePageTitle", b.source_page_title},
           {"sourceContent", b.source_content},
           {"linkType", b.link_type}};
}

}  // namespace tavrin::links

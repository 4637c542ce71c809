// The backlink record and its JSON form.
#include "db/links/links_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::links {

using jsonr::Presence;

// Ties each Backlink member to its camelCase JSON key, all five of them required. The shape is
// built once, on the first call, and kept for good; the unnamed pointer is never read, its type
// alone picks the overload.
const jsonr::RecordShape<Backlink>& record_shape(const Backlink*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Backlink>("struct Backlink");
    s->field<&Backlink::source_block_id>("sourceBlockId", Presence::kRequired)
        .field<&Backlink::source_page_id>("sourcePageId", Presence::kRequired)
        .field<&Backlink::source_page_title>("sourcePageTitle", Presence::kRequired)
        .field<&Backlink::source_content>("sourceContent", Presence::kRequired)
        .field<&Backlink::link_type>("linkType", Presence::kRequired);
    return s;
  }();
  return *shape;
}

}  // namespace tavrin::links

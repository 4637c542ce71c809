// The search hit record and its JSON form.
#include "db/search/search_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::search {

using jsonr::Presence;

// Maps each SearchResult field to its required JSON key; the unnamed pointer is never read and
// only selects the overload by type.
const jsonr::RecordShape<SearchResult>& record_shape(const SearchResult*) {
  // Built once, on the first call, and never deleted, so the returned reference stays valid until
  // the program ends.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SearchResult>("struct SearchResult");
    s->field<&SearchResult::block_id>("blockId", Presence::kRequired)
        .field<&SearchResult::content>("content", Presence::kRequired)
        .field<&SearchResult::page_id>("pageId", Presence::kRequired)
        .field<&SearchResult::page_title>("pageTitle", Presence::kRequired)
        .field<&SearchResult::snippet>("snippet", Presence::kRequired);
    return s;
  }();
  return *shape;
}

}  // namespace tavrin::search

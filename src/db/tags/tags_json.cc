// The plain tag record (members, keys, row) and its JSON form.
#include "db/tags/tags_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::tags {

using jsonr::Presence;

const jsonr::RecordShape<Tag>& record_shape(const Tag*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Tag>("struct Tag");
    s->field<&Tag::id>("id", Presence::kRequired)
        .field<&Tag::name>("name", Presence::kRequired)
        .field<&Tag::color>("color", Presence::kRequired)
        .columns(kTagColumns.view());
    return s;
  }();
  return *shape;
}

}  // namespace tavrin::tags

// The whiteboard record (members, keys, columns) and its JSON form.
#include "db/whiteboards/whiteboards_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::whiteboards {

using jsonr::Presence;

// Builds the mapping between a whiteboard's members, JSON keys and columns on the first call and
// returns that same object afterwards. It is never deleted, so the reference stays valid until the
// process ends. The pointer argument is not read; only its type matters.
const jsonr::RecordShape<Whiteboard>& record_shape(const Whiteboard*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Whiteboard>("struct Whiteboard");
    s->field<&Whiteboard::id>("id", Presence::kRequired)
        .field<&Whiteboard::page_id>("page_id", Presence::kRequired)
        .field<&Whiteboard::scene_json>("scene_json", Presence::kRequired)
        .field<&Whiteboard::created_at>("created_at", Presence::kRequired)
        .field<&Whiteboard::updated_at>("updated_at", Presence::kRequired)
        .columns(kWhiteboardColumns.view());
    return s;
  }();
  return *shape;
}

}  // namespace tavrin::whiteboards

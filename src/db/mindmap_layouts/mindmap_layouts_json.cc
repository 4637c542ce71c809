// The mindmap records (members, keys, columns), their JSON forms and the
// readers of the three input records.
#include "db/mindmap_layouts/mindmap_layouts_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::mindmap_layouts {

using jsonr::Presence;

// The pointer parameter only selects the overload and is not read, so callers pass a typed null.
// The shape is built on the first call, under C++'s thread-safe initialization of local statics,
// and is not deleted, so the reference stays valid even while other statics are destroyed at exit.
const jsonr::RecordShape<MindmapLayout>& record_shape(const MindmapLayout*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<MindmapLayout>("struct MindmapLayout");
    s->field<&MindmapLayout::page_id>("pageId", Presence::kRequired)
        .field<&MindmapLayout::block_id>("blockId", Presence::kRequired)
        .field<&MindmapLayout::x>("x", Presence::kRequired)
        .field<&MindmapLayout::y>("y", Presence::kRequired)
        .field<&MindmapLayout::updated_at>("updatedAt", Presence::kRequired)
        .columns(kMindmapLayoutColumns.view());
    return s;
  }();
  return *shape;
}

// The lock is stored as an integer; any value but 0 is locked. A stored
// value that is not a 32-bit integer fails the read.
const jsonr::RecordShape<MindmapNodeVisual>& record_shape(const MindmapNodeVisual*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<MindmapNodeVisual>("struct MindmapNodeVisual");
    s->field<&MindmapNodeVisual::page_id>("pageId", Presence::kRequired)
        .field<&MindmapNodeVisual::block_id>("blockId", Presence::kRequired)
        .field<&MindmapNodeVisual::style_json>("styleJson", Presence::kRequired)
        .field<&MindmapNodeVisual::locked>("locked", Presence::kRequired)
        .column_reader([](const RowReader& row, int i, MindmapNodeVisual& v) -> Status {
          // The number goes into a local first, so a failed read returns before the flag is
          // assigned. Stored 0 gives false; 1, 2 and -1 all give true.
          int32_t stored = 0;
          TAVRIN_RETURN_IF_ERROR(row.read(i, stored));
          v.locked = stored != 0;
          return Status();
        })
        .field<&MindmapNodeVisual::updated_at>("updatedAt", Presence::kRequired)
        .columns(kMindmapVisualColumns.view());
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<MindmapViewport>& record_shape(const MindmapViewport*) {
  static const auto* shape = [] {
    auto* s =
        new jsonr::RecordShape<MindmapViewport>("struct MindmapViewport");
    // A positional array follows this field order, so a viewport without a focus still needs all
    // six elements, as in ["p1", 1, 0, 0, null, "t"], where the null stands in the focusBlockId
    // place.
    s->field<&MindmapViewport::page_id>("pageId", Presence::kRequired)
        .field<&MindmapViewport::zoom>("zoom", Presence::kRequired)
        .field<&MindmapViewport::pan_x>("panX", Presence::kRequired)
        .field<&MindmapViewport::pan_y>("panY", Presence::kRequired)
        .field<&MindmapViewport::focus_block_id>("focusBlockId", Presence::kOptional)
        .field<&MindmapViewport::updated_at>("updatedAt", Presence::kRequired)
        .columns(kMindmapViewportColumns.view());
    return s;
  }();
  return *shape;
}

// No column list is attached, since a position arrives as JSON and is not read from a row in this
// form. The page id is not a member either: it travels beside the list and applies to the whole of
// it.
const jsonr::RecordShape<MindmapPositionInput>& record_shape(const MindmapPositionInput*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<MindmapPositionInput>("struct MindmapPositionInput");
    // Swapping x and y here would change what the array form means: ["b1", 10, 20] reads as block
    // b1 at x 10, y 20.
    s->field<&MindmapPositionInput::block_id>("blockId", Presence::kRequired)
        .field<&MindmapPositionInput::x>("x", Presence::kRequired)
        .field<&MindmapPositionInput::y>("y", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// Snapshots have columns but no deserialize function below: a client sends the page id, name and
// state as separate arguments, not a whole snapshot.
const jsonr::RecordShape<MindmapSnapshot>& record_shape(const MindmapSnapshot*) {
  static const auto* shape = [] {
    auto* s =
        new jsonr::RecordShape<MindmapSnapshot>("struct MindmapSnapshot");
    s->field<&MindmapSnapshot::id>("id", Presence::kRequired)
        .field<&MindmapSnapshot::page_id>("pageId", Presence::kRequired)
        .field<&MindmapSnapshot::name>("name", Presence::kRequired)
        .field<&MindmapSnapshot::state_json>("stateJson", Presence::kRequired)
        .field<&MindmapSnapshot::created_at>("createdAt", Presence::kRequired)
        .columns(kMindmapSnapshotColumns.view());
    return s;
  }();
  return *shape;
}

// Parsing uses the same field list as the stored rows, so a key changed in the shape changes for
// both. A bad value gives a failed Result, on which the save command returns before it writes.
Result<MindmapViewport> deserialize_mindmap_viewport(const json& value) {
  return jsonr::parse_record_value(record_shape(static_cast<const MindmapViewport*>(nullptr)), value);
}

Result<MindmapNodeVisual> deserialize_mindmap_node_visual(const json& value) {
  return jsonr::parse_record_value(record_shape(static_cast<const MindmapNodeVisual*>(nullptr)), value);
}

Result<MindmapPositionInput> deserialize_mindmap_position_input(const json& value) {
  return jsonr::parse_record_value(record_shape(static_cast<const MindmapPositionInput*>(nullptr)), value);
}

Result<std::vector<MindmapPositionInput>> deserialize_mindmap_positions(const json& value) {
  std::vector<MindmapPositionInput> out;
  const auto& shape = record_shape(static_cast<const MindmapPositionInput*>(nullptr));
  Status st = jsonr::read_value(value, [&](jsonr::Reader& r) { return r.read(shape, out); });
  // One bad element discards the whole list, including those already read into out: if the third
  // of three positions lacks y, the caller gets that error and no positions.
  if (!st.ok()) return st;
  return out;
}

}  // namespace tavrin::mindmap_layouts

// Mindmap commands: positions, visuals, settings, the viewport and
// snapshots. Record arguments are read whole, before any other argument,
// so a bad record fails the command before anything is written. Those
// read as plain arguments are declared in mindmap_layouts_ops.cc.
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "common/json_reader.h"
#include "db/mindmap_layouts/mindmap_layouts.h"
#include "db/mindmap_layouts/mindmap_layouts_json.h"
#include "db/mindmap_layouts/mindmap_layouts_ops.h"

namespace tavrin::mindmap_layouts {

namespace {

using commands::CommandContext;

// The positions are read first, then the page: a bad list is refused
// before a missing page id.
struct SavePositionsArgs {
  std::vector<MindmapPositionInput> positions;
  std::string page_id;
};

const jsonr::RecordShape<SavePositionsArgs>& save_positions_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<SavePositionsArgs>("struct SaveMindmapPositionsArgs");
    s->field<&SavePositionsArgs::positions>("positions", jsonr::Presence::kRequired)
        .argument()
        .schema(R"({"type":"array"})")  // a list, as the reference shows it
        .field<&SavePositionsArgs::page_id>("pageId", jsonr::Presence::kRequired);
    return s;
  }();
  return *s;
}

Status save_positions_body(db::Database& db, const SavePositionsArgs& a) {
  return save_mindmap_positions(db, a.page_id, a.positions);
}

constexpr jsonr::ArgNote kVisualNotes[] = {
    {.key = "visual", .doc = &jsonr::shape_doc<MindmapNodeVisual>},
};
constexpr jsonr::ArgNote kViewportNotes[] = {
    {.key = "viewport", .doc = &jsonr::shape_doc<MindmapViewport>},
};

// The record arguments: the positions, read before the page id, and the
// visual and the viewport, each the only argument.
constexpr ops::OperationEntry kMindmapRecordCalls[] = {
    ops::declare<&save_positions_shape, &save_positions_body>({
        .name = "save_mindmap_positions",
        .summary = "Store mindmap node positions for a page, all or none.",
    }),
    ops::call_with<[](db::Database& db, const json& value) -> Status {
      TAVRIN_ASSIGN_OR_RETURN(auto visual, deserialize_mindmap_node_visual(value));
      return save_mindmap_visual(db, visual);
    }, "visual:json">({
        .name = "save_mindmap_visual",
        .summary = "Store one mindmap node's style and lock.",
        .notes = kVisualNotes,
    }),
    ops::call_with<[](db::Database& db, const json& value) -> Status {
      TAVRIN_ASSIGN_OR_RETURN(auto viewport, deserialize_mindmap_viewport(value));
      return save_mindmap_viewport(db, viewport);
    }, "viewport:json">({
        .name = "save_mindmap_viewport",
        .summary = "Store a page's mindmap zoom, pan and focus.",
        .notes = kViewportNotes,
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  commands::add_operations(r, kMindmapRecordCalls);
}

}  // namespace tavrin::mindmap_layouts

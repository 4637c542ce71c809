// The whiteboard operations declared once for their commands, tools and
// actions: argument records, the facts of each door, the bodies.
//
// The commands and the actions name a whiteboard by `id`, the tools by
// whiteboardId. The tools that read and write scenes take the scene as a
// JSON value, or find the board by its page, so they stay in their family.
#include "db/whiteboards/whiteboards_ops.h"

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "common/json_reader.h"
#include "db/whiteboards/whiteboards.h"
#include "db/whiteboards/whiteboards_json.h"

namespace tavrin::whiteboards {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

constexpr std::string_view kWhiteboardsTable = "whiteboards";

Result<std::vector<Whiteboard>> list_whiteboards_body(db::Database& db, const ops::NoArgs&) {
  return list_whiteboards(db);
}

struct WhiteboardIdArgs {
  std::string id;
};

const RecordShape<WhiteboardIdArgs>& whiteboard_id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<WhiteboardIdArgs>("struct WhiteboardIdArgs");
    s->field<&WhiteboardIdArgs::id>("id", Presence::kRequired).tool_key("whiteboardId");
    return s;
  }();
  return *s;
}

Status delete_whiteboard_body(db::Database& db, const WhiteboardIdArgs& a) {
  return delete_whiteboard(db, a.id);
}

// The scene is the client's text.
struct SceneArgs {
  std::string id;
  std::string scene_json;
};

const RecordShape<SceneArgs>& scene_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<SceneArgs>("struct SaveWhiteboardSceneArgs");
    s->field<&SceneArgs::id>("id", Presence::kRequired).field<&SceneArgs::scene_json>("sceneJson", Presence::kRequired);
    return s;
  }();
  return *s;
}

Status save_scene_body(db::Database& db, const SceneArgs& a) {
  return save_whiteboard_scene(db, a.id, a.scene_json);
}

constexpr ops::OperationEntry kWhiteboardOperations[] = {
    declare<&ops::no_args_shape, &list_whiteboards_body>({
        .name = "list_whiteboards",
        .summary = "List the whiteboards, newest update first, without their scenes.",
        .read_only = true,
        .tool_description = "List whiteboards and their owning page IDs without loading potentially large scene "
                            "JSON.",
        .tool_groups = "whiteboards_dashboards",
    }),
    // The tool answers the id it deleted: it keeps a body of its own over
    // this record and body.
    declare<&whiteboard_id_shape, &delete_whiteboard_body>({
        .name = "delete_whiteboard",
        .summary = "Delete a whiteboard with its references; the page stays.",
        .tool_description = "Delete one whiteboard through the same deletion path as the UI. Companion references "
                            "and files cascade according to the schema; the owning page is retained. Requires user "
                            "confirmation.",
        .mutates = true,
        .tool_groups = "whiteboards_dashboards",
        .preview = {.kind = "delete_whiteboard"},
        .action_id = "whiteboards.delete",
        .action_title = "删除白板",
        .action_description = "Delete a whiteboard.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kWhiteboardsTable,
        .entity_key = "id",
    }),
    declare<&scene_shape, &save_scene_body>({
        .name = "save_whiteboard_scene",
        .summary = "Store a whiteboard's scene and rebuild its block and page references.",
        .action_id = "whiteboards.saveScene",
        .action_title = "保存白板场景",
        .action_description = "Save whiteboard scene.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kWhiteboardsTable,
        .entity_key = "id",
    }),
    ops::call_with<&create_whiteboard, "id", "pageId">({
        .name = "create_whiteboard",
        .summary = "Give a page its whiteboard (the existing one when it has one).",
    }),
    ops::call_with<&get_whiteboard_by_page_id, "pageId">({
        .name = "get_whiteboard_by_page_id",
        .summary = "Read a page's whiteboard with its scene, or null.",
        .read_only = true,
    }),
};

}  // namespace

std::span<const ops::OperationEntry> operations() {
  return kWhiteboardOperations;
}

}  // namespace tavrin::whiteboards

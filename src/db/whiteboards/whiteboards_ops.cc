// The whiteboard operations declared once for their commands, tools and
// actions: argument records, the facts of each door, the bodies.
//
// The command and the action name a whiteboard by `id`; the tools name it
// whiteboardId and answer otherwise, so they stay in their family.
#include "db/whiteboards/whiteboards_ops.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/whiteboards/whiteboards.h"
#include "db/whiteboards/whiteboards_json.h"

namespace tavrin::whiteboards {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

Result<std::vector<Whiteboard>> list_whiteboards_body(db::Database& db, const ops::NoArgs&) {
  return list_whiteboards(db);
}

struct WhiteboardIdArgs {
  std::string id;
};

const RecordShape<WhiteboardIdArgs>& whiteboard_id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<WhiteboardIdArgs>("struct WhiteboardIdArgs");
    s->field<&WhiteboardIdArgs::id>("id", Presence::kRequired);
    return s;
  }();
  return *s;
}

Status delete_whiteboard_body(db::Database& db, const WhiteboardIdArgs& a) {
  return delete_whiteboard(db, a.id);
}

const ops::OperationEntry kWhiteboardOperations[] = {
    declare<&ops::no_args_shape, &list_whiteboards_body>({
        .name = "list_whiteboards",
        .summary = "List the whiteboards, newest update first, without their scenes.",
        .read_only = true,
        .tool_description = "List whiteboards and their owning page IDs without loading potentially large scene "
                            "JSON.",
    }),
    declare<&whiteboard_id_shape, &delete_whiteboard_body>({
        .name = "delete_whiteboard",
        .summary = "Delete a whiteboard with its references; the page stays.",
        .action_id = "whiteboards.delete",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = "whiteboards",
        .entity_key = "id",
    }),
};

}  // namespace

std::span<const ops::OperationEntry> operations() {
  return kWhiteboardOperations;
}

}  // namespace tavrin::whiteboards

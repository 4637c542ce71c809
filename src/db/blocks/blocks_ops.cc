// The block operations declared once for their commands and actions:
// argument records, the facts of each door, the bodies.
//
// Creating and changing a block stay with their handlers and arms: the
// actions read `meta` as a JSON object or text before anything else, the
// commands as text only. Moving does too: the action checks the target
// before it reads the position.
#include "db/blocks/blocks_ops.h"

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "common/json_reader.h"
#include "db/blocks/blocks.h"
#include "db/blocks/blocks_json.h"

namespace tavrin::blocks {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

constexpr std::string_view kBlocksTable = "blocks";

struct BlockIdArgs {
  std::string id;
};

const RecordShape<BlockIdArgs>& block_id_shape() {
  static const auto* s =
      &(new RecordShape<BlockIdArgs>("struct BlockIdArgs"))->field<&BlockIdArgs::id>("id", Presence::kRequired);
  return *s;
}

Status toggle_body(db::Database& db, const BlockIdArgs& a) {
  return toggle_collapse(db, a.id);
}

Status delete_block_body(db::Database& db, const BlockIdArgs& a) {
  return delete_block(db, a.id);
}

constexpr ops::OperationEntry kBlockOperations[] = {
    ops::call_with<&get_block, "id">({
        .name = "get_block",
        .summary = "Read one block with its supertags and field values.",
        .read_only = true,
    }),
    declare<&block_id_shape, &toggle_body>({
        .name = "toggle_collapse",
        .summary = "Fold or unfold a block's children.",
        .action_id = "blocks.toggleCollapse",
        .action_title = "折叠/展开块",
        .action_description = "Toggle block collapse.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kBlocksTable,
        .entity_key = "id",
    }),
    declare<&block_id_shape, &delete_block_body>({
        .name = "delete_block",
        .summary = "Delete a block with all its descendants.",
        .action_id = "blocks.delete",
        .action_title = "删除块",
        .action_description = "Delete a block.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kBlocksTable,
        .entity_key = "id",
    }),
};

}  // namespace

std::span<const ops::OperationEntry> operations() {
  return kBlockOperations;
}

}  // namespace tavrin::blocks

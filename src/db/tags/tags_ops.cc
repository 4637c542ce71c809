// The plain tag operations declared once: argument records, the facts of
// each door, the bodies.
#include "db/tags/tags_ops.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/blocks/blocks_json.h"
#include "db/tags/tags.h"
#include "db/tags/tags_json.h"

namespace tavrin::tags {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::declare;

Result<std::vector<Tag>> tag_list_body(db::Database& db, const ops::NoArgs&) {
  return list_tags(db);
}

struct TaggedArgs {
  std::string tag;
};

const RecordShape<TaggedArgs>& tagged_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<TaggedArgs>("struct GetBlocksByTagArgs");
    s->field<&TaggedArgs::tag>("tagId", Presence::kRequired);
    return s;
  }();
  return *s;
}

Result<std::vector<blocks::Block>> tagged_blocks_body(db::Database& db, const TaggedArgs& a) {
  return get_blocks_by_tag(db, a.tag);
}

// The agent's tools of these names read supertags, plain tags being
// retired: list_tags keeps a body of its own over this record, and
// get_blocks_by_tag is one of the agent's read tools.
const ops::OperationEntry kTagOperations[] = {
    declare<&ops::no_args_shape, &tag_list_body>({
        .name = "list_tags",
        .summary = "List the plain tags by name.",
        .read_only = true,
        .tool_description = "Compatibility alias that lists all Supertag types with IDs, names, colors, icons, and "
                            "hierarchy. Plain tags are retired.",
    }),
    declare<&tagged_shape, &tagged_blocks_body>({
        .name = "get_blocks_by_tag",
        .summary = "Blocks carrying a plain tag, by its id or name.",
        .read_only = true,
    }),
};

}  // namespace

std::span<const ops::OperationEntry> operations() {
  return kTagOperations;
}

}  // namespace tavrin::tags

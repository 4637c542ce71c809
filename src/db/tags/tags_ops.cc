// The plain tag operations declared once: argument records, the facts of
// each door, the bodies.
#include "db/tags/tags_ops.h"

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "db/blocks/blocks_json.h"
#include "db/tags/tags.h"
#include "db/tags/tags_json.h"

namespace tavrin::tags {

namespace {

using ops::declare;

Result<std::vector<Tag>> tag_list_body(db::Database& db, const ops::NoArgs&) {
  return list_tags(db);
}

// The agent's tools of these names read supertags, plain tags being
// retired: list_tags keeps a body of its own over this record, and
// get_blocks_by_tag is one of the agent's read tools.
constexpr ops::OperationEntry kTagOperations[] = {
    declare<&ops::no_args_shape, &tag_list_body>({
        .name = "list_tags",
        .summary = "List the plain tags by name.",
        .read_only = true,
        .tool_description = "Compatibility alias that lists all Supertag types with IDs, names, colors, icons, and "
                            "hierarchy. Plain tags are retired.",
        .tool_groups = "tags_fields_templates traits_schema",
    }),
    ops::call_with<&get_blocks_by_tag, "tagId">({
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

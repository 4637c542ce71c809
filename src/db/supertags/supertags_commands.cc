// Supertag commands: the change of a supertag, written out here, the
// blocks of a supertag and the person search, declared here, and the
// area's declared operations (supertags_ops.h).
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/blocks/blocks.h"
#include "db/blocks/blocks_json.h"
#include "db/supertags/supertags.h"
#include "db/supertags/supertags_json.h"
#include "db/supertags/supertags_ops.h"

namespace tavrin::supertags {

namespace {

using commands::CommandContext;

// The parent comes first: clearParentId true clears it whatever parentId
// holds; otherwise a present parentId sets it when a string and clears it
// for any other value (null included); without either the parent stays.
Result<json> handle_update_supertag(CommandContext& ctx, const json& args) {
  SupertagUpdate update;
  if (args::optional_bool(args, "clearParentId").value_or(false)) {
    update.parent = ParentChange::clear();
  } else if (const json* parent = args::find(args, "parentId")) {
    update.parent = parent->is_string() ? ParentChange::set(parent->get<std::string>()) : ParentChange::clear();
  }
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  update.name = args::optional_string(args, "name");
  update.color = args::optional_string(args, "color");
  update.icon = args::optional_string(args, "icon");
  update.config = args::optional_string(args, "config");
  update.pinned = args::optional_bool(args, "pinned");
  return commands::reply(update_supertag(ctx.db(), id, update));
}

constexpr ops::OperationEntry kSupertagCalls[] = {
    // Only JSON true includes the descendant supertags.
    ops::declare_text<&ops::key_shape<"supertagId", "?includeDescendants:bool">,
                      [](db::Database& db, const std::string& supertag_id,
                         std::optional<bool> descendants) -> Result<std::string> {
      TAVRIN_ASSIGN_OR_RETURN(auto list, get_blocks_by_supertag(db, supertag_id, descendants.value_or(false)));
      return blocks::blocks_value_text(list);
    }>({
        .name = "get_blocks_by_supertag",
        .summary = "Blocks carrying a supertag, optionally or any of its descendant supertags.",
        .read_only = true,
    }),
    ops::call_with<&search_person_blocks, "query">({
        .name = "search_person_blocks",
        .summary = "Up to ten blocks tagged as persons whose text contains the query, newest first.",
        .read_only = true,
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  r.add({.name = "update_supertag",
         .summary = "Change a supertag's name, colour, icon, parent, configuration or pinned flag.",
         .args = {"?clearParentId:bool", "?parentId", "id", "?name", "?color", "?icon", "?config", "?pinned:bool"},
         .handler = handle_update_supertag});
  commands::add_operations(r, kSupertagCalls);
}

}  // namespace tavrin::supertags

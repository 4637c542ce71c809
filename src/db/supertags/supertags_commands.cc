// Supertag commands (list, create, update, delete, counts, deletion
// preview, the blocks of a supertag and of a block's children), field
// definition commands, and the person search.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/blocks/blocks.h"
#include "db/blocks/blocks_json.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags.h"
#include "db/supertags/supertags_json.h"
#include "db/supertags/supertags_ops.h"

namespace tavrin::supertags {

namespace {

using commands::CommandContext;

// With effective fields for every supertag the list is large: it is written
// as text straight from the records.
Result<std::string> handle_list_supertags(CommandContext& ctx, const json& args) {
  return read_supertag_listing_text(ctx.db());
}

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

Result<json> handle_delete_supertag(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  return commands::reply(delete_supertag(ctx.db(), id));
}

Result<json> handle_get_child_supertags(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto parent_id, args::require_string(args, "parentBlockId"));
  return commands::reply(blocks::get_child_supertags(ctx.db(), parent_id));
}

Result<json> handle_count_supertag_instances(CommandContext& ctx, const json& args) {
  return commands::reply(count_supertag_instances(ctx.db()));
}

Result<json> handle_preview_supertag_deletion(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  return commands::reply(preview_supertag_deletion(ctx.db(), id));
}

// Only JSON true includes the descendant supertags.
Result<std::string> handle_get_blocks_by_supertag(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto supertag_id, args::require_string(args, "supertagId"));
  bool descendants = args::optional_bool(args, "includeDescendants").value_or(false);
  TAVRIN_ASSIGN_OR_RETURN(auto list, get_blocks_by_supertag(ctx.db(), supertag_id, descendants));
  return blocks::blocks_value_text(list);
}

// An absent configuration is an empty object; any present value, null
// included, is passed on as it is.
json config_argument(const json& args) {
  const json* config = args::find(args, "config");
  return config != nullptr ? *config : json::object();
}

Result<json> handle_define_field(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto supertag_id, args::require_string(args, "supertagId"));
  TAVRIN_ASSIGN_OR_RETURN(auto name, args::require_string(args, "name"));
  TAVRIN_ASSIGN_OR_RETURN(auto field_type, args::require_string(args, "fieldType"));
  return commands::reply(define_field(ctx.db(), supertag_id, name, field_type, config_argument(args)));
}

Result<json> handle_update_field(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  TAVRIN_ASSIGN_OR_RETURN(auto name, args::require_string(args, "name"));
  TAVRIN_ASSIGN_OR_RETURN(auto field_type, args::require_string(args, "fieldType"));
  return commands::reply(update_field(ctx.db(), id, name, field_type, config_argument(args)));
}

Result<json> handle_delete_field(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  return commands::reply(delete_field(ctx.db(), id));
}

Result<json> handle_search_person_blocks(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto query, args::require_string(args, "query"));
  TAVRIN_ASSIGN_OR_RETURN(auto found, search_person_blocks(ctx.db(), query));
  return blocks::blocks_to_json(std::move(found));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "list_supertags",
         .summary = "List all supertags with their effective fields, pinned first, then by name.",
         .read_only = true,
         .handler = handle_list_supertags});
  commands::add_operations(r, operation("create_supertag"));
  r.add({.name = "update_supertag",
         .summary = "Change a supertag's name, colour, icon, parent, configuration or pinned flag.",
         .handler = handle_update_supertag});
  r.add({.name = "delete_supertag",
         .summary = "Delete a supertag; its mentions become plain text and its children become roots.",
         .handler = handle_delete_supertag});
  r.add({.name = "get_child_supertags",
         .summary = "The supertags carried by a block's direct children, with those children.",
         .read_only = true,
         .handler = handle_get_child_supertags});
  r.add({.name = "count_supertag_instances",
         .summary = "The number of blocks carrying each supertag.",
         .read_only = true,
         .handler = handle_count_supertag_instances});
  r.add({.name = "preview_supertag_deletion",
         .summary = "What deleting a supertag would touch; changes nothing.",
         .read_only = true,
         .handler = handle_preview_supertag_deletion});
  r.add({.name = "get_blocks_by_supertag",
         .summary = "Blocks carrying a supertag, optionally or any of its descendant supertags.",
         .read_only = true,
         .handler = handle_get_blocks_by_supertag});
  r.add({.name = "define_field", .summary = "Add a typed field to a supertag.", .handler = handle_define_field});
  r.add({.name = "update_field",
         .summary = "Replace a field's name, type and configuration.",
         .handler = handle_update_field});
  r.add({.name = "delete_field", .summary = "Delete a field with its stored values.", .handler = handle_delete_field});
  r.add({.name = "search_person_blocks",
         .summary = "Up to ten blocks tagged as persons whose text contains the query, newest first.",
         .read_only = true,
         .handler = handle_search_person_blocks});
}

}  // namespace tavrin::supertags

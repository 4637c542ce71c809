// Plain tag commands (retired tags; normally empty answers).
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/blocks/blocks_json.h"
#include "db/tags/tags.h"
#include "db/tags/tags_json.h"

namespace tavrin::tags {

namespace {

Result<json> handle_list_tags(commands::CommandContext& ctx, const json& args) {
  return commands::reply(list_tags(ctx.db()));
}

Result<json> handle_get_blocks_by_tag(commands::CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto tag, args::require_string(args, "tagId"));
  TAVRIN_ASSIGN_OR_RETURN(auto blocks, get_blocks_by_tag(ctx.db(), tag));
  return blocks::blocks_to_json(std::move(blocks));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "list_tags", .summary = "List the plain tags by name.", .read_only = true, .handler = handle_list_tags});
  r.add({.name = "get_blocks_by_tag",
         .summary = "Blocks carrying a plain tag, by its id or name.",
         .read_only = true,
         .handler = handle_get_blocks_by_tag});
}

}  // namespace tavrin::tags

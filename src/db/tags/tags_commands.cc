// Plain tag commands (retired tags; normally empty answers).
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "db/blocks/blocks_json.h"
#include "db/tags/tags.h"
#include "db/tags/tags_json.h"

namespace tavrin::tags {

namespace {

Result<json> handle_list_tags(commands::CommandContext& ctx, const json& args) {
  auto tags = list_tags(ctx.db());
  if (!tags.ok()) return tags.status();
  return json(*tags);
}

Result<json> handle_get_blocks_by_tag(commands::CommandContext& ctx, const json& args) {
  auto tag = args::require_string(args, "tagId");
  if (!tag.ok()) return tag.status();
  auto blocks = get_blocks_by_tag(ctx.db(), *tag);
  if (!blocks.ok()) return blocks.status();
  return blocks::blocks_to_json(std::move(*blocks));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "list_tags", .summary = "List the plain tags by name.", .handler = handle_list_tags});
  r.add({.name = "get_blocks_by_tag", .summary = "Blocks carrying a plain tag, by its id or name.",
         .handler = handle_get_blocks_by_tag});
}

}  // namespace tavrin::tags

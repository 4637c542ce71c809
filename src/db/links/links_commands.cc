// Link commands: re-indexing a block's links and the two backlink reads.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "db/links/links.h"
#include "db/links/links_json.h"
#include "db/pages/pages_json.h"

namespace tavrin::links {

namespace {

using commands::CommandContext;

constexpr uint32_t kPageBacklinkLimit = 50;

// Indexes the given text (the stored block text is neither read nor
// changed) and answers the pages created for unknown titles.
Result<json> handle_resolve_block_links(CommandContext& ctx, const json& args) {
  auto block_id = args::require_string(args, "blockId");
  if (!block_id.ok()) return block_id.status();
  auto content = args::require_string(args, "content");
  if (!content.ok()) return content.status();
  bool create_missing = args::optional_bool(args, "createMissing").value_or(false);
  auto created = resolve_block_links(ctx.db(), *block_id, *content, create_missing);
  if (!created.ok()) return created.status();
  return json(*created);
}

// Links to the page itself only, not to its blocks.
Result<json> handle_get_backlinks(CommandContext& ctx, const json& args) {
  auto page_id = args::require_string(args, "pageId");
  if (!page_id.ok()) return page_id.status();
  auto backlinks = get_backlinks(ctx.db(), *page_id, /*include_block_links=*/false, kPageBacklinkLimit);
  if (!backlinks.ok()) return backlinks.status();
  return json(*backlinks);
}

Result<json> handle_get_block_backlinks(CommandContext& ctx, const json& args) {
  auto block_id = args::require_string(args, "blockId");
  if (!block_id.ok()) return block_id.status();
  auto backlinks = get_block_backlinks(ctx.db(), *block_id);
  if (!backlinks.ok()) return backlinks.status();
  return json(*backlinks);
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "resolve_block_links",
         .summary = "Rebuild a block's link rows from the given text, optionally creating missing pages.",
         .handler = handle_resolve_block_links});
  r.add({.name = "get_backlinks", .summary = "Blocks that link to a page, newest first (at most 50).",
         .handler = handle_get_backlinks});
  r.add({.name = "get_block_backlinks", .summary = "Blocks that reference a block, newest first (at most 50).",
         .handler = handle_get_block_backlinks});
}

}  // namespace tavrin::links

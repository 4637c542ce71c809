// Link commands: re-indexing a block's links and the two backlink reads.
// The agent's get_block_backlinks is one of its read tools and answers
// more (the block's semantic relations, cut to the run's limit), so only
// the command is built here.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "commands/reply.h"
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
  TAVRIN_ASSIGN_OR_RETURN(auto block_id, args::require_string(args, "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(auto content, args::require_string(args, "content"));
  bool create_missing = args::optional_bool(args, "createMissing").value_or(false);
  return commands::reply(resolve_block_links(ctx.db(), block_id, content, create_missing));
}

const ops::OperationEntry kLinkCalls[] = {
    // Links to the page itself only, not to its blocks.
    ops::call_with<[](db::Database& db, const std::string& page_id) {
      return get_backlinks(db, page_id, /*include_block_links=*/false, kPageBacklinkLimit);
    }, "pageId">({
        .name = "get_backlinks",
        .summary = "Blocks that link to a page, newest first (at most 50).",
        .read_only = true,
    }),
    ops::call_with<&get_block_backlinks, "blockId">({
        .name = "get_block_backlinks",
        .summary = "Blocks that reference a block, newest first (at most 50).",
        .read_only = true,
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "resolve_block_links",
         .summary = "Rebuild a block's link rows from the given text, optionally creating missing pages.",
         .handler = handle_resolve_block_links});
  commands::add_operations(r, kLinkCalls);
}

}  // namespace tavrin::links

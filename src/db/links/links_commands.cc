// Link commands: re-indexing a block's links and the two backlink reads.
// The agent's get_block_backlinks is one of its read tools and answers
// more (the block's semantic relations, cut to the run's limit), so only
// the command is built here.
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "common/json_reader.h"
#include "db/links/links.h"
#include "db/links/links_json.h"
#include "db/pages/pages_json.h"

namespace tavrin::links {

namespace {

constexpr uint32_t kPageBacklinkLimit = 50;

struct BlockLinksArgs {
  std::string block_id;
  std::string content;
  std::optional<bool> create_missing;
};

const jsonr::RecordShape<BlockLinksArgs>& block_links_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<BlockLinksArgs>("struct ResolveBlockLinksArgs");
    s->field<&BlockLinksArgs::block_id>("blockId", jsonr::Presence::kRequired)
        .field<&BlockLinksArgs::content>("content", jsonr::Presence::kRequired)
        .field<&BlockLinksArgs::create_missing>("createMissing", jsonr::Presence::kOptional);
    return s;
  }();
  return *s;
}

constexpr ops::OperationEntry kLinkCalls[] = {
    // Indexes the given text (the stored block text is neither read nor
    // changed) and answers the pages created for unknown titles.
    ops::declare<&block_links_shape, [](db::Database& db, const BlockLinksArgs& a) {
      return resolve_block_links(db, a.block_id, a.content, a.create_missing.value_or(false));
    }>({
        .name = "resolve_block_links",
        .summary = "Rebuild a block's link rows from the given text, optionally creating missing pages.",
    }),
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
  commands::add_operations(r, kLinkCalls);
}

}  // namespace tavrin::links

// Links in block text and the backlinks they give.
//
// Markup (the target in brackets is trimmed of Unicode white space):
//   [[Title]] and 【【Title】】           wiki link to the user page titled so
//   ((id)), ((block:id)) and （（id））   block reference (lower-case hex ids)
//   @[Title] at the start or after white space   mention of the page
// Wiki targets beginning "asset:" or "tavrin://asset/" embed assets and
// are not links. The `links` table holds one row per link found, so a
// page's or block's backlinks need no text scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "db/pages/pages.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::links {

// Registers the link and backlink commands.
void register_commands(commands::CommandRegistry& r);

struct Backlink {
  std::string source_block_id;
  std::string source_page_id;
  std::string source_page_title;
  std::string source_content;  // the whole text of the linking block
  std::string link_type;       // "wiki", "mention" or "block_ref"

  bool operator==(const Backlink&) const = default;
};

inline constexpr uint32_t kBlockBacklinkLimit = 50;

// Replaces the link rows of `block_id` (and drops its plain-tag rows) with
// those found in `content`. A title that names no user page is skipped, or
// with `create_missing_pages` becomes a new page; a reference to a block
// that does not exist is skipped. Returns the pages created, in creation
// order. Opens no transaction: the caller's decides what a failure keeps.
Result<std::vector<pages::PageSummary>> reindex_block_links(db::Database& db, std::string_view block_id,
                                                            std::string_view content, bool create_missing_pages);

// reindex_block_links in its own transaction (a savepoint when nested),
// so a failure keeps neither link rows nor created pages.
Result<std::vector<pages::PageSummary>> resolve_block_links(db::Database& db, std::string_view block_id,
                                                            std::string_view content, bool create_missing_pages);

// The blocks on non-hidden pages that link to the page (with
// `include_block_links`, also those that reference one of its blocks),
// each once, most recently updated first, at most `limit`.
Result<std::vector<Backlink>> get_backlinks(db::Database& db, std::string_view page_id, bool include_block_links,
                                            uint32_t limit);
// The links to one block from non-hidden pages, newest source first, at
// most kBlockBacklinkLimit.
Result<std::vector<Backlink>> get_block_backlinks(db::Database& db, std::string_view block_id);

// Whether `source_block_id` holds a block reference to `target_block_id`.
Result<bool> block_ref_exists(db::Database& db, std::string_view source_block_id, std::string_view target_block_id);

}  // namespace tavrin::links

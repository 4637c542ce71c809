// Page and journal commands: lists, reads, creation, retitling, the page
// tree, deletion, the exact-title lookup, the title search and the journal
// pages (their blocks are read by the block commands).
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/pages/pages.h"
#include "db/pages/pages_json.h"
#include "db/pages/pages_ops.h"

namespace tavrin::pages {

namespace {

using commands::CommandContext;

Result<json> handle_list_pages(CommandContext& ctx, const json& args) {
  return commands::reply(list_pages(ctx.db()));
}

// A journal id that cannot be read is created on demand; every other read
// failure is "Page not found".
Result<json> handle_get_page(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  auto page = get_page_by_id(ctx.db(), id);
  if (page.ok()) return json(*page);
  if (id.compare(0, kJournalPrefix.size(), kJournalPrefix) == 0) {
    return commands::reply(ensure_journal(ctx.db(), std::string_view(id).substr(kJournalPrefix.size())));
  }
  return Status::not_found("Page not found");
}

// Creates the page under the caller's id only when none can be read; an
// existing page is answered as stored, whatever the title asked for.
Result<json> handle_ensure_page(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  TAVRIN_ASSIGN_OR_RETURN(auto title, args::require_string(args, "title"));
  auto page = get_page_by_id(ctx.db(), id);
  if (page.ok()) return json(*page);
  return commands::reply(insert_page_with_id(ctx.db(), id, title));
}

Result<json> handle_update_page_position(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  auto parent_id = args::optional_string(args, "parentId");
  TAVRIN_ASSIGN_OR_RETURN(auto sort_order, args::require_f64(args, "sortOrder"));
  return commands::reply(update_page_position(ctx.db(), id, parent_id, sort_order));
}

Result<json> handle_move_page(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  auto parent_id = args::optional_string(args, "parentId");
  return commands::reply(move_page(ctx.db(), id, parent_id));
}

Result<json> handle_find_page_by_title(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto title, args::require_string(args, "title"));
  TAVRIN_ASSIGN_OR_RETURN(auto page, find_page_by_title_including_special(ctx.db(), title));
  return page.has_value() ? json(*page) : json(nullptr);
}

Result<json> handle_search_pages(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto query, args::require_string(args, "query"));
  return commands::reply(search_pages(ctx.db(), query));
}

Result<json> handle_ensure_journal(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto date, args::require_string(args, "date"));
  return commands::reply(ensure_journal(ctx.db(), date));
}

Result<json> handle_get_journal_dates(CommandContext& ctx, const json& args) {
  return commands::reply(get_journal_dates(ctx.db()));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  r.add({.name = "list_pages",
         .summary = "List the user's pages (hidden and journal pages left out).",
         .read_only = true,
         .handler = handle_list_pages});
  r.add({.name = "get_page",
         .summary = "Read a page; a journal page is created on first read.",
         .handler = handle_get_page});
  r.add({.name = "ensure_page",
         .summary = "Read the page with the given id, creating it when missing.",
         .handler = handle_ensure_page});
  r.add({.name = "update_page_position",
         .summary = "Set a page's parent page and sort order.",
         .handler = handle_update_page_position});
  r.add({.name = "move_page", .summary = "Set a page's parent page.", .handler = handle_move_page});
  r.add({.name = "find_page_by_title_including_special",
         .summary = "The page with exactly this title, hidden pages included, by page-kind precedence.",
         .read_only = true,
         .handler = handle_find_page_by_title});
  r.add({.name = "search_pages",
         .summary = "Pages whose title contains the text (at most 10).",
         .read_only = true,
         .handler = handle_search_pages});
  r.add({.name = "ensure_journal",
         .summary = "The journal page of a date, created when missing.",
         .handler = handle_ensure_journal});
  r.add({.name = "get_journal_dates",
         .summary = "Dates of the journal pages that hold blocks.",
         .read_only = true,
         .handler = handle_get_journal_dates});
}

}  // namespace tavrin::pages

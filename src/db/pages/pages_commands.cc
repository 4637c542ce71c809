// Page commands: the page read is written out here (journal blocks are
// read by the block commands). The exact-title lookup and the page ensured
// under a given id forward to their area functions; they and the page
// operations declared once (pages_ops.h) are registered here too.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/pages/pages.h"
#include "db/pages/pages_json.h"
#include "db/pages/pages_ops.h"

namespace tavrin::pages {

namespace {

using commands::CommandContext;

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

const ops::OperationEntry kPageCalls[] = {
    // null when no page has the title.
    ops::call_with<&find_page_by_title_including_special, "title">({
        .name = "find_page_by_title_including_special",
        .summary = "The page with exactly this title, hidden pages included, by page-kind precedence.",
        .read_only = true,
    }),
    // Creates the page under the caller's id only when none can be read; an
    // existing page is answered as stored, whatever the title asked for.
    ops::call_with<[](db::Database& db, const std::string& id, const std::string& title) {
      Result<Page> page = get_page_by_id(db, id);
      return page.ok() ? page : insert_page_with_id(db, id, title);
    }, "id", "title">({
        .name = "ensure_page",
        .summary = "Read the page with the given id, creating it when missing.",
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  r.add({.name = "get_page",
         .summary = "Read a page; a journal page is created on first read.",
         .handler = handle_get_page});
  commands::add_operations(r, kPageCalls);
}

}  // namespace tavrin::pages

// Page commands: the page read (a journal page is made on its first read;
// journal blocks are read by the block commands), the exact-title lookup
// and the page ensured under a given id, declared as calls and registered
// beside the page operations declared once (pages_ops.h).
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "db/pages/pages.h"
#include "db/pages/pages_json.h"
#include "db/pages/pages_ops.h"

namespace tavrin::pages {

namespace {

// A journal id that cannot be read is created on demand; every other read
// failure is "Page not found".
Result<Page> get_page_or_journal(db::Database& db, const std::string& id) {
  auto page = get_page_by_id(db, id);
  if (page.ok()) return page;
  if (id.compare(0, kJournalPrefix.size(), kJournalPrefix) == 0) {
    return ensure_journal(db, std::string_view(id).substr(kJournalPrefix.size()));
  }
  return Status::not_found("Page not found");
}

constexpr ops::OperationEntry kPageCalls[] = {
    ops::call_with<&get_page_or_journal, "id">({
        .name = "get_page",
        .summary = "Read a page; a journal page is created on first read.",
    }),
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
  commands::add_operations(r, kPageCalls);
}

}  // namespace tavrin::pages

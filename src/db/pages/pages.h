// Pages: the Page and PageSummary records, the reserved page ids, page
// creation (journal pages included), the page lists and searches, the page
// tree, renaming with the link texts that name a page, and the exact-title
// lookup over all pages.
//
// Every operation runs on a connection its caller has locked and opens no
// transaction unless said. A missing page read by id is "Query returned no
// rows"; other failures carry SQLite's own text.
//
// Reserved ids: user pages have a random UUID; all others are a prefix and
// the id they belong to: "journal:" + YYYY-MM-DD, "stpage:", "sttpl:",
// "streserve:" (+ supertag id), "stfieldtpl:" (+ field id), "dashpage:"
// (+ dashboard id), "chainpage:" (+ chain id, hidden), "source:" (+ id),
// and exactly "time-calendar-inbox". Prefixes are tested with LIKE, so
// their ASCII letters match in either case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/status.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::pages {

struct Page {
  std::string id;
  std::string title;
  std::string icon;  // an emoji or empty
  bool is_journal = false;
  std::optional<std::string> parent_id;
  std::optional<double> sort_order;  // NULL in the column stays none
  std::string created_at;
  std::string updated_at;

  bool operator==(const Page&) const = default;
};

// A page in lists, searches and lookups: Page without created_at.
struct PageSummary {
  std::string id;
  std::string title;
  std::string icon;
  bool is_journal = false;
  std::optional<std::string> parent_id;
  std::optional<double> sort_order;
  std::string updated_at;

  bool operator==(const PageSummary&) const = default;
};

// The editor a page is shown in; stored by the layout area.
enum class PageEditorMode { kOutline, kProse, kMindmap };

// The columns of each record, in the order every page statement selects them.
inline constexpr db::SqlText kPageColumns =
    "id, title, icon, is_journal, parent_id, sort_order, created_at, updated_at";
inline constexpr db::SqlText kPageSummaryColumns = "id, title, icon, is_journal, parent_id, sort_order, updated_at";

// Registers the page and journal commands.
void register_commands(commands::CommandRegistry& r);

inline constexpr std::string_view kJournalPrefix = "journal:";
inline constexpr std::string_view kJournalIcon = "\xF0\x9F\x93\x85";  // U+1F4C5 calendar

Result<Page> get_page_by_id(db::Database& db, std::string_view id);
// Page id -> title for the ids that name a page.
Result<std::unordered_map<std::string, std::string>> get_page_titles(db::Database& db,
                                                                     const std::vector<std::string>& ids);
// Inserts a page with the given id and title (empty icon, not a journal,
// sort order 0.0, both times now) and reads it back. An existing id fails
// with the unique-constraint error.
Result<Page> insert_page_with_id(db::Database& db, std::string_view id, std::string_view title);
// A new page under a random UUID; the title is stored as given.
Result<Page> create_page(db::Database& db, std::string_view title);
// The journal page "journal:<date>", created when missing (title the date,
// the calendar icon). The date's form is not checked.
Result<Page> ensure_journal(db::Database& db, std::string_view date);

// User pages: hidden pages and every reserved prefix but chainpage:,
// source: and the inbox left out; by sort order, then newest first.
Result<std::vector<PageSummary>> list_pages(db::Database& db);
// As list_pages but journal pages stay, after every user page.
Result<std::vector<PageSummary>> list_exportable_pages(db::Database& db);
// Up to 10 non-hidden pages whose title contains `query` (ASCII letters in
// either case; the query's %, _ and \ are plain characters), newest first.
Result<std::vector<PageSummary>> search_pages(db::Database& db, std::string_view query);
// Ids of journal pages from "journal:<start>" to "journal:<end>" inclusive,
// compared as text, ascending.
Result<std::vector<std::string>> get_journal_page_ids_in_range(db::Database& db, std::string_view start,
                                                               std::string_view end);
// Dates of journal pages that hold at least one block, ascending.
Result<std::vector<std::string>> get_journal_dates(db::Database& db);

// Sets parent (none: top level), sort order and updated_at; an unknown page
// changes nothing. Refused: the page itself or one of its descendants as
// parent. An unknown parent fails with the foreign-key error.
Status update_page_position(db::Database& db, std::string_view id, const std::optional<std::string>& parent_id,
                            double sort_order);
// As update_page_position but the sort order keeps its value.
Status move_page(db::Database& db, std::string_view id, const std::optional<std::string>& parent_id);
// Deletes the page, its blocks and every link to it; child pages stay at
// the top level. An unknown page changes nothing.
Status delete_page(db::Database& db, std::string_view id);

// Retitles the page and, in every block that links to it by a wiki link or
// a mention, rewrites "[[old]]", "【【old】】" (wiki) and "@[old]" (mention)
// to the new title, all in the savepoint "rename_page". Link rows stay (they
// name the page id). The same title changes nothing; an unknown page fails
// with "Query returned no rows".
Status rename_page(db::Database& db, std::string_view id, std::string_view new_title);
// The page whose title equals `title` exactly, over all pages: dashpage:
// first, then stpage:, sttpl:, stfieldtpl:, streserve: and source:,
// chainpage:, time-calendar-inbox, all others; then newest first. None when
// no page has the title.
Result<std::optional<PageSummary>> find_page_by_title_including_special(db::Database& db, std::string_view title);

// The title of a page that is not a system page; none for a system page, a
// missing row or a NULL title.
Result<std::optional<std::string>> get_user_page_title(db::Database& db, std::string_view id);

}  // namespace tavrin::pages

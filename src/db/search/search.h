// Quick full-text search over the text of all blocks.
//
// The query keeps only letters, numbers and white space; each remaining
// word must occur in the block (as a substring, case-insensitively for
// ASCII letters); a repeated word counts once. Words of three or more
// characters are matched through the trigram index `blocks_fts` (the first
// eight in one match expression, any others looked up block by block);
// shorter ones cannot be, and are matched with an escaped LIKE on the block
// text instead, ANDed with the rest. Blocks on hidden system pages are
// never returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "db/time_budget.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::search {

// Registers the search commands.
void register_commands(commands::CommandRegistry& r);

struct SearchResult {
  std::string block_id;
  std::string content;  // whole
  std::string page_id;
  std::string page_title;
  std::string snippet;  // the first 200 characters of the content

  bool operator==(const SearchResult&) const = default;
};

inline constexpr uint32_t kSearchAllLimit = 50;
inline constexpr size_t kSnippetChars = 200;

// The words of `query` after cleaning, in order (empty: nothing to find).
std::vector<std::string> search_terms(std::string_view query);

// At most `limit` hits in the order the index yields them; a query with no
// words gives none without touching the database. The search runs under
// the time budget (db/time_budget.h), however many words the query has:
// past it, it fails with "Search timed out after <budget_ms>ms".
Result<std::vector<SearchResult>> search_all(db::Database& db, std::string_view query, uint32_t limit,
                                             uint32_t budget_ms = db::kTimeBudgetMs);

}  // namespace tavrin::search

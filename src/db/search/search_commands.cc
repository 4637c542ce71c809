// The full-text block search command.
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "db/search/search.h"
#include "db/search/search_json.h"

namespace tavrin::search {

namespace {

// Offers search_all as a read-only operation whose single argument is the query; the hit limit and
// default time budget are fixed here. The summary spells out 50, so it must change together with
// kSearchAllLimit.
constexpr ops::OperationEntry kSearchOperations[] = {
    ops::call_with<[](db::Database& db, const std::string& query) { return search_all(db, query, kSearchAllLimit); },
                   "query">({
        .name = "search_all",
        .summary = "Search the text of all blocks (at most 50 hits).",
        .read_only = true,
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, kSearchOperations);
}

}  // namespace tavrin::search

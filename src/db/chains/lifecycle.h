// Chain lifecycle: creating a chain with its hidden page, renaming and
// describing it, and deleting it with everything that hangs off it.
//
// Every chain owns one hidden system page, "chainpage:" + the chain id,
// titled with the chain's name at creation (renaming never changes it);
// the blocks made for the chain's nodes live there. Deleting the chain
// deletes that page, and through the foreign keys its blocks, the chain's
// nodes, edges, branch decisions, hook runs and template upgrade records.
// A node of another chain bound to one of those blocks stays, without its
// block.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "db/chains/chains.h"

namespace tavrin::chains {

// A new chain with sort order 0, the name and description as given (the
// description "" when absent) and its hidden page. A name that is blank
// after trimming Unicode white space is refused with "Chain name cannot be
// empty" before anything is written.
Result<Chain> create_chain(db::Database& db, std::string_view name, const std::optional<std::string>& description);

// Sets the given name and description and always updated_at. A blank name
// is refused ("Chain name cannot be empty"); an unknown chain is "Query
// returned no rows" and changes nothing.
Result<Chain> update_chain(db::Database& db, std::string_view chain_id, const std::optional<std::string>& name,
                           const std::optional<std::string>& description);

// Deletes the chain and its hidden page. An unknown id changes nothing and
// succeeds.
Status delete_chain(db::Database& db, std::string_view chain_id);

}  // namespace tavrin::chains

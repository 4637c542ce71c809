// Making a chain from a template's current version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/status.h"
#include "db/chains/chains.h"

namespace tavrin::chain_templates {

// Fills the parameter values (given members, then the declared defaults),
// checks them by declared type, renders the document with them, checks
// roles, statuses and edges, and then in one transaction creates the chain
// with its hidden page, one node per template node (origin "template"),
// one edge per template edge, the nodes' initial blocks from their default
// content, the statuses and the start node (the first root, else the first
// node no edge leads to), queues the start node's enter hooks and returns
// the chain. `initial_block_id` is bound to the start node instead of its
// default content. Nothing is written before every check has passed, and a
// failure keeps nothing. Refusals carry "Invalid parameter name: ".
Result<chains::ChainDetails> create_chain_from_template(db::Database& db, std::string_view template_id,
                                                        const std::optional<std::string>& chain_name,
                                                        const json& parameters,
                                                        const std::optional<std::string>& initial_block_id);

}  // namespace tavrin::chain_templates

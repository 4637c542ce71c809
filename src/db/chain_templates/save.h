// Turning an existing chain into a new template.
#pragma once

#include <string_view>

#include "common/status.h"
#include "db/chain_templates/chain_templates.h"

namespace tavrin::chain_templates {

// A template (version 1, no parameters, no hooks) whose nodes are the
// chain's nodes in order, keyed "n0", "n1", ... and named after their
// blocks, and whose edges are the chain's edges. Refused: a chain without
// nodes ("Chain has no nodes"); the rest is create_chain_template's.
Result<ChainTemplate> save_chain_as_template(db::Database& db, std::string_view chain_id,
                                             std::string_view template_name);

}  // namespace tavrin::chain_templates

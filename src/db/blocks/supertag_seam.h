// The one place where block operations reach into supertags: template
// blocks created under a newly tagged block, and a supertag's descendants.
//
// Supertags sit above blocks (they create and read blocks), so blocks do
// not include their headers; these two functions are the whole contract.
// Both come from db/supertags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "db/blocks/blocks.h"

namespace tavrin::blocks::supertag_seam {

// Creates, under `block_id` on `page_id`, the child blocks that the
// supertag's template defines and returns them. An unknown supertag fails
// with "Query returned no rows". Runs inside the caller's transaction and
// never commits.
Result<std::vector<Block>> instantiate_supertag_template(db::Database& db, std::string_view block_id,
                                                         std::string_view page_id, std::string_view supertag_id);

// The supertag's id followed by the ids of all its descendant supertags,
// breadth first, each once even when the tree holds a cycle. An unknown
// supertag fails with "Query returned no rows".
Result<std::vector<std::string>> collect_supertag_descendant_ids(db::Database& db, std::string_view supertag_id);

}  // namespace tavrin::blocks::supertag_seam

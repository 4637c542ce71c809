// Reads of the export collector over tables whose own areas do not offer
// them yet: supertags with their effective fields, supertag views,
// annotations and stored field values. Each runs a fixed number of
// statements whatever the number of blocks.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/status.h"
#include "services/export/export.h"

namespace tavrin::exporting::internal {

// Every supertag, pinned first, then by name without regard to ASCII case,
// then by creation; each with its effective fields.
Result<std::vector<SupertagWithFields>> list_supertags(db::Database& db);
// Every view, by sort order, then creation.
Result<std::vector<SupertagView>> list_all_supertag_views(db::Database& db);
// Block id -> its annotations, oldest first.
Result<std::unordered_map<std::string, std::vector<Annotation>>> annotations_for_blocks(
    db::Database& db, const std::vector<std::string>& block_ids);
// Block id -> its stored values as (field definition id, value text), in
// the database's order; a relation field's value is the JSON array of its
// targets in target order.
Result<std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>>> stored_field_values(
    db::Database& db, const std::vector<std::string>& block_ids);

}  // namespace tavrin::exporting::internal

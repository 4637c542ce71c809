// Helpers shared by the field value files (stored values, relations,
// workflows, rollups, computed values); not for other areas.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "db/database.h"
#include "db/supertags/field_values.h"
#include "db/supertags/supertags.h"

namespace tavrin::supertags::internal {

// The stored value text of (block, field); none when there is no row.
Result<std::optional<std::string>> stored_value(db::Database& db, std::string_view block_id, std::string_view field_id);

// The refusal of set_field_value for a field type with a writer of its own
// or a computed value; ok for the plain types.
Status refuse_plain_write(std::string_view field_type);

// Appends one event row.
Status insert_workflow_event(db::Database& db, const WorkflowTransitionEvent& event);

// Whether a workflow configuration lists a state with this id.
bool workflow_has_state(const json& config, std::string_view state_id);

// `actor` unless it is blank after trimming, then "user".
std::string workflow_actor(std::string_view actor);

// Block id -> its stored values as get_field_values gives them, for each
// listed block that has any; two statements whatever the number of blocks.
Result<std::unordered_map<std::string, std::vector<FieldValue>>> stored_values_for_blocks(
    db::Database& db, const std::vector<std::string>& block_ids);

// The ids of `ids` that name a block, in one statement.
Result<std::unordered_set<std::string>> existing_block_ids(db::Database& db, const std::vector<std::string>& ids);

// What one call that evaluates computed values reads once: field
// definitions by id and supertags' effective fields. Entries stay valid for
// the cache's life (node-based maps). Not thread safe.
class ComputeCache {
 public:
  explicit ComputeCache(db::Database& db) : db_(db) {}
  db::Database& db() { return db_; }
  // get_field_definition, read once per id.
  const Result<FieldDefinition>& field(const std::string& id);
  // get_effective_supertag_fields, read once per supertag.
  const Result<std::vector<FieldDefinition>>& effective_fields(const std::string& supertag_id);

  // Blocks whose stored values the caller has already read in full: block
  // id -> its values (null when it has none). Rollups then read only the
  // target values of blocks outside it. The map must outlive the cache.
  using LoadedValues = std::unordered_map<std::string_view, const std::map<std::string, std::string>*>;
  void set_loaded_values(const LoadedValues* loaded) { loaded_ = loaded; }
  const LoadedValues* loaded_values() const { return loaded_; }

 private:
  db::Database& db_;
  const LoadedValues* loaded_ = nullptr;
  std::unordered_map<std::string, Result<FieldDefinition>> fields_;
  std::unordered_map<std::string, Result<std::vector<FieldDefinition>>> effective_;
};

// One outcome per entry of `block_ids`, in order, each what compute_rollup
// / compute_query_relation would give for that block alone; the statements
// are per field, never per block.
std::vector<Result<std::string>> evaluate_rollup(ComputeCache& cache, const FieldDefinition& field,
                                                 const std::vector<std::string>& block_ids);
std::vector<Result<std::vector<std::string>>> evaluate_query_relation(ComputeCache& cache, const FieldDefinition& field,
                                                                      const std::vector<std::string>& block_ids);

// The compact JSON array text of `ids`.
std::string id_array_text(const std::vector<std::string>& ids);

}  // namespace tavrin::supertags::internal

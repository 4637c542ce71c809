// The semantic relation operations that more than one door reaches,
// declared once: their argument records, what each door needs to know of
// them, and their bodies (commands/operation.h). The commands, the agent's
// workspace tools and the actions are built from this one table.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "commands/operation.h"

namespace tavrin::semantic_relations {

// In the order the command list gives them; the tools use the same names.
std::span<const ops::OperationEntry> operations();

// The records of the tools that keep a body of their own (they answer
// otherwise than the command): a relation or a type by its id, "id" to
// the command and the action, "relationId" or "relationTypeId" to the tool.
struct RelationIdArgs {
  std::string id;
};
const jsonr::RecordShape<RelationIdArgs>& relation_id_shape();
const jsonr::RecordShape<RelationIdArgs>& relation_type_id_shape();

// Description and confidence are written as given: absent ones clear them.
struct UpdateRelationArgs {
  std::string id;
  std::string relation_type_id;
  std::string description;
  std::optional<double> confidence;  // any JSON number, unclamped
};
const jsonr::RecordShape<UpdateRelationArgs>& update_relation_shape();

}  // namespace tavrin::semantic_relations

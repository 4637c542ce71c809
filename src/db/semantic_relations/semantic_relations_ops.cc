// The semantic relation operations declared once for their commands, tools
// and actions: argument records, the facts of each door, the bodies.
//
// The tools that change or delete a relation or a type name it
// relationId or relationTypeId and answer otherwise: they stay beside the
// other workspace tools, and these records serve the command and the
// action. The rest stay with their handlers: creating a relation signs its
// origin differently at each door, creating or rewriting a type defaults
// its colour and icon differently, the diagnosis counts its limit with a
// default of its own at each door, and the edge reads answer JSON text.
#include "db/semantic_relations/semantic_relations_ops.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/semantic_relations/semantic_relations.h"
#include "db/semantic_relations/semantic_relations_json.h"

namespace tavrin::semantic_relations {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

constexpr std::string_view kRelationsTable = "semantic_relations";
constexpr std::string_view kRelationTypesTable = "semantic_relation_types";

// ---- types ----

Result<std::vector<SemanticRelationType>> list_types_body(db::Database& db, const ops::NoArgs&) {
  return list_semantic_relation_types(db);
}

// A type or a relation by its id.
struct RelationIdArgs {
  std::string id;
};

const RecordShape<RelationIdArgs>& relation_id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<RelationIdArgs>("struct RelationIdArgs");
    s->field<&RelationIdArgs::id>("id", Presence::kRequired);
    return s;
  }();
  return *s;
}

// False for a built-in or unknown type: the action still reports the id.
Result<bool> delete_type_body(db::Database& db, const RelationIdArgs& a) {
  return delete_semantic_relation_type(db, a.id);
}

// ---- relations ----

// Description and confidence are written as given: absent ones clear them.
struct UpdateRelationArgs {
  std::string id;
  std::string relation_type_id;
  std::string description;
  std::optional<double> confidence;  // any JSON number, unclamped
};

const RecordShape<UpdateRelationArgs>& update_relation_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<UpdateRelationArgs>("struct UpdateSemanticRelationArgs");
    s->field<&UpdateRelationArgs::id>("id", Presence::kRequired)
        .field<&UpdateRelationArgs::relation_type_id>("relationTypeId", Presence::kRequired)
        .field<&UpdateRelationArgs::description>("description", Presence::kDefault)
        .field<&UpdateRelationArgs::confidence>("confidence", Presence::kOptional);
    return s;
  }();
  return *s;
}

// What an update found, under the id it was asked for: the reply is the
// relation or null, and the action names that id even when no row has it.
struct RelationUpdate {
  std::string id;
  std::optional<SemanticRelation> relation;
};

void to_json(json& j, const RelationUpdate& u) {
  j = u.relation ? json(*u.relation) : json(nullptr);
}

Result<RelationUpdate> update_relation_body(db::Database& db, const UpdateRelationArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<SemanticRelation> relation,
                          update_semantic_relation(db, a.id, a.relation_type_id, a.description, a.confidence));
  return RelationUpdate{a.id, std::move(relation)};
}

// False when no row went: the action still reports the id.
Result<bool> delete_relation_body(db::Database& db, const RelationIdArgs& a) {
  return delete_semantic_relation(db, a.id);
}

// The confidence is any JSON number, passed on unclamped; anything else is
// none.
struct PromoteArgs {
  std::string source_block_id;
  std::string target_block_id;
  std::string relation_type_id;
  std::string description;
  std::optional<double> confidence;
};

const RecordShape<PromoteArgs>& promote_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<PromoteArgs>("struct PromoteBlockReferenceArgs");
    s->field<&PromoteArgs::source_block_id>("sourceBlockId", Presence::kRequired)
        .field<&PromoteArgs::target_block_id>("targetBlockId", Presence::kRequired)
        .field<&PromoteArgs::relation_type_id>("relationTypeId", Presence::kRequired)
        .field<&PromoteArgs::description>("description", Presence::kDefault)
        .field<&PromoteArgs::confidence>("confidence", Presence::kOptional)
        .schema(R"({"type":["number","null"],"minimum":0,"maximum":1})");
    return s;
  }();
  return *s;
}

Result<SemanticRelation> promote_body(db::Database& db, const PromoteArgs& a) {
  return promote_block_reference(db, a.source_block_id, a.target_block_id, a.relation_type_id, a.description,
                                 a.confidence);
}

const ops::OperationEntry kRelationOperations[] = {
    declare<&ops::no_args_shape, &list_types_body>({
        .name = "list_semantic_relation_types",
        .summary = "The relation types, built-in ones first, then by forward label.",
        .read_only = true,
        .tool_description = "List built-in and custom semantic relation types with IDs, forward/inverse labels, "
                            "symmetry, colors, and icons.",
    }),
    declare<&relation_id_shape, &delete_type_body>({
        .name = "delete_semantic_relation_type",
        .summary = "Delete an unused custom relation type; false for built-in or unknown types.",
        .action_id = "relationTypes.delete",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kRelationTypesTable,
        .entity_key = "id",
    }),
    declare<&update_relation_shape, &update_relation_body>({
        .name = "update_semantic_relation",
        .summary = "Change a relation's type, description and confidence; null when unknown.",
        .action_id = "relations.update",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kRelationsTable,
    }),
    declare<&relation_id_shape, &delete_relation_body>({
        .name = "delete_semantic_relation",
        .summary = "Delete a relation; false when unknown.",
        .action_id = "relations.delete",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kRelationsTable,
        .entity_key = "id",
    }),
    declare<&promote_shape, &promote_body>({
        .name = "promote_block_reference",
        .summary = "Turn a block reference between two blocks into a typed relation.",
        .tool_description = "Promote an existing ordinary ((block-id)) reference into a typed semantic relation "
                            "while preserving the reference text. Fails unless links contains that exact "
                            "source-to-target block_ref. Requires user confirmation.",
        .mutates = true,
    }),
};

}  // namespace

std::span<const ops::OperationEntry> operations() {
  return kRelationOperations;
}

}  // namespace tavrin::semantic_relations

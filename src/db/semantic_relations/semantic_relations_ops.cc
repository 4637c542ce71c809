// The semantic relation operations declared once for their commands, tools
// and actions: argument records, the facts of each door, the bodies.
//
// The tools that change or delete a relation or delete a type name it
// relationId or relationTypeId and answer otherwise: they keep bodies of
// their own over these records. Where a command reads otherwise than its
// tool and its action (creating a relation signs its origin as its caller
// says, creating or rewriting a type defaults its colour and icon
// differently and requires the symmetry flag), the command is declared
// apart (semantic_relations_commands.cc) and the other doors are built
// from here. The diagnosis tool stays hand-written: its limit has another
// default and may be written as a signed integer, which a declared count
// does not take.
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

constexpr std::string_view kConfidenceSchema = R"({"type":["number","null"],"minimum":0,"maximum":1})";

// What a change found, under the id it was asked for: the reply is the
// record or null, and the action names that id even when no row has it.
template <class T>
struct Changed {
  std::string id;
  std::optional<T> record;
};

template <class T>
void to_json(json& j, const Changed<T>& c) {
  j = c.record ? json(*c.record) : json(nullptr);
}

// The id shapes differ only in the key the tool reads.
RecordShape<RelationIdArgs>* id_shape(std::string_view expected, std::string_view tool_key) {
  auto* s = new RecordShape<RelationIdArgs>(expected);
  s->field<&RelationIdArgs::id>("id", Presence::kRequired).tool_key(tool_key);
  return s;
}

// ---- types ----

Result<std::vector<SemanticRelationType>> list_types_body(db::Database& db, const ops::NoArgs&) {
  return list_semantic_relation_types(db);
}

// False for a built-in or unknown type: the action still reports the id.
Result<bool> delete_type_body(db::Database& db, const RelationIdArgs& a) {
  return delete_semantic_relation_type(db, a.id);
}

// The type as the tool and the action read it: the three names required,
// the colour and the icon defaulted, an absent symmetry flag false.
struct TypeArgs : RelationTypeInput {
  std::string id;  // of a changed type
};

RecordShape<TypeArgs>* type_shape(std::string_view expected, bool with_id) {
  auto* s = new RecordShape<TypeArgs>(expected);
  if (with_id) s->field<&TypeArgs::id>("id", Presence::kRequired);
  s->field<&TypeArgs::name>("name", Presence::kRequired)
      .field<&TypeArgs::forward_label>("forwardLabel", Presence::kRequired)
      .field<&TypeArgs::inverse_label>("inverseLabel", Presence::kRequired)
      .field<&TypeArgs::color>("color", Presence::kDefault)
      .field<&TypeArgs::icon>("icon", Presence::kDefault)
      .field<&TypeArgs::is_symmetric>("isSymmetric", Presence::kDefault);
  TypeArgs initial;
  initial.color = "var(--accent)";
  s->initial(initial);
  return s;
}

const RecordShape<TypeArgs>& new_type_shape() {
  static const auto* s = type_shape("struct CreateSemanticRelationTypeArgs", false);
  return *s;
}

const RecordShape<TypeArgs>& type_change_shape() {
  static const auto* s = type_shape("struct UpdateSemanticRelationTypeArgs", true);
  return *s;
}

Result<SemanticRelationType> create_type_body(db::Database& db, const TypeArgs& a) {
  return create_semantic_relation_type(db, a);
}

Result<Changed<SemanticRelationType>> update_type_body(db::Database& db, const TypeArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(auto type, update_semantic_relation_type(db, a.id, a));
  return Changed<SemanticRelationType>{a.id, std::move(type)};
}

// ---- relations ----

Result<Changed<SemanticRelation>> update_relation_body(db::Database& db, const UpdateRelationArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<SemanticRelation> relation,
                          update_semantic_relation(db, a.id, a.relation_type_id, a.description, a.confidence));
  return Changed<SemanticRelation>{a.id, std::move(relation)};
}

// False when no row went: the action still reports the id.
Result<bool> delete_relation_body(db::Database& db, const RelationIdArgs& a) {
  return delete_semantic_relation(db, a.id);
}

// The two ends, the type, a description and a confidence (any JSON number,
// passed on unclamped; anything else is none). A created relation's origin
// is its signer: the tool's "ai".
struct RelationArgs {
  std::string source_block_id;
  std::string target_block_id;
  std::string relation_type_id;
  std::string description;
  std::optional<double> confidence;
  std::string actor;
};

const RecordShape<RelationArgs>& relation_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<RelationArgs>("struct RelationArgs");
    s->field<&RelationArgs::source_block_id>("sourceBlockId", Presence::kRequired)
        .field<&RelationArgs::target_block_id>("targetBlockId", Presence::kRequired)
        .field<&RelationArgs::relation_type_id>("relationTypeId", Presence::kRequired)
        .field<&RelationArgs::description>("description", Presence::kDefault)
        .field<&RelationArgs::confidence>("confidence", Presence::kOptional)
        .schema(kConfidenceSchema);
    return s;
  }();
  return *s;
}

Result<SemanticRelation> create_relation_body(db::Database& db, const RelationArgs& a) {
  return create_semantic_relation(db, a.source_block_id, a.target_block_id, a.relation_type_id, a.description,
                                  a.confidence, a.actor);
}

Result<SemanticRelation> promote_body(db::Database& db, const RelationArgs& a) {
  return promote_block_reference(db, a.source_block_id, a.target_block_id, a.relation_type_id, a.description,
                                 a.confidence);
}

constexpr ops::OperationEntry kRelationOperations[] = {
    declare<&ops::no_args_shape, &list_types_body>({
        .name = "list_semantic_relation_types",
        .summary = "The relation types, built-in ones first, then by forward label.",
        .read_only = true,
        .tool_description = "List built-in and custom semantic relation types with IDs, forward/inverse labels, "
                            "symmetry, colors, and icons.",
        .tool_groups = "semantic_connections",
    }),
    declare<&new_type_shape, &create_type_body>({
        .name = "create_semantic_relation_type",
        .tool_description = "Create a custom semantic relation type. Use stable machine-readable name plus explicit "
                            "forward and inverse labels. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "semantic_connections",
        .preview = {.kind = "create",
                    .entity = "semantic_relation_type",
                    .key = "name",
                    .keys = "name,forwardLabel,inverseLabel,color,icon,isSymmetric"},
        .action_id = "relationTypes.create",
        .action_title = "创建语义关系类型",
        .action_description = "Create a semantic relation type.",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kRelationTypesTable,
        .command_door = false,
    }),
    // The tool requires every text and answers an error for an unknown
    // type: it stays with the other workspace tools.
    declare<&type_change_shape, &update_type_body>({
        .name = "update_semantic_relation_type",
        .action_id = "relationTypes.update",
        .action_title = "更新语义关系类型",
        .action_description = "Update a semantic relation type.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kRelationTypesTable,
        .command_door = false,
    }),
    // The tool answers what it deleted: it keeps a body of its own over
    // this record.
    declare<&relation_type_id_shape, &delete_type_body>({
        .name = "delete_semantic_relation_type",
        .summary = "Delete an unused custom relation type; false for built-in or unknown types.",
        .tool_description = "Delete a custom semantic relation type. Built-in or in-use types cannot be deleted. "
                            "Requires user confirmation.",
        .mutates = true,
        .tool_groups = "semantic_connections",
        .preview = {.kind = "delete_semantic_relation_type"},
        .action_id = "relationTypes.delete",
        .action_title = "删除语义关系类型",
        .action_description = "Delete a semantic relation type.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kRelationTypesTable,
        .entity_key = "id",
    }),
    declare<&relation_shape, &create_relation_body>({
        .name = "create_semantic_relation",
        .tool_description = "Create or upsert a typed, directed semantic relation between two existing blocks "
                            "without changing either block's text or ordinary ((block-id)) references. Inspect both "
                            "blocks and existing relations first. Built-in relationTypeId values: supports, "
                            "contradicts, evidence_for, derived_from, supplements, related_to. Requires user "
                            "confirmation.",
        .mutates = true,
        .tool_groups = "semantic_connections",
        .preview = {.kind = "create",
                    .entity = "semantic_relation",
                    .key = "relationTypeId",
                    .keys = "sourceBlockId,targetBlockId,relationTypeId,description,confidence"},
        .command_door = false,
    }),
    // The tool refuses an unknown relation: it keeps a body of its own
    // over this record.
    declare<&update_relation_shape, &update_relation_body>({
        .name = "update_semantic_relation",
        .summary = "Change a relation's type, description and confidence; null when unknown.",
        .tool_description = "Replace the type, explanation, and optional confidence of one semantic relation. Read "
                            "get_semantic_relations first and provide the complete resulting values. This does not "
                            "edit block text or ordinary references. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "semantic_connections",
        .preview = {.kind = "update_semantic_relation"},
        .action_id = "relations.update",
        .action_title = "更新语义关系",
        .action_description = "Update a semantic relation.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kRelationsTable,
    }),
    // The tool answers what it deleted: it keeps a body of its own over
    // this record.
    declare<&relation_id_shape, &delete_relation_body>({
        .name = "delete_semantic_relation",
        .summary = "Delete a relation; false when unknown.",
        .tool_description = "Delete one semantic relation by ID while preserving both blocks and all ordinary "
                            "references. Read get_semantic_relations first. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "semantic_connections",
        .preview = {.kind = "delete_semantic_relation"},
        .action_id = "relations.delete",
        .action_title = "删除语义关系",
        .action_description = "Delete a semantic relation.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kRelationsTable,
        .entity_key = "id",
    }),
    declare<&relation_shape, &promote_body>({
        .name = "promote_block_reference",
        .summary = "Turn a block reference between two blocks into a typed relation.",
        .tool_description = "Promote an existing ordinary ((block-id)) reference into a typed semantic relation "
                            "while preserving the reference text. Fails unless links contains that exact "
                            "source-to-target block_ref. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "semantic_connections",
        .preview = {.kind = "promote_block_reference"},
    }),
};

}  // namespace

std::span<const ops::OperationEntry> operations() {
  return kRelationOperations;
}

const RecordShape<RelationIdArgs>& relation_id_shape() {
  static const auto* s = id_shape("struct RelationIdArgs", "relationId");
  return *s;
}

const RecordShape<RelationIdArgs>& relation_type_id_shape() {
  static const auto* s = id_shape("struct RelationTypeIdArgs", "relationTypeId");
  return *s;
}

const RecordShape<UpdateRelationArgs>& update_relation_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<UpdateRelationArgs>("struct UpdateSemanticRelationArgs");
    s->field<&UpdateRelationArgs::id>("id", Presence::kRequired)
        .tool_key("relationId")
        .field<&UpdateRelationArgs::relation_type_id>("relationTypeId", Presence::kRequired)
        .field<&UpdateRelationArgs::description>("description", Presence::kDefault)
        .listed_required()
        .field<&UpdateRelationArgs::confidence>("confidence", Presence::kOptional)
        .schema(kConfidenceSchema);
    return s;
  }();
  return *s;
}

}  // namespace tavrin::semantic_relations

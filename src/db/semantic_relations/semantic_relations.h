// Typed, directed relations between blocks, kept apart from the links the
// note store derives from block text.
//
// Tables (created by the schema installer):
//   semantic_relation_types (id, name UNIQUE, forward_label, inverse_label,
//     color, icon, is_symmetric, is_builtin, created_at, updated_at): the
//     vocabulary. Six built-in types, whose ids equal their names
//     (kSupports ... kRelatedTo), are inserted at every start when missing;
//     they can be edited but never deleted. Custom types have UUID ids.
//   semantic_relations (id, source_block_id, target_block_id,
//     relation_type_id, description, confidence, origin, created_at,
//     updated_at): at most one edge per ordered block pair and type; never
//     from a block to itself; confidence none or within 0..1. Deleting
//     either block deletes the edge; a type in use cannot be deleted.
// Every change of an edge sets its updated_at, which orders all edge reads
// (newest change first).
//
// Operations run on a connection their caller has locked and open no
// transaction. Missing rows are not errors where a result is optional;
// constraint failures come back with SQLite's own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "common/value_set.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::semantic_relations {

// Registers the semantic relation commands.
void register_commands(commands::CommandRegistry& r);

// The fixed ids (and names) of the built-in types; the diagnosis reads the
// first three.
inline constexpr std::string_view kSupports = "supports";
inline constexpr std::string_view kContradicts = "contradicts";
inline constexpr std::string_view kEvidenceFor = "evidence_for";
inline constexpr std::string_view kDerivedFrom = "derived_from";
inline constexpr std::string_view kSupplements = "supplements";
inline constexpr std::string_view kRelatedTo = "related_to";

// Origins written by this area; any other text a caller gives is kept.
inline constexpr std::string_view kOriginManual = "manual";
inline constexpr std::string_view kOriginPromotedRef = "promoted_ref";

// The deepest graph walk; deeper requests are clamped to it.
inline constexpr uint32_t kMaxGraphDepth = 5;

struct SemanticRelationType {
  std::string id;
  std::string name;
  std::string forward_label;  // read from source to target
  std::string inverse_label;  // read from target to source
  std::string color;
  std::string icon;
  bool is_symmetric = false;  // shown only; no operation treats it differently
  bool is_builtin = false;

  bool operator==(const SemanticRelationType&) const = default;
};

// What a type is made of when created or rewritten.
struct RelationTypeInput {
  std::string name;
  std::string forward_label;
  std::string inverse_label;
  std::string color;
  std::string icon;
  bool is_symmetric = false;
};

// One edge flattened with its type and both blocks.
struct SemanticRelation {
  std::string id;
  std::string source_block_id;
  std::string source_page_id;
  std::string source_content;
  std::string target_block_id;
  std::string target_page_id;
  std::string target_content;
  std::string relation_type_id;
  std::string relation_name;  // the type's name
  std::string forward_label;
  std::string inverse_label;
  std::string color;
  std::string icon;
  bool is_symmetric = false;
  std::string description;
  std::optional<double> confidence;
  std::string origin;
  std::string created_at;
  std::string updated_at;

  bool operator==(const SemanticRelation&) const = default;
};

// One finding of the diagnosis.
struct SemanticRelationIssue {
  std::string kind;      // "conflict", "unsupported" or "isolated_task"
  std::string severity;  // "warning" or "info"
  std::string block_id;
  std::optional<std::string> related_block_id;
  std::string message;

  bool operator==(const SemanticRelationIssue&) const = default;
};

// The columns of the type record, in table order.
inline constexpr db::SqlText kRelationTypeColumns =
    "id, name, forward_label, inverse_label, color, icon, is_symmetric, is_builtin";

// ---- Types ----

// Built-ins first, then by forward label (byte order).
Result<std::vector<SemanticRelationType>> list_semantic_relation_types(db::Database& db);
Result<std::optional<SemanticRelationType>> get_semantic_relation_type_by_id(db::Database& db, std::string_view id);
// A custom type with a new id; a name already used fails with the unique
// constraint's error.
Result<SemanticRelationType> create_semantic_relation_type(db::Database& db, const RelationTypeInput& type);
// Rewrites every editable column, built-ins included; none for an unknown id.
Result<std::optional<SemanticRelationType>> update_semantic_relation_type(db::Database& db, std::string_view id,
                                                                          const RelationTypeInput& type);
// False, deleting nothing, for a built-in type or an unknown id; a type that
// edges use fails with the foreign-key error.
Result<bool> delete_semantic_relation_type(db::Database& db, std::string_view id);

// ---- Edges ----

// Inserts the edge, or for the same ordered pair and type keeps the edge's
// id and created_at and replaces its description, confidence (none clears
// it) and origin.
Result<SemanticRelation> create_semantic_relation(db::Database& db, std::string_view source_block_id,
                                                  std::string_view target_block_id, std::string_view type_id,
                                                  std::string_view description, std::optional<double> confidence,
                                                  std::string_view origin);
// Whether a block reference link runs from the source block to the target.
Result<bool> block_reference_link_exists(db::Database& db, std::string_view source_block_id,
                                         std::string_view target_block_id);
// create_semantic_relation with origin "promoted_ref", allowed only when the
// source block's text holds a block reference to the target ("Query
// returned no rows" otherwise, writing nothing). The reference stays.
Result<SemanticRelation> promote_block_reference(db::Database& db, std::string_view source_block_id,
                                                 std::string_view target_block_id, std::string_view type_id,
                                                 std::string_view description, std::optional<double> confidence);
// Writes type, description and confidence as given (the origin stays);
// none for an unknown id. Another type makes another edge of the two
// blocks: the row is deleted and inserted again under its id, its origin
// and creation time kept, in one transaction.
Result<std::optional<SemanticRelation>> update_semantic_relation(db::Database& db, std::string_view id,
                                                                 std::string_view type_id, std::string_view description,
                                                                 std::optional<double> confidence);
// True when a row was deleted.
Result<bool> delete_semantic_relation(db::Database& db, std::string_view id);
Result<std::optional<SemanticRelation>> get_semantic_relation_by_id(db::Database& db, std::string_view id);

// ---- Reads and diagnosis (newest change first, at most `limit`) ----

// Edges with either end on the page.
Result<std::vector<SemanticRelation>> get_page_semantic_relations(db::Database& db, std::string_view page_id,
                                                                  uint32_t limit);
// The block's edges: "outgoing" (the block is the source), "incoming" (the
// target), any other direction or none for both; optionally of one type.
inline constexpr std::string_view kDirectionOutgoing = "outgoing";
inline constexpr std::string_view kDirectionIncoming = "incoming";
inline constexpr std::string_view kRelationDirectionNames[] = {kDirectionOutgoing, kDirectionIncoming};
inline constexpr jsonr::ValueSet kRelationDirections{"relation direction", kRelationDirectionNames,
                                                     "both ways (as `both`, or none)"};
Result<std::vector<SemanticRelation>> get_semantic_relations(db::Database& db, std::string_view block_id,
                                                             const std::optional<std::string>& direction,
                                                             const std::optional<std::string>& type_id, uint32_t limit);
// Every edge whose two ends lie within `depth` steps of the block (depth
// clamped to kMaxGraphDepth), walking edges in both directions whatever
// their type; depth 0 gives none. The walk is breadth first and reads each
// edge once, so cycles cost nothing extra.
Result<std::vector<SemanticRelation>> get_semantic_relation_graph(db::Database& db, std::string_view block_id,
                                                                  uint32_t depth, uint32_t limit);
// Three checks, in order, appending at most `limit` findings in all
// (optionally only about `block_id`): a pair with both a "supports" and a
// "contradicts" edge in the same direction; a non-empty block in the graph
// that no "supports" or "evidence_for" edge points to; a block tagged with
// a task supertag (its name holds "task" in any case, or "任务") that has
// no edge at all.
Result<std::vector<SemanticRelationIssue>> diagnose_semantic_relations(db::Database& db,
                                                                       const std::optional<std::string>& block_id,
                                                                       uint32_t limit);

}  // namespace tavrin::semantic_relations

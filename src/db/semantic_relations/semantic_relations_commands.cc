// Semantic relation commands: the type vocabulary, edges, the promotion of
// a block reference, the reads by block, page and neighbourhood, and the
// diagnosis of the graph. Listing the types, deleting a type and changing
// or deleting a relation are declared with their other doors
// (semantic_relations_ops.h); the commands below read in words and
// defaults of their own, so their tools and actions are declared there
// apart from them.
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "db/semantic_relations/semantic_relations.h"
#include "db/semantic_relations/semantic_relations_json.h"
#include "db/semantic_relations/semantic_relations_ops.h"

namespace tavrin::semantic_relations {

namespace {

using OptText = std::optional<std::string>;
using OptCount = std::optional<uint32_t>;

constexpr std::string_view kDefaultColor = "#64748b";
constexpr std::string_view kDefaultIcon = "link";

// A type as the command gives it: the symmetry flag required and read
// last, after the optional colour and icon.
RelationTypeInput command_type(const std::string& name, const std::string& forward, const std::string& inverse,
                               const OptText& color, const OptText& icon, bool symmetric) {
  return {name, forward, inverse, color.value_or(std::string(kDefaultColor)),
          icon.value_or(std::string(kDefaultIcon)), symmetric};
}

// The edge reads can be large: their replies are written as text straight
// from the records.
Result<std::string> relations_text(Result<std::vector<SemanticRelation>>&& result) {
  if (!result.ok()) return result.status();
  return relations_value_text(*result);
}

constexpr ops::OperationEntry kRelationCommandOperations[] = {
    ops::call_with<[](db::Database& db, const std::string& name, const std::string& forward,
                      const std::string& inverse, const OptText& color, const OptText& icon, bool symmetric) {
      return create_semantic_relation_type(db, command_type(name, forward, inverse, color, icon, symmetric));
    }, "name", "forwardLabel", "inverseLabel", "?color", "?icon", "isSymmetric:bool">({
        .name = "create_semantic_relation_type",
        .summary = "Add a relation type with its forward and inverse labels.",
    }),
    ops::call_with<[](db::Database& db, const std::string& id, const std::string& name, const std::string& forward,
                      const std::string& inverse, const OptText& color, const OptText& icon, bool symmetric) {
      return update_semantic_relation_type(db, id, command_type(name, forward, inverse, color, icon, symmetric));
    }, "id", "name", "forwardLabel", "inverseLabel", "?color", "?icon", "isSymmetric:bool">({
        .name = "update_semantic_relation_type",
        .summary = "Rewrite a relation type's name, labels, colour, icon and symmetry; null when unknown.",
    }),
    // The origin is the caller's to say, manual unless it does.
    ops::call_with<[](db::Database& db, const std::string& source, const std::string& target,
                      const std::string& type_id, const OptText& description, const std::optional<double>& confidence,
                      const OptText& origin) {
      return create_semantic_relation(db, source, target, type_id, description.value_or(""), confidence,
                                      origin.value_or(std::string(kOriginManual)));
    }, "sourceBlockId", "targetBlockId", "relationTypeId", "?description", "?confidence:f64", "?origin">({
        .name = "create_semantic_relation",
        .summary = "Relate two blocks by a type, or update the relation of that type between them.",
    }),
    ops::call_text_with<[](db::Database& db, const std::string& block_id, const OptText& direction,
                           const OptText& type_id, const OptCount& limit) {
      return relations_text(get_semantic_relations(db, block_id, direction, type_id, limit.value_or(200)));
    }, "blockId", "?direction", "?relationTypeId", "?limit:u32">({
        .name = "get_semantic_relations",
        .summary = "A block's relations, outgoing, incoming or both, newest change first.",
        .read_only = true,
    }),
    ops::call_text_with<[](db::Database& db, const std::string& page_id, const OptCount& limit) {
      return relations_text(get_page_semantic_relations(db, page_id, limit.value_or(500)));
    }, "pageId", "?limit:u32">({
        .name = "get_page_semantic_relations",
        .summary = "The relations with an end on a page, newest change first.",
        .read_only = true,
    }),
    ops::call_text_with<[](db::Database& db, const std::string& block_id, const OptCount& depth,
                           const OptCount& limit) {
      return relations_text(get_semantic_relation_graph(db, block_id, depth.value_or(2), limit.value_or(500)));
    }, "blockId", "?maxDepth:u32", "?limit:u32">({
        .name = "get_semantic_relation_graph",
        .summary = "The relations among the blocks within a number of steps (at most 5) of a block.",
        .read_only = true,
    }),
    ops::call_with<[](db::Database& db, const OptText& block_id, const OptCount& limit) {
      return diagnose_semantic_relations(db, block_id, limit.value_or(200));
    }, "?blockId", "?limit:u32">({
        .name = "diagnose_semantic_relations",
        .summary = "Conflicting, unsupported and unconnected places in the relation graph.",
        .read_only = true,
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  commands::add_operations(r, kRelationCommandOperations);
}

}  // namespace tavrin::semantic_relations

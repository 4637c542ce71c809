// Semantic relation commands: the type vocabulary, edges, the promotion of
// a block reference, the reads by block, page and neighbourhood, and the
// diagnosis of the graph. Listing the types, deleting a type and changing
// or deleting a relation are declared with their other doors
// (semantic_relations_ops.h); the others read their arguments here, those
// whose tool or action is declared there in words and defaults of their
// own.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/semantic_relations/semantic_relations.h"
#include "db/semantic_relations/semantic_relations_json.h"
#include "db/semantic_relations/semantic_relations_ops.h"

namespace tavrin::semantic_relations {

namespace {

using commands::CommandContext;

constexpr std::string_view kDefaultColor = "#64748b";
constexpr std::string_view kDefaultIcon = "link";

template <class T>
Result<json> reply_optional(Result<std::optional<T>>&& result) {
  if (!result.ok()) return result.status();
  return result->has_value() ? json(**result) : json(nullptr);
}

// The symmetry flag is read last, after the optional colour and icon.
Result<RelationTypeInput> read_type_input(const json& args) {
  RelationTypeInput type;
  TAVRIN_ASSIGN_OR_RETURN(type.name, args::require_string(args, "name"));
  TAVRIN_ASSIGN_OR_RETURN(type.forward_label, args::require_string(args, "forwardLabel"));
  TAVRIN_ASSIGN_OR_RETURN(type.inverse_label, args::require_string(args, "inverseLabel"));
  type.color = args::optional_string(args, "color").value_or(std::string(kDefaultColor));
  type.icon = args::optional_string(args, "icon").value_or(std::string(kDefaultIcon));
  TAVRIN_ASSIGN_OR_RETURN(type.is_symmetric, args::require_bool(args, "isSymmetric"));
  return type;
}

Result<json> handle_create_semantic_relation_type(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(RelationTypeInput type, read_type_input(args));
  return commands::reply(create_semantic_relation_type(ctx.db(), type));
}

Result<json> handle_update_semantic_relation_type(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  TAVRIN_ASSIGN_OR_RETURN(RelationTypeInput type, read_type_input(args));
  return reply_optional(update_semantic_relation_type(ctx.db(), id, type));
}

Result<json> handle_create_semantic_relation(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto source, args::require_string(args, "sourceBlockId"));
  TAVRIN_ASSIGN_OR_RETURN(auto target, args::require_string(args, "targetBlockId"));
  TAVRIN_ASSIGN_OR_RETURN(auto type_id, args::require_string(args, "relationTypeId"));
  std::string description = args::optional_string(args, "description").value_or("");
  auto confidence = args::optional_f64(args, "confidence");
  std::string origin = args::optional_string(args, "origin").value_or(std::string(kOriginManual));
  return commands::reply(create_semantic_relation(ctx.db(), source, target, type_id, description, confidence, origin));
}

// The edge reads can be large: their replies are written as text straight
// from the records.
Result<std::string> reply_text(Result<std::vector<SemanticRelation>>&& result) {
  if (!result.ok()) return result.status();
  return relations_value_text(*result);
}

Result<std::string> handle_get_semantic_relations(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto block_id, args::require_string(args, "blockId"));
  auto direction = args::optional_string(args, "direction");
  auto type_id = args::optional_string(args, "relationTypeId");
  uint32_t limit = args::optional_u32(args, "limit").value_or(200);
  return reply_text(get_semantic_relations(ctx.db(), block_id, direction, type_id, limit));
}

Result<std::string> handle_get_page_semantic_relations(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  uint32_t limit = args::optional_u32(args, "limit").value_or(500);
  return reply_text(get_page_semantic_relations(ctx.db(), page_id, limit));
}

Result<std::string> handle_get_semantic_relation_graph(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto block_id, args::require_string(args, "blockId"));
  uint32_t depth = args::optional_u32(args, "maxDepth").value_or(2);
  uint32_t limit = args::optional_u32(args, "limit").value_or(500);
  return reply_text(get_semantic_relation_graph(ctx.db(), block_id, depth, limit));
}

Result<json> handle_diagnose_semantic_relations(CommandContext& ctx, const json& args) {
  auto block_id = args::optional_string(args, "blockId");
  uint32_t limit = args::optional_u32(args, "limit").value_or(200);
  return commands::reply(diagnose_semantic_relations(ctx.db(), block_id, limit));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  r.add({.name = "create_semantic_relation_type",
         .summary = "Add a relation type with its forward and inverse labels.",
         .handler = handle_create_semantic_relation_type});
  r.add({.name = "update_semantic_relation_type",
         .summary = "Rewrite a relation type's name, labels, colour, icon and symmetry; null when unknown.",
         .handler = handle_update_semantic_relation_type});
  r.add({.name = "create_semantic_relation",
         .summary = "Relate two blocks by a type, or update the relation of that type between them.",
         .handler = handle_create_semantic_relation});
  r.add({.name = "get_semantic_relations",
         .summary = "A block's relations, outgoing, incoming or both, newest change first.",
         .read_only = true,
         .handler = handle_get_semantic_relations});
  r.add({.name = "get_page_semantic_relations",
         .summary = "The relations with an end on a page, newest change first.",
         .read_only = true,
         .handler = handle_get_page_semantic_relations});
  r.add({.name = "get_semantic_relation_graph",
         .summary = "The relations among the blocks within a number of steps (at most 5) of a block.",
         .read_only = true,
         .handler = handle_get_semantic_relation_graph});
  r.add({.name = "diagnose_semantic_relations",
         .summary = "Conflicting, unsupported and unconnected places in the relation graph.",
         .read_only = true,
         .handler = handle_diagnose_semantic_relations});
}

}  // namespace tavrin::semantic_relations

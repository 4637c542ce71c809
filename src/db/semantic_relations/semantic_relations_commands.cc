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
#include "common/json_reader.h"
#include "db/semantic_relations/semantic_relations.h"
#include "db/semantic_relations/semantic_relations_json.h"
#include "db/semantic_relations/semantic_relations_ops.h"

namespace tavrin::semantic_relations {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using OptText = std::optional<std::string>;
using OptCount = std::optional<uint32_t>;

// Used when a command leaves the colour or icon out, on an update as well as on a creation.
constexpr std::string_view kDefaultColor = "#64748b";
constexpr std::string_view kDefaultIcon = "link";


// The edge reads can be large: their replies are written as text straight
// from the records.
Result<std::string> relations_text(Result<std::vector<SemanticRelation>>&& result) {
  // A failed read passes its status on, so it cannot be mistaken for a block or page without
  // relations.
  if (!result.ok()) return result.status();
  return relations_value_text(*result);
}

// A relation type as the commands give it: the symmetry flag required and
// read last, after the optional colour and icon; the update names the type
// first.
struct CommandTypeArgs {
  // Filled by the change shape alone; on creation it stays empty and is not used, as the new type
  // gets its own id.
  std::string id;
  std::string name;
  std::string forward_label;
  std::string inverse_label;
  OptText color;
  OptText icon;
  bool is_symmetric = false;
};

// Shared by both shapes, so creation and update accept the same members under the same names; a
// member added here reaches both commands.
void add_type_members(RecordShape<CommandTypeArgs>& s) {
  s.field<&CommandTypeArgs::name>("name", Presence::kRequired)
      .field<&CommandTypeArgs::forward_label>("forwardLabel", Presence::kRequired)
      .field<&CommandTypeArgs::inverse_label>("inverseLabel", Presence::kRequired)
      .field<&CommandTypeArgs::color>("color", Presence::kOptional)
      .field<&CommandTypeArgs::icon>("icon", Presence::kOptional)
      .field<&CommandTypeArgs::is_symmetric>("isSymmetric", Presence::kRequired);
}

// Built once, on first use, and kept for the life of the process. The object is deliberately not
// deleted, so references to it stay valid even while other statics are destroyed at exit. The
// other shapes here follow the same pattern.
const RecordShape<CommandTypeArgs>& command_new_type_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<CommandTypeArgs>("struct NewRelationTypeArgs");
    add_type_members(*s);
    return s;
  }();
  return *s;
}

const RecordShape<CommandTypeArgs>& command_type_change_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<CommandTypeArgs>("struct RelationTypeChangeArgs");
    // Declared ahead of the shared members, because the order of declaration is the order of
    // reading.
    s->field<&CommandTypeArgs::id>("id", Presence::kRequired);
    add_type_members(*s);
    return s;
  }();
  return *s;
}

struct NewRelationArgs {
  std::string source_block_id;
  std::string target_block_id;
  std::string relation_type_id;
  OptText description;
  std::optional<double> confidence;
  OptText origin;
};

// Description, confidence and origin may be left out; their defaults are chosen in the operation,
// not here. No range is declared for confidence, so the 0..1 rule is left to the table's own
// constraint.
const RecordShape<NewRelationArgs>& new_relation_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<NewRelationArgs>("struct NewRelationArgs");
    s->field<&NewRelationArgs::source_block_id>("sourceBlockId", Presence::kRequired)
        .field<&NewRelationArgs::target_block_id>("targetBlockId", Presence::kRequired)
        .field<&NewRelationArgs::relation_type_id>("relationTypeId", Presence::kRequired)
        .field<&NewRelationArgs::description>("description", Presence::kOptional)
        .field<&NewRelationArgs::confidence>("confidence", Presence::kOptional)
        .field<&NewRelationArgs::origin>("origin", Presence::kOptional);
    return s;
  }();
  return *s;
}

struct BlockRelationsArgs {
  std::string block_id;
  OptText direction;
  OptText relation_type_id;
  OptCount limit;
};

// one_of qualifies the field declared just before it, so it has to stay directly after direction
// in the chain.
const RecordShape<BlockRelationsArgs>& block_relations_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<BlockRelationsArgs>("struct BlockRelationsArgs");
    s->field<&BlockRelationsArgs::block_id>("blockId", Presence::kRequired)
        .field<&BlockRelationsArgs::direction>("direction", Presence::kOptional)
        .one_of(kRelationDirections)
        .field<&BlockRelationsArgs::relation_type_id>("relationTypeId", Presence::kOptional)
        .field<&BlockRelationsArgs::limit>("limit", Presence::kOptional);
    return s;
  }();
  return *s;
}

// Both counts stay optional here so that the operation can tell a missing value, which gets a
// default, from an explicit 0, which gives an empty graph.
struct GraphArgs {
  std::string block_id;
  OptCount max_depth;
  OptCount limit;
};

const RecordShape<GraphArgs>& graph_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<GraphArgs>("struct RelationGraphArgs");
    s->field<&GraphArgs::block_id>("blockId", Presence::kRequired)
        .field<&GraphArgs::max_depth>("maxDepth", Presence::kOptional)
        .field<&GraphArgs::limit>("limit", Presence::kOptional);
    return s;
  }();
  return *s;
}

// Defaults replace missing values, not empty ones: an empty colour text is kept as given. As the
// update rewrites each editable column, a change request without a colour sets the default colour
// and does not keep the stored one.
RelationTypeInput command_type(const CommandTypeArgs& a) {
  return {a.name, a.forward_label, a.inverse_label, a.color.value_or(std::string(kDefaultColor)),
          a.icon.value_or(std::string(kDefaultIcon)), a.is_symmetric};
}

// Each entry ties an argument shape to a lambda without captures, which must draw what it needs
// from the connection and the arguments. The relation reads use declare_text because they return
// finished text, while the other entries return records. read_only marks the entries that run
// nothing but SELECTs; an entry that begins to write must lose it.
constexpr ops::OperationEntry kRelationCommandOperations[] = {
    ops::declare<&command_new_type_shape, [](db::Database& db, const CommandTypeArgs& a) {
      return create_semantic_relation_type(db, command_type(a));
    }>({
        .name = "create_semantic_relation_type",
        .summary = "Add a relation type with its forward and inverse labels.",
    }),
    ops::declare<&command_type_change_shape, [](db::Database& db, const CommandTypeArgs& a) {
      // An unknown id gives an empty optional and not an error, which is the null the summary
      // speaks of.
      return update_semantic_relation_type(db, a.id, command_type(a));
    }>({
        .name = "update_semantic_relation_type",
        .summary = "Rewrite a relation type's name, labels, colour, icon and symmetry; null when unknown.",
    }),
    // The origin is the caller's to say, manual unless it does.
    ops::declare<&new_relation_shape, [](db::Database& db, const NewRelationArgs& a) {
      // A missing description becomes empty text and a missing confidence stays none. Because this
      // is an upsert, repeating the command for an existing edge with just the three ids clears
      // both and sets the origin back to manual.
      return create_semantic_relation(db, a.source_block_id, a.target_block_id, a.relation_type_id,
                                      a.description.value_or(""), a.confidence,
                                      a.origin.value_or(std::string(kOriginManual)));
    }>({
        .name = "create_semantic_relation",
        .summary = "Relate two blocks by a type, or update the relation of that type between them.",
    }),
    ops::declare_text<&block_relations_shape, [](db::Database& db, const BlockRelationsArgs& a) {
      // The block filter and the limit of 200 are applied in SQL, so the rows cut off are the ones
      // changed longest ago.
      return relations_text(
          get_semantic_relations(db, a.block_id, a.direction, a.relation_type_id, a.limit.value_or(200)));
    }>({
        .name = "get_semantic_relations",
        .summary = "A block's relations, outgoing, incoming or both, newest change first.",
        .read_only = true,
    }),
    ops::declare_text<&ops::key_shape<"pageId", "?limit:u32">,
                      [](db::Database& db, const std::string& page_id, const OptCount& limit) {
      // A page gathers the edges of all its blocks, so its default limit of 500 is higher than the
      // 200 for a single block.
      return relations_text(get_page_semantic_relations(db, page_id, limit.value_or(500)));
    }>({
        .name = "get_page_semantic_relations",
        .summary = "The relations with an end on a page, newest change first.",
        .read_only = true,
    }),
    ops::declare_text<&graph_shape, [](db::Database& db, const GraphArgs& a) {
      // Without a depth the walk goes two steps: neighbours, their neighbours, and the edges among
      // them. A larger request such as 9 is not refused here; the read itself clamps it to 5.
      return relations_text(
          get_semantic_relation_graph(db, a.block_id, a.max_depth.value_or(2), a.limit.value_or(500)));
    }>({
        .name = "get_semantic_relation_graph",
        .summary = "The relations among the blocks within a number of steps (at most 5) of a block.",
        .read_only = true,
    }),
    ops::call_with<[](db::Database& db, const OptText& block_id, const OptCount& limit) {
      // Without a block the whole graph is examined. The limit covers the three checks together,
      // so a reply of exactly 200 findings may have left out later ones.
      return diagnose_semantic_relations(db, block_id, limit.value_or(200));
    }, "?blockId", "?limit:u32">({
        .name = "diagnose_semantic_relations",
        .summary = "Conflicting, unsupported and unconnected places in the relation graph.",
        .read_only = true,
    }),
};

}  // namespace

// The commands come from two tables: the operations declared in semantic_relations_ops.h and the
// ones above. An operation belongs in one of them, since both are added to the same registry.
void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  commands::add_operations(r, kRelationCommandOperations);
}

}  // namespace tavrin::semantic_relations

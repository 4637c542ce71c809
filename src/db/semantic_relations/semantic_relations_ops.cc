// The semantic relation operations declared once for their commands and
// tools: argument records, the facts of each door, the bodies.
#include "db/semantic_relations/semantic_relations_ops.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/semantic_relations/semantic_relations.h"
#include "db/semantic_relations/semantic_relations_json.h"

namespace tavrin::semantic_relations {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::declare;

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

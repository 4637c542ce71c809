// The semantic relation records: members, keys, columns and JSON forms.
#include "db/semantic_relations/semantic_relations_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::semantic_relations {

using jsonr::Presence;

// The parameter is unnamed and never read: its type alone picks the overload, so a caller can pass
// a null pointer cast to the record type, as relations_value_text does. The first call builds the
// shape, naming a JSON key for each member and then the column list; later calls return the same
// object.
const jsonr::RecordShape<SemanticRelationType>& record_shape(const SemanticRelationType*) {
  // A function-local static is initialised once even when threads arrive together. The shape is
  // never deleted, so references handed out stay valid until the process ends.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SemanticRelationType>("struct SemanticRelationType");
    s->field<&SemanticRelationType::id>("id", Presence::kRequired)
        .field<&SemanticRelationType::name>("name", Presence::kRequired)
        .field<&SemanticRelationType::forward_label>("forwardLabel", Presence::kRequired)
        .field<&SemanticRelationType::inverse_label>("inverseLabel", Presence::kRequired)
        .field<&SemanticRelationType::color>("color", Presence::kRequired)
        .field<&SemanticRelationType::icon>("icon", Presence::kRequired)
        .field<&SemanticRelationType::is_symmetric>("isSymmetric", Presence::kRequired)
        .field<&SemanticRelationType::is_builtin>("isBuiltin", Presence::kRequired)
        .columns(kRelationTypeColumns.view());
    return s;
  }();
  return *shape;
}

// The relation query selects the nineteen members in record order; the
// names here only say which member each column fills.
const jsonr::RecordShape<SemanticRelation>& record_shape(const SemanticRelation*) {
  // Fields and column names are two lists in the same order, from id to updated_at. A new member
  // goes at the same place in both, and in the query that selects them.
  static const auto* shape = [] {
    auto* s =
        new jsonr::RecordShape<SemanticRelation>("struct SemanticRelation");
    // Confidence is the one optional member here; the others, including description, are required.
    s->field<&SemanticRelation::id>("id", Presence::kRequired)
        .field<&SemanticRelation::source_block_id>("sourceBlockId", Presence::kRequired)
        .field<&SemanticRelation::source_page_id>("sourcePageId", Presence::kRequired)
        .field<&SemanticRelation::source_content>("sourceContent", Presence::kRequired)
        .field<&SemanticRelation::target_block_id>("targetBlockId", Presence::kRequired)
        .field<&SemanticRelation::target_page_id>("targetPageId", Presence::kRequired)
        .field<&SemanticRelation::target_content>("targetContent", Presence::kRequired)
        .field<&SemanticRelation::relation_type_id>("relationTypeId", Presence::kRequired)
        .field<&SemanticRelation::relation_name>("relationName", Presence::kRequired)
        .field<&SemanticRelation::forward_label>("forwardLabel", Presence::kRequired)
        .field<&SemanticRelation::inverse_label>("inverseLabel", Presence::kRequired)
        .field<&SemanticRelation::color>("color", Presence::kRequired)
        .field<&SemanticRelation::icon>("icon", Presence::kRequired)
        .field<&SemanticRelation::is_symmetric>("isSymmetric", Presence::kRequired)
        .field<&SemanticRelation::description>("description", Presence::kRequired)
        .field<&SemanticRelation::confidence>("confidence", Presence::kOptional)
        .field<&SemanticRelation::origin>("origin", Presence::kRequired)
        .field<&SemanticRelation::created_at>("createdAt", Presence::kRequired)
        .field<&SemanticRelation::updated_at>("updatedAt", Presence::kRequired)
        .columns(
            "id, source_block_id, source_page_id, source_content, target_block_id, target_page_id, target_content, "
            "relation_type_id, relation_name, forward_label, inverse_label, color, icon, is_symmetric, description, "
            "confidence, origin, created_at, updated_at");
    return s;
  }();
  return *shape;
}

// This shape names JSON keys only and has no column list, unlike the two above.
const jsonr::RecordShape<SemanticRelationIssue>& record_shape(const SemanticRelationIssue*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SemanticRelationIssue>("struct SemanticRelationIssue");
    s->field<&SemanticRelationIssue::kind>("kind", Presence::kRequired)
        .field<&SemanticRelationIssue::severity>("severity", Presence::kRequired)
        .field<&SemanticRelationIssue::block_id>("blockId", Presence::kRequired)
        .field<&SemanticRelationIssue::related_block_id>("relatedBlockId", Presence::kOptional)
        .field<&SemanticRelationIssue::message>("message", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// Appends each record to one buffer instead of building a JSON value for the whole list first. The
// text has to match what dump() gives, so no spaces or line breaks go between records. An empty
// list gives "[]".
std::string relations_value_text(const std::vector<SemanticRelation>& relations) {
  std::string out;
  // Starts at 2 for the brackets. Two relations with 150 and 0 bytes of content give 2 + 650 + 500
  // = 1152. A low estimate costs only a reallocation, since the string still grows.
  size_t estimate = 2;
  for (const SemanticRelation& r : relations) estimate += 500 + r.source_content.size() + r.target_content.size();
  out.reserve(estimate);
  out.push_back('[');
  const auto& shape = record_shape(static_cast<const SemanticRelation*>(nullptr));
  for (size_t k = 0; k < relations.size(); ++k) {
    // The comma goes before each record but the first, so none trails before the closing bracket.
    if (k != 0) out.push_back(',');
    // Sorted keys are part of the promised text; record order would put sourceBlockId before
    // color.
    shape.append_text(relations[k], out, /*sorted=*/true);
  }
  out.push_back(']');
  return out;
}

}  // namespace tavrin::semantic_relations

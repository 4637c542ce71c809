// JSON forms of semantic relations. Every key is always present; the
// writer sorts keys.
//   SemanticRelationType: id, name, forwardLabel, inverseLabel, color, icon,
//     isSymmetric, isBuiltin
//   SemanticRelation: id, sourceBlockId, sourcePageId, sourceContent,
//     targetBlockId, targetPageId, targetContent, relationTypeId,
//     relationName, forwardLabel, inverseLabel, color, icon, isSymmetric,
//     description, confidence (null when none), origin, createdAt, updatedAt
//   SemanticRelationIssue: kind, severity, blockId, relatedBlockId (null
//     when none), message
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "common/record_shape.h"
#include "db/semantic_relations/semantic_relations.h"

namespace tavrin::semantic_relations {

const jsonr::RecordShape<SemanticRelationType>& record_shape(const SemanticRelationType*);
const jsonr::RecordShape<SemanticRelation>& record_shape(const SemanticRelation*);
const jsonr::RecordShape<SemanticRelationIssue>& record_shape(const SemanticRelationIssue*);

// The text json(relations).dump() gives (sorted keys, compact), written
// straight from the records, for replies of many edges.
std::string relations_value_text(const std::vector<SemanticRelation>& relations);

}  // namespace tavrin::semantic_relations

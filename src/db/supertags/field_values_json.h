// JSON forms of the field value records.
//
// As JSON values (command replies) the writers sort the keys:
//  - FieldValue: blockId, fieldDefId, id, value (all strings);
//  - WorkflowTransitionEvent: actor, blockId, createdAt, fieldDefId,
//    fromStateId (null when there was no state), id, note, toStateId;
//  - AggregationBundlePage: pageId, pageTitle;
//  - AggregationBundle: blocks (Block objects), fieldValues (an object of
//    block id -> FieldValue array), pages, truncated.
// The shapes also read FieldValue and WorkflowTransitionEvent from their
// rows (kFieldValueColumns, kWorkflowEventColumns).
#pragma once

#include <string>

#include "common/json.h"
#include "common/record_shape.h"
#include "db/supertags/field_values.h"

namespace tavrin::supertags {

const jsonr::RecordShape<FieldValue>& record_shape(const FieldValue*);
const jsonr::RecordShape<WorkflowTransitionEvent>& record_shape(const WorkflowTransitionEvent*);
const jsonr::RecordShape<AggregationBundlePage>& record_shape(const AggregationBundlePage*);

void to_json(json& j, const AggregationBundle& b);

// Exactly json(bundle).dump(), written straight from the records (the
// bundle of a large table view runs to megabytes).
std::string aggregation_bundle_text(const AggregationBundle& bundle);

}  // namespace tavrin::supertags

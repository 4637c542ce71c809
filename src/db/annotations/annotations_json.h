// JSON forms of annotations. Every key is always present (an absent
// optional value is null); the writer sorts keys.
//   Annotation: id, kind, status, blockId, parentId, content, editType,
//     original, suggested, rangeStart, rangeEnd, author, batchId, outdated
//     (boolean), createdAt, updatedAt
//   AnnotationListItem: the Annotation keys at the same level, then
//     isOrphan, blockContentPreview, pageId, pageName, blockSupertagIds
//   AnnotationListPage: items, total, orphanCount
//   AnnotationCounts: blockId, commentCount, suggestionCount, unresolvedCount
//   AcceptedSuggestion: annotation, block
#pragma once

#include <string_view>

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"
#include "db/annotations/annotations.h"

namespace tavrin::annotations {

const jsonr::RecordShape<Annotation>& record_shape(const Annotation*);
const jsonr::RecordShape<AnnotationListItem>& record_shape(const AnnotationListItem*);
const jsonr::RecordShape<AnnotationListPage>& record_shape(const AnnotationListPage*);
const jsonr::RecordShape<AnnotationCounts>& record_shape(const AnnotationCounts*);
const jsonr::RecordShape<AcceptedSuggestion>& record_shape(const AcceptedSuggestion*);

// The list filter from its JSON text. Text that is not JSON fails with
// "Invalid filter JSON: <reader message>". A value other than an object
// gives all defaults; so does each member of another JSON type than its
// own. List members keep their string elements and skip the others;
// `limit` and `offset` are taken only as non-negative integers, a value
// above 4294967295 counting as 4294967295.
Result<AnnotationFilter> parse_annotation_filter(std::string_view text);

}  // namespace tavrin::annotations

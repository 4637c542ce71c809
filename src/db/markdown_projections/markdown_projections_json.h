// JSON forms of markdown projections: MarkdownProjection {config, createdAt,
// id, projectionPageId (null when attached), source, sourcePageId,
// updatedAt}, MarkdownProjectionSummary {id, pageTitle, sourcePageId,
// updatedAt}.
#pragma once

#include "common/json.h"
#include "common/record_shape.h"
#include "db/markdown_projections/markdown_projections.h"

namespace tavrin::markdown_projections {

// The records: members, keys and rows (kMarkdownProjectionColumns, the
// list's four selected columns).
const jsonr::RecordShape<MarkdownProjection>& record_shape(const MarkdownProjection*);
const jsonr::RecordShape<MarkdownProjectionSummary>& record_shape(const MarkdownProjectionSummary*);

}  // namespace tavrin::markdown_projections

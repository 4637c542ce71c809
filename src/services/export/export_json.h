// JSON forms of the export records. The scope is read from a keyed object
// or a positional array; the payload is written with sorted keys:
// {annotations, attachments, fieldValues, pages, supertags, views,
// workspace}, pages as {blocks, page, properties}, supertags as
// {fieldTemplateBlocks, supertag} (the supertag in its area's form: its
// configuration as the stored text, each field's as its JSON value),
// annotations as {annotation, blockId, pageId}, attachments as {filename, id, mimeType, sha256, sizeBytes,
// usedBy}, field values as {blockId, fieldName, fieldType, value}, and the
// header as {exportedAt, name, version}.
#pragma once

#include <string>

#include "common/json.h"
#include "common/status.h"
#include "services/export/export.h"

namespace tavrin::jsonr {
template <class T>
class RecordShape;
}

namespace tavrin::exporting {

const jsonr::RecordShape<DateRange>& record_shape(const DateRange*);
const jsonr::RecordShape<ExportScope>& record_shape(const ExportScope*);
const jsonr::RecordShape<WorkspaceMeta>& record_shape(const WorkspaceMeta*);
const jsonr::RecordShape<ExportedPage>& record_shape(const ExportedPage*);
const jsonr::RecordShape<ExportedAnnotation>& record_shape(const ExportedAnnotation*);
const jsonr::RecordShape<ExportAttachment>& record_shape(const ExportAttachment*);
const jsonr::RecordShape<ExportedFieldValue>& record_shape(const ExportedFieldValue*);

// Reads an ExportScope from a keyed object or a positional array of its
// nine members (kind, pageIds, supertagId, blockIds, includeAnnotations,
// includeAttachments, includeViews, includeSupertags, dateRange), with the
// JSON reader's messages ("missing field `kind`", "unknown variant `x`,
// expected one of ...", "invalid type: null, expected struct ExportScope").
Result<ExportScope> parse_export_scope(const json& value);

// The payload as JSON text, keys sorted, byte for byte what its JSON value
// would dump.
std::string payload_text(const ExportPayload& payload);

}  // namespace tavrin::exporting

// JSON forms of the tagging and template field records.
//
// As JSON values (command replies) the writers sort the keys:
//  - SupertagRemovalPreview: blockId, fieldValueCount, hasInlineAnchor,
//    retainTemplateChildren, supertagId, templateChildCount;
//  - TemplateFieldOption: id, label;
//  - TemplateFieldChangeResult: createdBlocks (blocks), deletedRootBlockIds,
//    deletedRootCount, fieldValue.
// TemplateDef and TemplateFieldStoredValue (with TemplateFieldSelection) are
// read from a keyed object or a positional array; the stored value is
// written as text in member order (version, selections; templateBlockId,
// label, generatedRootBlockId).
#pragma once

#include "common/json.h"
#include "common/record_shape.h"
#include "db/supertags/tagging.h"
#include "db/supertags/template_fields.h"

namespace tavrin::supertags {

const jsonr::RecordShape<SupertagRemovalPreview>& record_shape(const SupertagRemovalPreview*);
const jsonr::RecordShape<TemplateDef>& record_shape(const TemplateDef*);
const jsonr::RecordShape<TemplateFieldOption>& record_shape(const TemplateFieldOption*);
const jsonr::RecordShape<TemplateFieldSelection>& record_shape(const TemplateFieldSelection*);
const jsonr::RecordShape<TemplateFieldStoredValue>& record_shape(const TemplateFieldStoredValue*);
const jsonr::RecordShape<TemplateFieldChangeResult>& record_shape(const TemplateFieldChangeResult*);

}  // namespace tavrin::supertags

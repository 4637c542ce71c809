// JSON forms of the workbench records, written with sorted keys and every
// optional member present (null when absent): Workbench, WorkbenchEvent
// (payload embedded as a value), WorkbenchItem with its `target` preview,
// WorkbenchNote, WorkbenchMemoryEntry, WorkbenchThoughtProfile (detail
// embedded), WorkbenchThoughtMarker (metadata embedded),
// WorkbenchThoughtRelation, WorkbenchDetails {items, memoryEntries, notes,
// recentEvents, thoughtMarkers, thoughtRelations, thoughts, workbench} and
// PageInWorkbench {item, page}. The records are only written, never read
// from JSON; their shapes also read them from rows (the k*Columns lists).
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "common/record_shape.h"
#include "db/workbenches/workbenches.h"

namespace tavrin::workbenches {

const jsonr::RecordShape<Workbench>& record_shape(const Workbench*);
const jsonr::RecordShape<WorkbenchEvent>& record_shape(const WorkbenchEvent*);
const jsonr::RecordShape<WorkbenchTargetPreview>& record_shape(const WorkbenchTargetPreview*);
const jsonr::RecordShape<WorkbenchItem>& record_shape(const WorkbenchItem*);
const jsonr::RecordShape<WorkbenchNote>& record_shape(const WorkbenchNote*);
const jsonr::RecordShape<WorkbenchMemoryEntry>& record_shape(const WorkbenchMemoryEntry*);
const jsonr::RecordShape<WorkbenchThoughtProfile>& record_shape(const WorkbenchThoughtProfile*);
const jsonr::RecordShape<WorkbenchThoughtMarker>& record_shape(const WorkbenchThoughtMarker*);
const jsonr::RecordShape<WorkbenchThoughtRelation>& record_shape(const WorkbenchThoughtRelation*);
const jsonr::RecordShape<WorkbenchDetails>& record_shape(const WorkbenchDetails*);
const jsonr::RecordShape<PageInWorkbench>& record_shape(const PageInWorkbench*);

}  // namespace tavrin::workbenches

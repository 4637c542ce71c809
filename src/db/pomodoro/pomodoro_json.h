// JSON forms of the time records. Both are written with snake_case keys
// (sorted in the value form): a session as {block_id, created_at,
// cycle_index, elapsed_sec, ended_at, id, interruptions, kind, label,
// page_id, planned_sec, started_at, status}, a manual time entry as
// {block_id, created_at, end_at, id, page_id, start_at, title, updated_at};
// absent ids and ended_at are null.
#pragma once

#include "common/json.h"
#include "common/record_shape.h"
#include "db/pomodoro/pomodoro.h"

namespace tavrin::pomodoro {

// The records: members, keys and rows (kSessionColumns, kTimeEntryColumns).
const jsonr::RecordShape<PomodoroSession>& record_shape(const PomodoroSession*);
const jsonr::RecordShape<ManualTimeEntry>& record_shape(const ManualTimeEntry*);

}  // namespace tavrin::pomodoro

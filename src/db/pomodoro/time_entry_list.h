// The whole list of manual time entries, for readers that filter by parsed
// instants rather than by stored text.
#pragma once

#include <vector>

#include "common/status.h"
#include "db/pomodoro/pomodoro.h"

namespace tavrin::pomodoro {

// Every entry, earliest start first.
Result<std::vector<ManualTimeEntry>> list_manual_time_entries(db::Database& db);

}  // namespace tavrin::pomodoro

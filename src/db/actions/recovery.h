// Start-up recovery of background AI behaviour runs a previous process left
// running.
#pragma once

#include <cstdint>

#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::actions {

// Puts runs left "running" back to "queued"; the number of runs changed.
Result<int64_t> recover_interrupted_ai_behavior_runs(db::Database& db);

}  // namespace tavrin::actions

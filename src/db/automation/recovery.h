// Start-up recovery of automation runs a previous process left running.
#pragma once

#include <cstdint>

#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::automation {

// Fails runs left "running" with a recovery message and the current time;
// the number of runs changed.
Result<int64_t> recover_interrupted_automation_runs(db::Database& db);

}  // namespace tavrin::automation

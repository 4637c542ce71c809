// AI behaviour runs: the queued row, and the start-up recovery of runs an
// outside processor left running.
#pragma once

#include <cstdint>

#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::actions {

// Puts runs left "running" back to "queued"; the number of runs changed.
Result<int64_t> recover_interrupted_ai_behavior_runs(db::Database& db);

// One queued run row.
struct AiBehaviorRunRow {
  std::string id;
  std::optional<std::string> behavior_id;
  std::string conversation_id;
  std::string trigger_action_id;
  std::string input_json;
  std::string rendered_prompt;
  std::string created_at;
};
// Inserts the row with the status "queued".
Status insert_ai_behavior_run(db::Database& db, const AiBehaviorRunRow& row);

}  // namespace tavrin::actions

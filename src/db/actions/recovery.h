// Start-up recovery of background AI behaviour runs a previous process left
// running.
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
Status insert_ai_behavior_run(db::Database& db, const AiBehaviorRunRow& row);

// The run's model work began ("running") or ended ("completed", or
// "failed" with its error text), at `now`.
Status mark_ai_behavior_run_running(db::Database& db, std::string_view id);
Status finish_ai_behavior_run(db::Database& db, std::string_view id, const std::optional<std::string>& error,
                              std::string_view now);

}  // namespace tavrin::actions

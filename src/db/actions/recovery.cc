// AI behaviour run recovery.
#include "db/actions/recovery.h"

#include "db/database.h"
#include "db/statement_records.h"

namespace tavrin::actions {

// Writes run rows with single statements: new runs go in as 'queued', and recovery puts
// interrupted ones back there. The update has no age or owner condition, so it must come before
// any run is legitimately running.
constexpr std::string_view kRequeueRunning =
    "UPDATE ai_behavior_runs SET status='queued', error_message='Recovered after an interrupted background AI run', "
    "finished_at=NULL WHERE status='running'";

Result<int64_t> recover_interrupted_ai_behavior_runs(db::Database& db) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kRequeueRunning));
  // The count belongs to the latest statement, so nothing may run between the update and this.
  return db.changes();
}

constexpr std::string_view kInsertRun =
    "INSERT INTO ai_behavior_runs(id,behavior_id,conversation_id,trigger_action_id,input_json,rendered_prompt,"
    "status,created_at) VALUES(?1,?2,?3,?4,?5,?6,'queued',?7)";

Status insert_ai_behavior_run(db::Database& db, const AiBehaviorRunRow& row) {
  return db::run(db, kInsertRun, row.id, row.behavior_id, row.conversation_id, row.trigger_action_id,
                 row.input_json, row.rendered_prompt, row.created_at);
}

}  // namespace tavrin::actions

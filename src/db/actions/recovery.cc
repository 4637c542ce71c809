// AI behaviour run recovery.
#include "db/actions/recovery.h"

#include "db/database.h"

namespace tavrin::actions {

constexpr std::string_view kRequeueRunning =
    "UPDATE ai_behavior_runs SET status='queued', error_message='Recovered after an interrupted background AI run', "
    "finished_at=NULL WHERE status='running'";

Result<int64_t> recover_interrupted_ai_behavior_runs(db::Database& db) {
  db::Stmt stmt = db.statement(kRequeueRunning);
  TAVRIN_RETURN_IF_ERROR(stmt.run());
  return db.changes();
}

}  // namespace tavrin::actions

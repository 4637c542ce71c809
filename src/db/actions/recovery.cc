// AI behaviour run recovery.
#include "db/actions/recovery.h"

#include "db/database.h"
#include "db/records.h"

namespace tavrin::actions {

constexpr std::string_view kRequeueRunning =
    "UPDATE ai_behavior_runs SET status='queued', error_message='Recovered after an interrupted background AI run', "
    "finished_at=NULL WHERE status='running'";

Result<int64_t> recover_interrupted_ai_behavior_runs(db::Database& db) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kRequeueRunning));
  return db.changes();
}

}  // namespace tavrin::actions

// Automation run recovery.
#include "db/automation/recovery.h"

#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"

namespace tavrin::automation {

// Turns every run still marked running into an error with one UPDATE; the change count is read
// straight after it, before another write can replace that number.
constexpr std::string_view kFailRunning =
    "UPDATE automation_rule_runs\n"
    "    SET status='error', error_message='Recovered after an interrupted automation run', finished_at=?1\n"
    "    WHERE status='running'";

Result<int64_t> recover_interrupted_automation_runs(db::Database& db) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kFailRunning, now_rfc3339()));
  return db.changes();
}

}  // namespace tavrin::automation

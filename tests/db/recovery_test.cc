/*
 * Seeds both run tables with one running and one finished row, calls each recovery function once
 * on the same database, then reads the rows back in id order. The two recoveries end differently:
 * an interrupted AI behavior run goes back to queued with its finish time cleared, while an
 * interrupted automation run is closed as an error and given a finish time.
 */
#include "db/actions/recovery.h"

#include <gtest/gtest.h>

#include "db/automation/recovery.h"
#include "db/database.h"
#include "support/test_db.h"

namespace tavrin {
namespace {

TEST(StartupRecoveryTest, RunsLeftRunningAreRecoveredOthersUntouched) {
  testing::TestDb t;
  db::Database& db = t.db();
  // a1 is running yet already has a finished_at, so the null check below shows that recovery
  // clears the column instead of finding it empty.
  ASSERT_OK(db.exec(
      "INSERT INTO ai_behavior_runs (id, conversation_id, trigger_action_id, rendered_prompt, status, created_at, "
      "finished_at) VALUES ('a1','c','t','p','running','2026-01-01T00:00:00+00:00','x'), "
      "('a2','c','t','p','done','2026-01-01T00:00:00+00:00','y');"
      "INSERT INTO automation_rule_runs (id, rule_id, event_id, status, started_at) VALUES "
      "('r1','rule','ev','running','2026-01-01T00:00:00+00:00'), "
      "('r2','rule','ev','success','2026-01-01T00:00:00+00:00');"));
  EXPECT_EQ(actions::recover_interrupted_ai_behavior_runs(db).value(), 1);
  EXPECT_EQ(automation::recover_interrupted_automation_runs(db).value(), 1);

  db::Stmt ai = db.statement("SELECT id, status, error_message, finished_at FROM ai_behavior_runs ORDER BY id");
  ASSERT_OK(ai.step_row());
  EXPECT_EQ(ai.text(1), "queued");
  EXPECT_EQ(ai.text(2), "Recovered after an interrupted background AI run");
  EXPECT_TRUE(ai.is_null(3));
  ASSERT_OK(ai.step_row());
  EXPECT_EQ(ai.text(1), "done");
  EXPECT_EQ(ai.text(3), "y");

  db::Stmt rule = db.statement("SELECT id, status, error_message, finished_at FROM automation_rule_runs ORDER BY id");
  ASSERT_OK(rule.step_row());
  EXPECT_EQ(rule.text(1), "error");
  EXPECT_EQ(rule.text(2), "Recovered after an interrupted automation run");
  EXPECT_TRUE(rule.text(3).ends_with("+00:00"));
  ASSERT_OK(rule.step_row());
  EXPECT_EQ(rule.text(1), "success");
  EXPECT_TRUE(rule.is_null(3));
}

}  // namespace
}  // namespace tavrin

// Pomodoro sessions through their rules with an injected clock, their
// interruptions, focus preferences, the settings text and manual time
// entries with their range check and overlap listing.
#include "db/pomodoro/pomodoro.h"

#include <gtest/gtest.h>

#include "db/blocks/blocks.h"
#include "db/pages/pages.h"
#include "support/test_db.h"

namespace tavrin::pomodoro {
namespace {

// Runs pomodoro sessions and manual time entries against a test database, passing the current time
// in as text so that elapsed seconds are exact. A session goes from running to paused and back,
// and ends as completed or abandoned; pause, resume, stop and interruption act on the one active
// session, so a start must come first. elapsed_sec holds the finished running stretches, while
// started_at marks where the current state began. Time entries are independent of sessions and are
// checked for their range, overlap listing and updates.
constexpr const char* kT0 = "2024-05-01T10:00:00.5+00:00";

// Builds a UTC time on the same day as kT0; the argument may carry a fraction, as in 10:01:30.2.
std::string at(const std::string& hms) {
  return "2024-05-01T" + hms + "+00:00";
}

class PomodoroTest : public ::testing::Test {
 protected:
  db::Database& db() { return tdb_.db(); }
  // Sessions and preferences refer to blocks through foreign keys, so the tests need a real page
  // and block.
  void SetUp() override {
    auto p = pages::create_page(db(), "Focus");
    ASSERT_OK(p);
    page_ = p->id;
    auto b = blocks::create_block(db(), page_, std::nullopt, "write report", 1.0, std::nullopt);
    ASSERT_OK(b);
    block_ = b->id;
  }
  // A fatal gtest assertion cannot be used in a function that returns a value. A failed start is
  // therefore recorded, and an empty session is returned instead of reading a result that is not
  // there.
  PomodoroSession start(const std::string& now, StartPomodoro in = {.kind = "focus"}) {
    auto s = start_pomodoro(db(), in, now);
    EXPECT_OK(s);
    return s.ok() ? *s : PomodoroSession{};
  }
  // Expects a query that yields one row with an integer in its first column, such as COUNT(*).
  int64_t count(const std::string& sql) {
    db::Stmt s = db().prepare_uncached(sql);
    EXPECT_OK(s.step_row());
    return s.int64(0);
  }
  // An empty result means no active session; a failed read also gives one, but has already failed
  // the test.
  std::optional<PomodoroSession> active() {
    auto a = get_active_pomodoro(db());
    EXPECT_OK(a);
    return a.ok() ? *a : std::nullopt;
  }

  // gtest builds a new fixture object for each test, so no session or entry carries over to the
  // next.
  testing::TestDb tdb_;
  std::string page_;
  std::string block_;
};

// Both times are cut to whole seconds before subtracting: from 10:00:00.9 to 10:00:01.1 counts 1
// although 0.2 seconds passed, and from .1 to .9 within one second counts 0. With an offset,
// 12:00:00+02:00 is 10:00:00 UTC, so 10:01:30 is 90 seconds later.
TEST(RunningSeconds, WholeSecondsOnly) {
  struct Case {
    const char* name;
    std::string started_at;
    std::string now;
    // Unsigned, so a clock that runs backwards has to give 0 rather than wrap to a huge number.
    uint32_t want;
  } cases[] = {
      {"fractions dropped before subtracting", at("10:00:00.9"), at("10:00:01.1"), 1},
      {"across midnight", "2024-05-01T23:59:50+00:00", "2024-05-02T00:00:10+00:00", 20},
      {"same whole second", at("10:00:00.1"), at("10:00:00.9"), 0},
      {"now before the start", at("10:00:10"), at("10:00:00"), 0},
      {"start that does not parse counts as now", "soon", at("10:00:00"), 0},
      {"offsets are honoured", "2024-05-01T12:00:00+02:00", at("10:01:30"), 90},
      {"far future", "2999-12-31T23:59:00+00:00", "3000-01-01T00:00:30+00:00", 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(running_seconds(c.started_at, c.now), c.want);
  }
}

TEST_F(PomodoroTest, StartPauseResumeInterruptStop) {
  PomodoroSession s = start(kT0);
  EXPECT_EQ(s.status, "running");
  // start() sets just the kind here; the 1500 seconds and the other values are defaults.
  EXPECT_EQ(s.planned_sec, 1500u);
  EXPECT_EQ(s.elapsed_sec, 0u);
  EXPECT_EQ(s.cycle_index, 0u);
  EXPECT_EQ(s.label, "");
  EXPECT_EQ(s.interruptions, 0u);
  EXPECT_FALSE(s.ended_at.has_value());
  EXPECT_EQ(s.started_at, s.created_at);
  EXPECT_EQ(active(), s);

  auto paused = pause_pomodoro(db(), at("10:01:30.2"));
  ASSERT_OK(paused);
  EXPECT_EQ(paused->status, "paused");
  // From 10:00:00.5 to 10:01:30.2 is 89.7 seconds, but the whole seconds differ by 90.
  EXPECT_EQ(paused->elapsed_sec, 90u);
  // Pausing moves started_at to the moment of the pause; created_at keeps the original start.
  EXPECT_EQ(paused->started_at, at("10:01:30.2"));
  auto again = pause_pomodoro(db(), at("10:05:00"));  // paused: nothing changes
  ASSERT_OK(again);
  EXPECT_EQ(*again, *paused);
  EXPECT_EQ(active(), *paused);

  // Without a kind or a note the row is stored as internal with an empty note. A paused session
  // accepts interruptions too.
  ASSERT_OK(add_interruption(db(), std::nullopt, std::nullopt, at("10:02:00")));
  EXPECT_EQ(active()->interruptions, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pomodoro_interruptions WHERE kind = 'internal' AND note = '' AND "
                  "session_id = '" +
                  s.id + "'"),
            1);

  auto resumed = resume_pomodoro(db(), at("10:10:00"));
  ASSERT_OK(resumed);
  EXPECT_EQ(resumed->status, "running");
  // Restarting the stretch at the resume keeps the pause from 10:01:30 to 10:10:00 out of the
  // elapsed time.
  EXPECT_EQ(resumed->started_at, at("10:10:00"));
  auto running = resume_pomodoro(db(), at("10:11:00"));  // running: nothing changes
  ASSERT_OK(running);
  EXPECT_EQ(*running, *resumed);

  auto stopped = stop_pomodoro(db(), true, at("10:10:30"));
  ASSERT_OK(stopped);
  EXPECT_EQ(stopped->status, "completed");
  // 90 seconds before the pause plus 30 from 10:10:00 to 10:10:30.
  EXPECT_EQ(stopped->elapsed_sec, 120u);  // both running stretches
  // Pause and resume had moved started_at; completing the session puts it back to the original
  // start.
  EXPECT_EQ(stopped->started_at, stopped->created_at);
  EXPECT_EQ(stopped->ended_at, at("10:10:30"));
  EXPECT_EQ(active(), std::nullopt);
  auto all = get_all_pomodoro_sessions(db());
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front(), *stopped);
}

TEST_F(PomodoroTest, StopsWithoutCompleteAbandon) {
  start(kT0);
  auto s = stop_pomodoro(db(), false, at("10:00:20"));
  ASSERT_OK(s);
  EXPECT_EQ(s->status, "abandoned");
  EXPECT_EQ(s->elapsed_sec, 20u);
  EXPECT_EQ(s->started_at, kT0);  // left as it was

  // The abandoned session is no longer active, so this start has nothing to close.
  start(at("11:00:00"));
  ASSERT_OK(pause_pomodoro(db(), at("11:00:10")));
  auto done = stop_pomodoro(db(), true, at("11:30:00"));  // paused: no seconds added
  ASSERT_OK(done);
  // Just the 10 seconds before the pause count; the almost 30 minutes spent paused do not.
  EXPECT_EQ(done->elapsed_sec, 10u);
  EXPECT_EQ(done->status, "completed");
}

TEST_F(PomodoroTest, StartAbandonsTheActiveSessionAsItStands) {
  PomodoroSession first = start(kT0);
  // The pause banks 40 seconds; the stretch resumed at 10:01:00 is still open when the next
  // session starts.
  ASSERT_OK(pause_pomodoro(db(), at("10:00:40")));
  ASSERT_OK(resume_pomodoro(db(), at("10:01:00")));
  PomodoroSession second = start(at("10:05:00"), {.kind = "short_break",
                                                  .planned_sec = 300,
                                                  .cycle_index = 2,
                                                  .block_id = block_,
                                                  .page_id = page_,
                                                  .label = "tea"});
  EXPECT_EQ(second.kind, "short_break");
  EXPECT_EQ(second.planned_sec, 300u);
  EXPECT_EQ(second.cycle_index, 2u);
  EXPECT_EQ(second.block_id, block_);
  EXPECT_EQ(second.label, "tea");
  // Starting a session closes the old one, so at most one is running or paused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pomodoro_sessions WHERE status IN ('running', 'paused')"), 1);
  auto all = get_all_pomodoro_sessions(db());
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  const PomodoroSession& old = all->front();
  EXPECT_EQ(old.id, first.id);
  EXPECT_EQ(old.status, "abandoned");
  EXPECT_EQ(old.elapsed_sec, 40u);  // the last running stretch is not added
  // The old session ends at the moment the new one starts.
  EXPECT_EQ(old.ended_at, at("10:05:00"));
}

TEST_F(PomodoroTest, FailedStartKeepsTheActiveSession) {
  PomodoroSession first = start(kT0);
  // The missing block makes the insert fail. Abandoning the old session belongs to the same start,
  // so it must not remain in effect after the failure.
  auto bad = start_pomodoro(db(), {.kind = "focus", .block_id = std::string("no-such-block")}, at("10:01:00"));
  EXPECT_EQ(testing::status_text(bad), "FOREIGN KEY constraint failed");
  EXPECT_EQ(active(), first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pomodoro_sessions"), 1);
}

TEST_F(PomodoroTest, RulesNeedAnActiveSession) {
  EXPECT_EQ(testing::status_text(pause_pomodoro(db(), kT0)), "No active session");
  EXPECT_EQ(testing::status_text(resume_pomodoro(db(), kT0)), "No active session");
  EXPECT_EQ(testing::status_text(stop_pomodoro(db(), true, kT0)), "No active session");
  EXPECT_EQ(testing::status_text(add_interruption(db(), "external", "phone", kT0)), "No active session");
  // The refused interruption must not leave a row without a session.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pomodoro_interruptions"), 0);
  EXPECT_EQ(active(), std::nullopt);
}

TEST_F(PomodoroTest, DeleteTakesInterruptionsAlong) {
  PomodoroSession s = start(kT0);
  ASSERT_OK(add_interruption(db(), "external", "phone", at("10:01:00")));
  // Deleting an unknown id succeeds and removes nothing.
  ASSERT_OK(delete_pomodoro_session_command(db(), "no-such-session"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pomodoro_sessions"), 1);
  // The session is still running here; it need not be stopped before it is deleted.
  ASSERT_OK(delete_pomodoro_session_command(db(), s.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pomodoro_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pomodoro_interruptions"), 0);
}

TEST_F(PomodoroTest, CountsCompletedFocusSessionsPerBlockOfThePage) {
  auto other = blocks::create_block(db(), page_, std::nullopt, "other", 2.0, std::nullopt);
  ASSERT_OK(other);
  // Starts and stops at the same instant, since the count depends on kind, status and block, not
  // on the time spent. Each run stops its session, so the next start abandons nothing.
  auto run = [&](const char* kind, const std::optional<std::string>& block, bool complete, const std::string& t) {
    start(t, {.kind = kind, .block_id = block, .page_id = page_});
    ASSERT_OK(stop_pomodoro(db(), complete, t));
  };
  run("focus", block_, true, at("09:00:00"));
  run("focus", block_, true, at("09:30:00"));
  run("focus", other->id, true, at("10:00:00"));
  run("focus", block_, false, at("10:30:00"));       // abandoned
  run("short_break", block_, true, at("11:00:00"));  // a break
  run("focus", std::nullopt, true, at("11:30:00"));  // no block
  auto counts = get_block_pomodoro_counts_batch(db(), page_);
  ASSERT_OK(counts);
  // Of the six runs three count: two for block_ and one for the other block. The abandoned run,
  // the break and the run without a block are left out.
  EXPECT_EQ(*counts, (std::map<std::string, uint32_t>{{block_, 2}, {other->id, 1}}));
  // An unknown page gives an empty map, not an error.
  auto none = get_block_pomodoro_counts_batch(db(), "another-page");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(PomodoroTest, FocusPreferencesAndSettings) {
  auto pref = get_block_pomodoro_pref(db(), block_);
  ASSERT_OK(pref);
  // No stored preference is a successful read without a value, which callers can tell apart from
  // an error.
  EXPECT_EQ(*pref, std::nullopt);
  ASSERT_OK(set_block_pomodoro_pref(db(), block_, 1800, kT0));
  // A second call for the same block replaces the first value, so 900 is read back rather than
  // 1800.
  ASSERT_OK(set_block_pomodoro_pref(db(), block_, 900, at("11:00:00")));
  pref = get_block_pomodoro_pref(db(), block_);
  ASSERT_OK(pref);
  EXPECT_EQ(*pref, 900u);
  EXPECT_EQ(testing::status_text(set_block_pomodoro_pref(db(), "no-such-block", 60, kT0)),
            "FOREIGN KEY constraint failed");

  // Deleting the block removes its preference and unlinks its sessions.
  start(kT0, {.kind = "focus", .block_id = block_});
  ASSERT_OK(blocks::delete_block(db(), block_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM block_pomodoro_prefs"), 0);
  // The session outlives its block and stays active, with the link cleared.
  EXPECT_FALSE(active()->block_id.has_value());

  auto settings = get_app_setting(db(), kPomodoroSettingsKey);
  ASSERT_OK(settings);
  EXPECT_EQ(*settings, std::nullopt);
  const std::string text = R"({"focus": 25, "note": "not parsed"})";
  ASSERT_OK(set_app_setting(db(), kPomodoroSettingsKey, text));
  settings = get_app_setting(db(), kPomodoroSettingsKey);
  ASSERT_OK(settings);
  // The settings come back exactly as stored, spaces and key order included.
  EXPECT_EQ(*settings, text);
}

// The check compares the two strings byte by byte and parses no dates. That is why T9:00 to T10:00
// is refused: '9' sorts after '1'. Bytes compare as unsigned, so 0xC3 sorts after the digit '2';
// as a signed char it would be negative and sort first.
TEST(TimeRange, EndMustSortAfterStart) {
  struct Case {
    const char* name;
    const char* start;
    const char* end;
    bool ok;
  } cases[] = {
      {"later", "2024-05-01T09:00:00+00:00", "2024-05-01T10:00:00+00:00", true},
      {"equal", "2024-05-01T09:00:00+00:00", "2024-05-01T09:00:00+00:00", false},
      {"earlier", "2024-05-01T10:00:00+00:00", "2024-05-01T09:00:00+00:00", false},
      {"text order, not time order", "2024-05-01T9:00", "2024-05-01T10:00", false},
      {"a proper prefix sorts first", "2024-05-01", "2024-05-01T00:00", true},
      {"bytes above 0x7f sort last", "2024-05-01", "\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = check_time_range(c.start, c.end);
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) EXPECT_EQ(st.message(), "end_at must be after start_at");
  }
}

TEST_F(PomodoroTest, ManualEntriesOverlapRanges) {
  // The aggregate is filled in field order: id, title, start, end, block, page, created and
  // updated.
  auto entry = [&](const std::string& id, const std::string& from, const std::string& to) {
    ManualTimeEntry e{id, "work " + id, at(from), at(to), block_, page_, kT0, kT0};
    ASSERT_OK(create_manual_time_entry(db(), e));
  };
  entry("a", "09:00:00", "10:00:00");
  entry("b", "09:30:00", "10:15:00");
  entry("c", "10:45:00", "12:00:00");
  // An entry is listed when it starts before the range's end and ends after its start, both
  // strictly. For 10:00 to 11:00, a ends exactly at 10:00 and is out, b ends at 10:15 and c starts
  // at 10:45, so both are in.
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    std::vector<std::string> want;
  } cases[] = {
      {"partial overlaps both sides", "10:00:00", "11:00:00", {"b", "c"}},
      {"inside one entry", "09:30:00", "09:45:00", {"a", "b"}},
      {"touching the start is out", "08:00:00", "09:00:00", {}},
      {"touching the end is out", "12:00:00", "13:00:00", {}},
      {"everything, earliest start first", "00:00:00", "23:59:59", {"a", "b", "c"}},
      {"reversed range finds nothing", "11:00:00", "10:00:00", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = list_manual_time_entries_in_range(db(), at(c.from), at(c.to));
    ASSERT_OK(list);
    std::vector<std::string> ids;
    for (const auto& e : *list) ids.push_back(e.id);
    // Compares the order as well: entries come by start time.
    EXPECT_EQ(ids, c.want);
  }
  ManualTimeEntry bad{"d", "bad", at("10:00:00"), at("10:00:00"), std::nullopt, std::nullopt, kT0, kT0};
  EXPECT_EQ(create_manual_time_entry(db(), bad).message(), "end_at must be after start_at");
  // The refused entry left no row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM manual_time_entries"), 3);
}

TEST_F(PomodoroTest, ManualEntryUpdates) {
  ManualTimeEntry e{"a", "draft", at("09:00:00"), at("10:00:00"), block_, page_, kT0, kT0};
  ASSERT_OK(create_manual_time_entry(db(), e));

  // Changes the two times and updated_at; title, links and created_at stay.
  auto times = update_manual_time_entry_time_command(db(), "a", at("09:15:00"), at("10:30:00"), at("12:00:00"));
  ASSERT_OK(times);
  // The result has two layers: the call succeeded, and an entry with that id was found.
  ASSERT_TRUE(times->has_value());
  EXPECT_EQ((*times)->title, "draft");
  EXPECT_EQ((*times)->block_id, block_);
  EXPECT_EQ((*times)->start_at, at("09:15:00"));
  EXPECT_EQ((*times)->created_at, kT0);
  EXPECT_EQ((*times)->updated_at, at("12:00:00"));

  // Every field is replaced: no block or page clears the links.
  auto full = update_manual_time_entry_command(db(), "a", "final", at("08:00:00"), at("09:00:00"), std::nullopt,
                                               std::nullopt, at("13:00:00"));
  ASSERT_OK(full);
  ASSERT_TRUE(full->has_value());
  EXPECT_EQ((*full)->title, "final");
  EXPECT_EQ((*full)->block_id, std::nullopt);
  EXPECT_EQ((*full)->page_id, std::nullopt);

  auto unknown = update_manual_time_entry_command(db(), "zz", "x", at("08:00:00"), at("09:00:00"), std::nullopt,
                                                  std::nullopt, at("13:00:00"));
  ASSERT_OK(unknown);
  // An unknown id is no error: the call succeeds and returns no entry.
  EXPECT_EQ(*unknown, std::nullopt);
  // Updates apply the same range check as creation.
  auto backwards = update_manual_time_entry_time_command(db(), "a", at("09:00:00"), at("08:00:00"), kT0);
  EXPECT_EQ(testing::status_text(backwards), "end_at must be after start_at");

  // As with sessions, deleting an unknown entry succeeds.
  ASSERT_OK(delete_manual_time_entry_command(db(), "zz"));
  ASSERT_OK(delete_manual_time_entry_command(db(), "a"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM manual_time_entries"), 0);
}

}  // namespace
}  // namespace tavrin::pomodoro

// Time records: pomodoro sessions with their interruptions and the state
// machine that the session commands drive, the focus length preferred per
// block, the pomodoro settings text, and manual time entries.
//
// Every operation runs on a connection its caller has locked. Timestamps
// that an operation writes are passed in by the caller ("now" in the
// system's RFC 3339 form), so the rules can be tested against any clock.
// Failures carry SQLite's own text; a block or page id that names no row is
// refused by the foreign keys ("FOREIGN KEY constraint failed").
//
// Session states (the active session is the running or paused one whose
// started_at sorts last; completed and abandoned are final):
//
//              start                pause
//   (none) ----------> running ------------> paused
//                        ^  |  <------------   |
//                        |  |      resume      |
//            start       |  | stop             | stop
//   (active) -> abandoned   v                  v
//                     completed (complete = true) / abandoned
//
// While running, started_at holds the start of the current running stretch;
// pausing moves it to the pause time, resuming to the resume time, and
// completing restores it from created_at. Pause and stop of a running
// session add the running seconds to elapsed_sec.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "common/value_set.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::pomodoro {

// The session kinds the app writes; any other text is stored as given.
inline constexpr std::string_view kPomodoroKindNames[] = {"focus", "short_break", "long_break"};
inline constexpr jsonr::ValueSet kPomodoroKinds{"pomodoro kind", kPomodoroKindNames, "stored as given"};

// One row of pomodoro_sessions.
struct PomodoroSession {
  std::string id;
  std::string kind;    // "focus", "short_break", "long_break" by convention; never checked
  std::string status;  // "running", "paused", "completed" or "abandoned"
  uint32_t planned_sec = 0;
  uint32_t elapsed_sec = 0;
  std::optional<std::string> block_id;
  std::optional<std::string> page_id;
  std::string label;
  uint32_t interruptions = 0;
  uint32_t cycle_index = 0;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string created_at;

  bool operator==(const PomodoroSession&) const = default;
};

struct PomodoroInterruption {
  std::string id;
  std::string session_id;
  std::string kind;
  std::string note;
  std::string created_at;
};

// One row of manual_time_entries. start_at and end_at are kept exactly as
// the client gave them and compared as text.
struct ManualTimeEntry {
  std::string id;
  std::string title;
  std::string start_at;
  std::string end_at;
  std::optional<std::string> block_id;
  std::optional<std::string> page_id;
  std::string created_at;
  std::string updated_at;

  bool operator==(const ManualTimeEntry&) const = default;
};

inline constexpr db::SqlText kSessionColumns =
    "id, kind, status, planned_sec, elapsed_sec, block_id, page_id, label, interruptions, cycle_index, started_at, "
    "ended_at, created_at";
inline constexpr db::SqlText kTimeEntryColumns =
    "id, title, start_at, end_at, block_id, page_id, created_at, updated_at";

// The app_settings key of the pomodoro settings text.
inline constexpr std::string_view kPomodoroSettingsKey = "pomodoro";
inline constexpr uint32_t kDefaultPlannedSec = 1500;

// Registers the pomodoro, focus-preference, settings and time-entry commands.
void register_commands(commands::CommandRegistry& r);

// ---- Session store ----

Status insert_pomodoro_session(db::Database& db, const PomodoroSession& s);
// Writes status, elapsed_sec, interruptions, ended_at, started_at,
// cycle_index, block_id, page_id and label (kind, planned_sec and
// created_at never change); no row with the id is no error.
Status update_pomodoro_session(db::Database& db, const PomodoroSession& s);
Result<std::optional<PomodoroSession>> get_active_pomodoro(db::Database& db);
// Every session, earliest started_at first.
Result<std::vector<PomodoroSession>> get_all_pomodoro_sessions(db::Database& db);
// In memory only: status "completed", ended_at, and started_at restored
// from created_at when that is not empty.
void complete_pomodoro_session(PomodoroSession& s, std::string_view ended_at);
// The session and (by the cascade) its interruptions; unknown ids change
// nothing.
Status delete_pomodoro_session_command(db::Database& db, std::string_view id);
Status insert_pomodoro_interruption(db::Database& db, const PomodoroInterruption& i);

// ---- The session rules ----

struct StartPomodoro {
  std::string kind;
  std::optional<uint32_t> planned_sec;  // kDefaultPlannedSec when none
  std::optional<uint32_t> cycle_index;  // 0 when none
  std::optional<std::string> block_id;
  std::optional<std::string> page_id;
  std::optional<std::string> label;  // "" when none
};

// Whole seconds from started_at to now, both RFC 3339 with their fractions
// dropped; 0 when the difference is not positive or started_at does not
// parse (it then counts as now).
uint32_t running_seconds(std::string_view started_at, std::string_view now);

// Abandons the active session (ended_at = now, elapsed_sec as it was) and
// inserts a new running one, in one transaction: a failing insert (an
// unknown block or page) keeps the old session active.
Result<PomodoroSession> start_pomodoro(db::Database& db, const StartPomodoro& in, std::string_view now);
// The next three fail with "No active session" when none is running or
// paused, and answer the session as saved (or unchanged).
Result<PomodoroSession> pause_pomodoro(db::Database& db, std::string_view now);
Result<PomodoroSession> resume_pomodoro(db::Database& db, std::string_view now);
// Completed when `complete`, abandoned otherwise.
Result<PomodoroSession> stop_pomodoro(db::Database& db, bool complete, std::string_view now);
// Raises the active session's interruption count and records one
// interruption (kind "internal" and note "" when none), in one transaction.
Status add_interruption(db::Database& db, const std::optional<std::string>& kind,
                        const std::optional<std::string>& note, std::string_view now);

// ---- Focus preferences, counts and settings ----

Result<std::optional<uint32_t>> get_block_pomodoro_pref(db::Database& db, std::string_view block_id);
Status set_block_pomodoro_pref(db::Database& db, std::string_view block_id, uint32_t focus_sec,
                               std::string_view updated_at);
// Completed focus sessions per block among the sessions recorded for the
// page (the session's page, not the block's current one); sessions without
// a block are left out, and so are blocks without such sessions.
Result<std::map<std::string, uint32_t>> get_block_pomodoro_counts_batch(db::Database& db, std::string_view page_id);
Result<std::optional<std::string>> get_app_setting(db::Database& db, std::string_view key);
Status set_app_setting(db::Database& db, std::string_view key, std::string_view value);

// ---- Manual time entries ----

// "end_at must be after start_at" unless `end` sorts strictly after
// `start` byte by byte (a proper prefix sorts first).
Status check_time_range(std::string_view start, std::string_view end);
// Inserts the entry as given, after the range check.
Status create_manual_time_entry(db::Database& db, const ManualTimeEntry& e);
// Replaces title, both times, block and page (none stores NULL) and
// updated_at, after the range check; the entry as stored, or none when no
// row has the id.
Result<std::optional<ManualTimeEntry>> update_manual_time_entry_command(
    db::Database& db, std::string_view id, std::string_view title, std::string_view start_at, std::string_view end_at,
    const std::optional<std::string>& block_id, const std::optional<std::string>& page_id, std::string_view updated_at);
// Only the two times and updated_at change.
Result<std::optional<ManualTimeEntry>> update_manual_time_entry_time_command(db::Database& db, std::string_view id,
                                                                             std::string_view start_at,
                                                                             std::string_view end_at,
                                                                             std::string_view updated_at);
Status delete_manual_time_entry_command(db::Database& db, std::string_view id);
// The entries that overlap the range (end after `from`, start before `to`,
// both strict text comparisons), earliest start first.
Result<std::vector<ManualTimeEntry>> list_manual_time_entries_in_range(db::Database& db, std::string_view from,
                                                                       std::string_view to);

}  // namespace tavrin::pomodoro

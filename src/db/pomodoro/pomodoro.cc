// Pomodoro sessions, their rules, interruptions, focus preferences and the
// settings text.
#include "db/pomodoro/pomodoro.h"

#include <limits>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/time.h"
#include "db/database.h"
#include "db/pomodoro/pomodoro_json.h"
#include "db/statement_records.h"
#include "db/transaction.h"

namespace tavrin::pomodoro {

namespace {

// Seconds since the epoch, the fraction dropped (floor, also before 1970).
std::optional<int64_t> whole_seconds(std::string_view text) {
  // An unparsable text gives none, not zero, so a caller can tell it apart from the epoch itself.
  auto t = parse_rfc3339_instant(text);
  if (!t) return std::nullopt;
  return t->seconds;
}

// Adds the current stretch to elapsed_sec, summing in 64 bits so that the cap is applied before
// narrowing: 4294967290 + 10 is stored as 4294967295 and does not wrap to 4. started_at is left
// alone, so the caller must move it or end the session; a second call would count the same stretch
// twice.
void add_running_seconds(PomodoroSession& s, std::string_view now) {
  uint64_t total = static_cast<uint64_t>(s.elapsed_sec) + running_seconds(s.started_at, now);
  s.elapsed_sec = static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
}

// Turns "no row" into a failure, so the rules that call it can work on a plain session.
Result<PomodoroSession> require_active(db::Database& db) {
  TAVRIN_ASSIGN_OR_RETURN(auto active, get_active_pomodoro(db));
  if (!active) return Status::not_found("No active session");
  return std::move(*active);
}

}  // namespace

// ---- Session store ----

constexpr std::string_view kInsertSession =
    db::sql<"INSERT INTO pomodoro_sessions (", kSessionColumns,
            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)">;

// The arguments follow the column order of kSessionColumns, which also heads the INSERT. A column
// added there needs a fourteenth placeholder and an argument at the same position here.
Status insert_pomodoro_session(db::Database& db, const PomodoroSession& s) {
  return db::run(db, kInsertSession, s.id, s.kind, s.status, s.planned_sec, s.elapsed_sec, s.block_id, s.page_id,
                 s.label, s.interruptions, s.cycle_index, s.started_at, s.ended_at, s.created_at);
}

// The id is ?1 although it stands last in the text, so the arguments begin with it and then follow
// the SET list.
constexpr std::string_view kUpdateSession =
    "UPDATE pomodoro_sessions SET status = ?2, elapsed_sec = ?3, interruptions = ?4, ended_at = ?5, started_at = ?6, "
    "cycle_index = ?7, block_id = ?8, page_id = ?9, label = ?10 WHERE id = ?1";

Status update_pomodoro_session(db::Database& db, const PomodoroSession& s) {
  return db::run(db, kUpdateSession, s.id, s.status, s.elapsed_sec, s.interruptions, s.ended_at, s.started_at,
                 s.cycle_index, s.block_id, s.page_id, s.label);
}

// Pausing rewrites started_at, so a session paused at 10:20 is picked before one running since
// 10:05.
constexpr std::string_view kActiveSession =
    db::sql<"SELECT ", kSessionColumns,
            " FROM pomodoro_sessions WHERE status IN ('running', 'paused') ORDER BY started_at DESC LIMIT 1">;

Result<std::optional<PomodoroSession>> get_active_pomodoro(db::Database& db) {
  return db::read_optional<PomodoroSession>(db, kActiveSession);
}

// Completed sessions sort by their creation, since completing restores started_at; abandoned ones
// sort by their last start, pause or resume.
constexpr std::string_view kAllSessions =
    db::sql<"SELECT ", kSessionColumns, " FROM pomodoro_sessions ORDER BY started_at ASC">;

Result<std::vector<PomodoroSession>> get_all_pomodoro_sessions(db::Database& db) {
  return db::read_all<PomodoroSession>(db, kAllSessions);
}

// Running seconds must be added before this call, because it overwrites the start of the stretch.
// Started 10:00, paused 10:10, resumed 10:20 and completed 10:30 makes 600 + 600 = 1200 seconds;
// counted afterwards from the restored 10:00 it would be 600 + 1800 = 2400.
void complete_pomodoro_session(PomodoroSession& s, std::string_view ended_at) {
  s.status = "completed";
  s.ended_at = std::string(ended_at);
  if (!s.created_at.empty()) s.started_at = s.created_at;
}

constexpr std::string_view kDeleteSession = "DELETE FROM pomodoro_sessions WHERE id = ?1";

Status delete_pomodoro_session_command(db::Database& db, std::string_view id) {
  return db::run(db, kDeleteSession, id);
}

constexpr std::string_view kInsertInterruption =
    "INSERT INTO pomodoro_interruptions (id, session_id, kind, note, created_at) VALUES (?1, ?2, ?3, ?4, ?5)";

Status insert_pomodoro_interruption(db::Database& db, const PomodoroInterruption& i) {
  return db::run(db, kInsertInterruption, i.id, i.session_id, i.kind, i.note, i.created_at);
}

// ---- The session rules ----

uint32_t running_seconds(std::string_view started_at, std::string_view now) {
  // Fractions go before the subtraction, so 12:00:00.9 to 12:00:02.1 counts as 2 seconds although
  // 1.2 passed.
  auto start = whole_seconds(started_at);
  auto end = whole_seconds(now);
  // A clock set back between the two times also ends here, which keeps a negative difference from
  // reaching the unsigned cast below.
  if (!start || !end || *end <= *start) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(*end - *start, std::numeric_limits<uint32_t>::max()));
}

// The immediate mode takes SQLite's write lock before the active session is read, so no other
// connection can start or change one between that read and the insert.
Result<PomodoroSession> start_pomodoro(db::Database& db, const StartPomodoro& in, std::string_view now) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "start_pomodoro"));
  TAVRIN_ASSIGN_OR_RETURN(auto active, get_active_pomodoro(db));
  if (active) {
    active->status = "abandoned";
    active->ended_at = std::string(now);
    TAVRIN_RETURN_IF_ERROR(update_pomodoro_session(db, *active));
  }
  // elapsed_sec, interruptions and ended_at keep their defaults: 0, 0 and none.
  PomodoroSession s;
  s.id = new_uuid_v4();
  s.kind = in.kind;
  s.status = "running";
  // Only an absent length becomes 1500; a given 0 is stored as 0.
  s.planned_sec = in.planned_sec.value_or(kDefaultPlannedSec);
  s.block_id = in.block_id;
  s.page_id = in.page_id;
  s.label = in.label.value_or("");
  s.cycle_index = in.cycle_index.value_or(0);
  s.started_at = std::string(now);
  s.created_at = std::string(now);
  TAVRIN_RETURN_IF_ERROR(insert_pomodoro_session(db, s));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return s;
}

Result<PomodoroSession> pause_pomodoro(db::Database& db, std::string_view now) {
  TAVRIN_ASSIGN_OR_RETURN(PomodoroSession s, require_active(db));
  // A session already paused is answered without a write. Going on would move its started_at to a
  // later pause time.
  if (s.status != "running") return s;
  // This has to come before started_at is moved to now, or the stretch would measure 0 seconds.
  add_running_seconds(s, now);
  s.status = "paused";
  s.started_at = std::string(now);
  TAVRIN_RETURN_IF_ERROR(update_pomodoro_session(db, s));
  return s;
}

Result<PomodoroSession> resume_pomodoro(db::Database& db, std::string_view now) {
  TAVRIN_ASSIGN_OR_RETURN(PomodoroSession s, require_active(db));
  // Restarting a running session would move started_at and lose the stretch not yet added to
  // elapsed_sec.
  if (s.status != "paused") return s;
  s.status = "running";
  // The pause drops out of the count here: paused 10:10 and resumed 10:20, the next stretch is
  // measured from 10:20.
  s.started_at = std::string(now);
  TAVRIN_RETURN_IF_ERROR(update_pomodoro_session(db, s));
  return s;
}

Result<PomodoroSession> stop_pomodoro(db::Database& db, bool complete, std::string_view now) {
  TAVRIN_ASSIGN_OR_RETURN(PomodoroSession s, require_active(db));
  // A paused session had its stretch added when it was paused, and its started_at is the pause
  // time, so adding again would count the pause as work.
  if (s.status == "running") add_running_seconds(s, now);
  if (complete) {
    complete_pomodoro_session(s, now);
  } else {
    // Unlike completion, this leaves started_at at the last stretch or pause.
    s.status = "abandoned";
    s.ended_at = std::string(now);
  }
  TAVRIN_RETURN_IF_ERROR(update_pomodoro_session(db, s));
  return s;
}

Status add_interruption(db::Database& db, const std::optional<std::string>& kind,
                        const std::optional<std::string>& note, std::string_view now) {
  // The update below writes back the other columns as they were read, so the read and both writes
  // share one write lock; otherwise a pause made in between by another connection could be undone.
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "add_interruption"));
  TAVRIN_ASSIGN_OR_RETURN(PomodoroSession s, require_active(db));
  // At the largest uint32_t the count stays put and does not wrap to 0.
  s.interruptions = s.interruptions == std::numeric_limits<uint32_t>::max() ? s.interruptions : s.interruptions + 1;
  TAVRIN_RETURN_IF_ERROR(update_pomodoro_session(db, s));
  // The values are matched to the members by position, so reordering PomodoroInterruption changes
  // what is stored where.
  PomodoroInterruption i{new_uuid_v4(), s.id, kind.value_or("internal"), note.value_or(""), std::string(now)};
  TAVRIN_RETURN_IF_ERROR(insert_pomodoro_interruption(db, i));
  return txn.commit();
}

// ---- Focus preferences, counts and settings ----

constexpr std::string_view kGetPref = "SELECT focus_sec FROM block_pomodoro_prefs WHERE block_id = ?1";

Result<std::optional<uint32_t>> get_block_pomodoro_pref(db::Database& db, std::string_view block_id) {
  db::Stmt stmt = db.statement(kGetPref);
  stmt.bind(1, block_id);
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  // No row means no preference; a stored 0 is answered as 0.
  if (!row) return std::optional<uint32_t>();
  uint32_t v = 0;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, v));
  return std::optional<uint32_t>(v);
}

// One statement inserts or overwrites, so a block keeps a single row and callers need not look
// first.
constexpr std::string_view kSetPref =
    "INSERT INTO block_pomodoro_prefs (block_id, focus_sec, updated_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(block_id) DO UPDATE SET focus_sec = ?2, updated_at = ?3";

Status set_block_pomodoro_pref(db::Database& db, std::string_view block_id, uint32_t focus_sec,
                               std::string_view updated_at) {
  return db::run(db, kSetPref, block_id, focus_sec, updated_at);
}

constexpr std::string_view kCountsBatch =
    "SELECT block_id, COUNT(*) FROM pomodoro_sessions WHERE page_id = ?1 AND status = 'completed' "
    "AND kind = 'focus' AND block_id IS NOT NULL GROUP BY block_id";

Result<std::map<std::string, uint32_t>> get_block_pomodoro_counts_batch(db::Database& db, std::string_view page_id) {
  db::Stmt stmt = db.statement(kCountsBatch);
  stmt.bind(1, page_id);
  std::map<std::string, uint32_t> out;
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    std::string block_id;
    uint32_t count = 0;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(block_id, count));
    // GROUP BY yields each block once, so emplace never meets a key it already holds.
    out.emplace(std::move(block_id), count);
    return Status();
  }));
  return out;
}

constexpr std::string_view kGetSetting = "SELECT value FROM app_settings WHERE key = ?1";

Result<std::optional<std::string>> get_app_setting(db::Database& db, std::string_view key) {
  db::Stmt stmt = db.statement(kGetSetting);
  stmt.bind(1, key);
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  // None means the key was never stored, which differs from a stored empty text.
  if (!row) return std::optional<std::string>();
  std::string v;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, v));
  return std::optional<std::string>(std::move(v));
}

constexpr std::string_view kSetSetting =
    "INSERT INTO app_settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2";

Status set_app_setting(db::Database& db, std::string_view key, std::string_view value) {
  return db::run(db, kSetSetting, key, value);
}

}  // namespace tavrin::pomodoro

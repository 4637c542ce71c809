// The pomodoro and time-entry operations declared once for their commands
// and actions: argument records, the facts of each door, the bodies. The
// commands that check a time range between reading their arguments keep
// their handlers.
#include "db/pomodoro/pomodoro_ops.h"

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "common/json_reader.h"
#include "common/time.h"
#include "db/pomodoro/pomodoro.h"
#include "db/pomodoro/pomodoro_json.h"

namespace tavrin::pomodoro {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

// ---- the session ----

Result<PomodoroSession> pause_body(db::Database& db, const ops::NoArgs&) {
  // The clock is read here and the time passed down as an argument, so pause_pomodoro takes the
  // moment of the pause from its caller. The other bodies that need the current time do the same.
  return pause_pomodoro(db, now_rfc3339());
}

Result<PomodoroSession> resume_body(db::Database& db, const ops::NoArgs&) {
  return resume_pomodoro(db, now_rfc3339());
}

// ---- deletions ----

// A session or a manual time entry, named by `id`.
struct RecordIdArgs {
  // Required by the shape below, so a delete body does not run without it. Nothing here checks
  // what the text holds.
  std::string id;
};

// Built on the first call by the static's initializer, which C++ runs once even when threads race
// to it. The object is never deleted, so the returned reference stays valid until the process
// ends, including during static destruction.
const RecordShape<RecordIdArgs>& record_id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<RecordIdArgs>("struct PomodoroRecordIdArgs");
    s->field<&RecordIdArgs::id>("id", Presence::kRequired);
    return s;
  }();
  return *s;
}

// Unpacks the record for the plain delete function. Both deletions read the same argument record,
// so a change to RecordIdArgs or its shape reaches the two of them.
Status delete_session_body(db::Database& db, const RecordIdArgs& a) {
  return delete_pomodoro_session_command(db, a.id);
}

Status delete_entry_body(db::Database& db, const RecordIdArgs& a) {
  return delete_manual_time_entry_command(db, a.id);
}

// The optional members keep an absent argument apart from a zero or an empty text: a planned_sec
// of 0 arrives as 0, a missing one as nullopt, and start_pomodoro receives that difference
// unchanged.
struct StartArgs {
  std::string kind;
  std::optional<uint32_t> planned_sec;
  std::optional<uint32_t> cycle_index;
  std::optional<std::string> block_id;
  std::optional<std::string> page_id;
  std::optional<std::string> label;
};

// The keys are camelCase, unlike the snake_case keys the session record is written with, so a
// start request cannot be built by copying fields out of a session's JSON.
const jsonr::RecordShape<StartArgs>& start_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<StartArgs>("struct StartPomodoroArgs");
    // one_of applies to the field declared just before it, so it must stay directly behind kind;
    // moved further down the chain it would restrict another field.
    s->field<&StartArgs::kind>("kind", jsonr::Presence::kRequired)
        .one_of(kPomodoroKinds)
        .field<&StartArgs::planned_sec>("plannedSec", jsonr::Presence::kOptional)
        .field<&StartArgs::cycle_index>("cycleIndex", jsonr::Presence::kOptional)
        .field<&StartArgs::block_id>("blockId", jsonr::Presence::kOptional)
        .field<&StartArgs::page_id>("pageId", jsonr::Presence::kOptional)
        .field<&StartArgs::label>("label", jsonr::Presence::kOptional);
    return s;
  }();
  return *s;
}

// An entry made with declare pairs an argument shape with a body taking that record. One made with
// call_with lists argument names that match the function's parameters after db by position, so
// names and parameters must be reordered together. A leading ? goes with an optional parameter and
// a suffix such as :bool or :u32 with one that is not text. Only the two deletions fill in the
// action fields; the other entries leave them at their defaults.
constexpr ops::OperationEntry kPomodoroOperations[] = {
    declare<&ops::no_args_shape, &pause_body>({
        .name = "pause_pomodoro",
        .summary = "Pause the running session, counting its running seconds.",
    }),
    declare<&ops::no_args_shape, &resume_body>({
        .name = "resume_pomodoro",
        .summary = "Resume the paused session.",
    }),
    ops::call_with<&get_all_pomodoro_sessions>({
        .name = "get_all_pomodoro_sessions",
        .summary = "Read every pomodoro session, earliest first.",
        .read_only = true,
    }),
    declare<&record_id_shape, &delete_session_body>({
        .name = "delete_pomodoro_session_command",
        .summary = "Delete a pomodoro session with its interruptions.",
        .action_id = "pomodoro.deleteSession",
        .action_title = "Delete pomodoro session",
        .action_description = "Delete a pomodoro session record.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = "pomodoro_sessions",
        .entity_key = "id",
    }),
    declare<&record_id_shape, &delete_entry_body>({
        .name = "delete_manual_time_entry_command",
        .summary = "Delete a manual time entry.",
        .action_id = "timeEntries.deleteManual",
        .action_title = "Delete manual time entry",
        .action_description = "Delete a manual time block.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = "manual_time_entries",
        .entity_key = "id",
    }),
    ops::call_with<&get_block_pomodoro_counts_batch, "pageId">({
        .name = "get_block_pomodoro_counts_batch",
        .summary = "Count the completed focus sessions per block of a page.",
        .read_only = true,
    }),
    ops::call_with<&list_manual_time_entries_in_range, "fromAt", "toAt">({
        .name = "list_manual_time_entries_in_range",
        .summary = "List the manual time entries that overlap a range, earliest start first.",
        .read_only = true,
    }),
    ops::call_with<[](db::Database& db, const std::optional<std::string>& kind,
                      const std::optional<std::string>& note) {
      // The lambda exists to add the current time, which is not an argument of the operation. Both
      // kind and note may be absent and are passed on as they came.
      return add_interruption(db, kind, note, now_rfc3339());
    }, "?kind", "?note">({
        .name = "add_interruption",
        .summary = "Count an interruption of the active session.",
    }),
    ops::call_with<&get_active_pomodoro>({
        .name = "get_active_pomodoro",
        .summary = "Read the running or paused session, or null.",
        .read_only = true,
    }),
    ops::call_with<[](db::Database& db) { return get_app_setting(db, kPomodoroSettingsKey); }>({
        .name = "get_pomodoro_settings",
        .summary = "Read the pomodoro settings text, or null.",
        .read_only = true,
    }),
    ops::call_with<[](db::Database& db, const std::string& settings) {
      // Uses the same key as get_pomodoro_settings above; the two must change together, or a read
      // would no longer find what was stored.
      return set_app_setting(db, kPomodoroSettingsKey, settings);
    }, "settings">({
        .name = "update_pomodoro_settings",
        .summary = "Store the pomodoro settings text as given.",
    }),
    ops::call_with<&get_block_pomodoro_pref, "blockId">({
        .name = "get_block_pomodoro_pref",
        .summary = "Read a block's preferred focus length in seconds, or null.",
        .read_only = true,
    }),
    // `kind` is read before anything else, so a start without it abandons
    // nothing.
    ops::declare<&start_shape, [](db::Database& db, const StartArgs& a) {
      // The members are filled by position, so this list must follow the declaration order of
      // StartPomodoro. planned_sec and cycle_index share one type, as do block_id, page_id and
      // label, so swapping two of them would still compile and store values in the wrong places.
      return start_pomodoro(db, StartPomodoro{a.kind, a.planned_sec, a.cycle_index, a.block_id, a.page_id, a.label},
                            now_rfc3339());
    }>({
        .name = "start_pomodoro",
        .summary = "Start a pomodoro session, abandoning the active one.",
    }),
    // Only the JSON value true completes; the text "true" or 1 abandon.
    ops::call_with<[](db::Database& db, const std::optional<bool>& complete) {
      // An absent argument becomes false, so a stop request without complete ends the session as
      // abandoned.
      return stop_pomodoro(db, complete.value_or(false), now_rfc3339());
    }, "?complete:bool">({
        .name = "stop_pomodoro",
        .summary = "End the active session: completed with complete true, abandoned otherwise.",
    }),
    ops::call_with<[](db::Database& db, const std::string& block_id, uint32_t focus_sec) {
      // The length is in seconds, so 25 minutes is sent as 1500. No range is checked at this
      // point: a 0 is handed on like any other number.
      return set_block_pomodoro_pref(db, block_id, focus_sec, now_rfc3339());
    }, "blockId", "focusSec:u32">({
        .name = "set_block_pomodoro_pref",
        .summary = "Set a block's preferred focus length in seconds.",
    }),
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run and callers may keep it.
// The array itself is local to this file, which makes this function the way to reach it.
std::span<const ops::OperationEntry> operations() {
  return kPomodoroOperations;
}

}  // namespace tavrin::pomodoro

// The time records (members, keys, columns) and their JSON forms.
#include "db/pomodoro/pomodoro_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::pomodoro {

using jsonr::Presence;

// The unnamed pointer is never read; its type alone picks this overload over the one for
// ManualTimeEntry, so a null pointer of the right type is enough.
const jsonr::RecordShape<PomodoroSession>& record_shape(const PomodoroSession*) {
  static const auto* shape = [] {
    auto* s =
        new jsonr::RecordShape<PomodoroSession>("struct PomodoroSession");
    // Thirteen fields in the order of kSessionColumns, with keys equal to the column names. A new
    // member has to be added to the struct, to this list and to the columns together. The optional
    // keys are the three std::optional members.
    s->field<&PomodoroSession::id>("id", Presence::kRequired)
        .field<&PomodoroSession::kind>("kind", Presence::kRequired)
        .field<&PomodoroSession::status>("status", Presence::kRequired)
        .field<&PomodoroSession::planned_sec>("planned_sec", Presence::kRequired)
        .field<&PomodoroSession::elapsed_sec>("elapsed_sec", Presence::kRequired)
        .field<&PomodoroSession::block_id>("block_id", Presence::kOptional)
        .field<&PomodoroSession::page_id>("page_id", Presence::kOptional)
        .field<&PomodoroSession::label>("label", Presence::kRequired)
        .field<&PomodoroSession::interruptions>("interruptions", Presence::kRequired)
        .field<&PomodoroSession::cycle_index>("cycle_index", Presence::kRequired)
        .field<&PomodoroSession::started_at>("started_at", Presence::kRequired)
        .field<&PomodoroSession::ended_at>("ended_at", Presence::kOptional)
        .field<&PomodoroSession::created_at>("created_at", Presence::kRequired)
        .columns(kSessionColumns.view());
    return s;
  }();
  return *shape;
}

// Built once at the first call and never destroyed, like the session shape.
const jsonr::RecordShape<ManualTimeEntry>& record_shape(const ManualTimeEntry*) {
  static const auto* shape = [] {
    auto* s =
        new jsonr::RecordShape<ManualTimeEntry>("struct ManualTimeEntry");
    // These keys are spelled as the eight columns of kTimeEntryColumns are, in the same order. The
    // command arguments differ: a client sends "startAt", while the record's key is "start_at", so
    // renaming one does not rename the other.
    s->field<&ManualTimeEntry::id>("id", Presence::kRequired)
        .field<&ManualTimeEntry::title>("title", Presence::kRequired)
        .field<&ManualTimeEntry::start_at>("start_at", Presence::kRequired)
        .field<&ManualTimeEntry::end_at>("end_at", Presence::kRequired)
        .field<&ManualTimeEntry::block_id>("block_id", Presence::kOptional)
        .field<&ManualTimeEntry::page_id>("page_id", Presence::kOptional)
        .field<&ManualTimeEntry::created_at>("created_at", Presence::kRequired)
        .field<&ManualTimeEntry::updated_at>("updated_at", Presence::kRequired)
        .columns(kTimeEntryColumns.view());
    return s;
  }();
  return *shape;
}

}  // namespace tavrin::pomodoro

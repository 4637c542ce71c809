// Pomodoro, focus-preference, settings and manual time-entry commands.
// Those read as plain arguments are declared in pomodoro_ops.cc, the
// manual time entries below.
#include <nlohmann/json.hpp>

#include "commands/operation.h"
#include "commands/registry.h"
#include "common/ids.h"
#include "common/json_reader.h"
#include "common/time.h"
#include "db/pomodoro/pomodoro.h"
#include "db/pomodoro/pomodoro_json.h"
#include "db/pomodoro/pomodoro_ops.h"

namespace tavrin::pomodoro {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;

// Folds three outcomes into two: a failure passes through unchanged, an update that matched no row
// becomes "not found", and a stored entry becomes JSON. The first star opens the Result, the
// second the optional, so the order of the checks matters.
Result<json> entry_or_not_found(Result<std::optional<ManualTimeEntry>>&& r) {
  if (!r.ok()) return r.status();
  if (!*r) return Status::not_found("manual time entry not found");
  return json(**r);
}

// The times of an entry; the range is checked right after the two are
// read, before any other argument: a bad range is reported even when the
// title is missing. A change replaces every field: an absent blockId or
// pageId clears the link.
struct EntryArgs {
  // One record serves all three operations. Members that a shape does not declare stay empty, such
  // as id on creation or title when only the times change, and the matching body does not read
  // them.
  std::string start_at;
  std::string end_at;
  std::string id;
  std::string title;
  std::optional<std::string> block_id;
  std::optional<std::string> page_id;
};

// Runs while only the two times are filled in, so it must not look at other members.
Status check_range(const EntryArgs& a) { return check_time_range(a.start_at, a.end_at); }

// Starts each entry shape with the two times and their check, so fields added by the callers come
// after it. The callers keep the allocated shape in a function static and never delete it.
RecordShape<EntryArgs>* new_entry_shape(std::string_view expected) {
  auto* s = new RecordShape<EntryArgs>(expected);
  s->field<&EntryArgs::start_at>("startAt", Presence::kRequired)
      .field<&EntryArgs::end_at>("endAt", Presence::kRequired)
      .then_check<&check_range>();
  return s;
}

void add_entry_fields(RecordShape<EntryArgs>& s) {
  s.field<&EntryArgs::title>("title", Presence::kRequired)
      .field<&EntryArgs::block_id>("blockId", Presence::kOptional)
      .field<&EntryArgs::page_id>("pageId", Presence::kOptional);
}

// The shape is built once, at the first call, and lives until the process ends, so the reference
// stays valid.
const RecordShape<EntryArgs>& create_entry_shape() {
  static const auto* s = [] {
    auto* s = new_entry_shape("struct CreateManualTimeEntryArgs");
    add_entry_fields(*s);
    return s;
  }();
  return *s;
}

const RecordShape<EntryArgs>& update_entry_shape() {
  static const auto* s = [] {
    auto* s = new_entry_shape("struct UpdateManualTimeEntryArgs");
    // Declared between the range check and the shared fields: a bad range is reported before a
    // missing id.
    s->field<&EntryArgs::id>("id", Presence::kRequired);
    add_entry_fields(*s);
    return s;
  }();
  return *s;
}

const RecordShape<EntryArgs>& entry_time_shape() {
  static const auto* s = [] {
    auto* s = new_entry_shape("struct UpdateManualTimeEntryTimeArgs");
    s->field<&EntryArgs::id>("id", Presence::kRequired);
    return s;
  }();
  return *s;
}

Result<ManualTimeEntry> create_entry_body(db::Database& db, const EntryArgs& a) {
  ManualTimeEntry e;
  e.id = new_uuid_v4();
  e.created_at = now_rfc3339();
  // Copied rather than read from the clock again, so a new entry has two equal timestamps.
  e.updated_at = e.created_at;
  e.title = a.title;
  e.start_at = a.start_at;
  e.end_at = a.end_at;
  e.block_id = a.block_id;
  e.page_id = a.page_id;
  TAVRIN_RETURN_IF_ERROR(create_manual_time_entry(db, e));
  // Answers the record built here, generated id included, without reading the row back.
  return e;
}

Result<json> update_entry_body(db::Database& db, const EntryArgs& a) {
  return entry_or_not_found(update_manual_time_entry_command(db, a.id, a.title, a.start_at, a.end_at, a.block_id,
                                                             a.page_id, now_rfc3339()));
}

// Title, block and page are not passed on, so the links survive here, whereas update_entry_body
// replaces them.
Result<json> update_entry_time_body(db::Database& db, const EntryArgs& a) {
  return entry_or_not_found(update_manual_time_entry_time_command(db, a.id, a.start_at, a.end_at, now_rfc3339()));
}

// Each entry pairs a shape function with a body taking the same argument record. Only function
// addresses are named, so the table can be constexpr although the shapes are allocated at run
// time.
constexpr ops::OperationEntry kEntryOperations[] = {
    ops::declare<&create_entry_shape, &create_entry_body>({
        .name = "create_manual_time_entry",
        .summary = "Log a span of time, optionally for a block or page.",
    }),
    ops::declare<&update_entry_shape, &update_entry_body>({
        .name = "update_manual_time_entry_command",
        .summary = "Replace a manual time entry's title, times, block and page.",
    }),
    ops::declare<&entry_time_shape, &update_entry_time_body>({
        .name = "update_manual_time_entry_time_command",
        .summary = "Change only the times of a manual time entry.",
    }),
};

}  // namespace

// Both tables must be added; an operation missing from them is not registered here.
void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  commands::add_operations(r, kEntryOperations);
}

}  // namespace tavrin::pomodoro

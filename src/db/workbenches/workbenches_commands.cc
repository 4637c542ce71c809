// Workbench commands: those of the operations the area declares
// (workbenches_ops.h) and the readers, pages and memory entries forwarded
// here. Commands always act as "user".
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "common/json_reader.h"
#include "db/workbenches/workbenches.h"
#include "db/workbenches/workbenches_json.h"
#include "db/workbenches/workbenches_ops.h"

namespace tavrin::workbenches {

namespace {

// Passed by every mutating entry of the table below. "user" is one of the three actors the tables
// store unchanged; a text outside them would be recorded as "system".
constexpr std::string_view kActor = "user";

struct PageInWorkbenchArgs {
  std::string title;
  std::string workbench_id;
  // None and an empty text differ: none takes the default lane where the command is called, while
  // "" counts as named and goes on as given.
  std::optional<std::string> lane;
};

const jsonr::RecordShape<PageInWorkbenchArgs>& page_in_workbench_shape() {
  // Built once, on the first call, and never deleted, so the returned reference stays valid until
  // the process ends, static destruction included. The inner `s` is the mutable object being
  // filled; the outer one is the const pointer kept afterwards.
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<PageInWorkbenchArgs>("struct CreatePageInWorkbenchArgs");
    s->field<&PageInWorkbenchArgs::title>("title", jsonr::Presence::kRequired)
        .field<&PageInWorkbenchArgs::workbench_id>("workbenchId", jsonr::Presence::kRequired)
        .field<&PageInWorkbenchArgs::lane>("lane", jsonr::Presence::kOptional);
    return s;
  }();
  return *s;
}

struct MemoryEntryArgs {
  std::string workbench_id;
  std::string entry_type;
  std::string content;
};

// Ties entryType to the same value set the header declares, so a new entry type is added there and
// not here.
const jsonr::RecordShape<MemoryEntryArgs>& memory_entry_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<MemoryEntryArgs>("struct CreateWorkbenchMemoryEntryArgs");
    s->field<&MemoryEntryArgs::workbench_id>("workbenchId", jsonr::Presence::kRequired)
        .field<&MemoryEntryArgs::entry_type>("entryType", jsonr::Presence::kRequired)
        .one_of(kMemoryEntryTypes)
        .field<&MemoryEntryArgs::content>("content", jsonr::Presence::kRequired);
    return s;
  }();
  return *s;
}

// The handlers are template arguments of a constexpr table, so they capture nothing: whatever they
// need comes in as a parameter or, like kActor, is a namespace constant.
constexpr ops::OperationEntry kWorkbenchCommandOperations[] = {
    // The bundle and the event list are written as text straight from the
    // records: a large workbench holds thousands of rows.
    ops::declare_text<&ops::key_shape<"workbenchId", "?eventLimit:i64">,
                      [](db::Database& db, const std::string& id, std::optional<int64_t> event_limit) {
      // The default replaces only an absent limit. The callee then clamps to 1..200: absent gives
      // 30, 0 gives 1, 500 gives 200. It bounds the events alone; the bundle's other lists come
      // whole.
      return get_workbench_details_text(db, id, event_limit.value_or(30));
    }>({
        .name = "get_workbench_details",
        .summary = "Read a workbench with its items, notes, memory, thoughts and recent events.",
        .read_only = true,
    }),
    ops::declare_text<&ops::key_shape<"workbenchId", "?limit:i64">,
                      [](db::Database& db, const std::string& id, std::optional<int64_t> limit) {
      // The summary below repeats this 50, so the two change together.
      return list_workbench_events_text(db, id, limit.value_or(50));
    }>({
        .name = "list_workbench_events",
        .summary = "List a workbench's events, newest first (limit 1 to 200, default 50).",
        .read_only = true,
    }),
    // Arguments are read before the transaction begins, so a missing one
    // fails without touching the database; a page is filed as an output
    // unless a lane is named.
    ops::declare<&page_in_workbench_shape, [](db::Database& db, const PageInWorkbenchArgs& a) {
      // value_or yields a temporary string that lives until the call returns, long enough for the
      // string_view parameter.
      return create_page_in_workbench(db, a.title, a.workbench_id, a.lane.value_or("outputs"), kActor);
    }>({
        .name = "create_page_in_workbench",
        .summary = "Create a page and file it into a workbench as an output, in one step.",
    }),
    ops::declare<&memory_entry_shape, [](db::Database& db, const MemoryEntryArgs& a) {
      return create_workbench_memory_entry(db, a.workbench_id, a.entry_type, a.content, kActor);
    }>({
        .name = "create_workbench_memory_entry",
        .summary = "Record a next action or stage summary in a workbench's memory.",
    }),
    ops::call_with<[](db::Database& db, const std::string& entry_id, const std::string& content) {
      // Keys bind to parameters by position. Both are strings, so swapping them would still
      // compile and look up an entry by its new text.
      return update_workbench_memory_entry(db, entry_id, content, kActor);
    }, "entryId", "content">({
        .name = "update_workbench_memory_entry",
        .summary = "Change the text of a memory entry.",
    }),
    ops::call_with<[](db::Database& db, const std::string& entry_id) {
      return delete_workbench_memory_entry(db, entry_id, kActor);
    }, "entryId">({
        .name = "delete_workbench_memory_entry",
        .summary = "Delete a memory entry.",
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  // A command added to either table is registered without a change here.
  commands::add_operations(r, operations());
  commands::add_operations(r, kWorkbenchCommandOperations);
}

}  // namespace tavrin::workbenches

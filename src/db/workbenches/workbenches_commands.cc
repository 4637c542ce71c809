// Workbench commands: those of the operations the area declares
// (workbenches_ops.h) and the readers, pages and memory entries forwarded
// here. Commands always act as "user".
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "db/workbenches/workbenches.h"
#include "db/workbenches/workbenches_json.h"
#include "db/workbenches/workbenches_ops.h"

namespace tavrin::workbenches {

namespace {

constexpr std::string_view kActor = "user";

constexpr ops::OperationEntry kWorkbenchCommandOperations[] = {
    // The bundle and the event list are written as text straight from the
    // records: a large workbench holds thousands of rows.
    ops::call_text_with<[](db::Database& db, const std::string& id, std::optional<int64_t> event_limit) {
      return get_workbench_details_text(db, id, event_limit.value_or(30));
    }, "workbenchId", "?eventLimit:i64">({
        .name = "get_workbench_details",
        .summary = "Read a workbench with its items, notes, memory, thoughts and recent events.",
        .read_only = true,
    }),
    ops::call_text_with<[](db::Database& db, const std::string& id, std::optional<int64_t> limit) {
      return list_workbench_events_text(db, id, limit.value_or(50));
    }, "workbenchId", "?limit:i64">({
        .name = "list_workbench_events",
        .summary = "List a workbench's events, newest first (limit 1 to 200, default 50).",
        .read_only = true,
    }),
    // Arguments are read before the transaction begins, so a missing one
    // fails without touching the database; a page is filed as an output
    // unless a lane is named.
    ops::call_with<[](db::Database& db, const std::string& title, const std::string& workbench_id,
                      const std::optional<std::string>& lane) {
      return create_page_in_workbench(db, title, workbench_id, lane.value_or("outputs"), kActor);
    }, "title", "workbenchId", "?lane">({
        .name = "create_page_in_workbench",
        .summary = "Create a page and file it into a workbench as an output, in one step.",
    }),
    ops::call_with<[](db::Database& db, const std::string& workbench_id, const std::string& entry_type,
                      const std::string& content) {
      return create_workbench_memory_entry(db, workbench_id, entry_type, content, kActor);
    }, "workbenchId", "entryType", "content">({
        .name = "create_workbench_memory_entry",
        .summary = "Record a next action or stage summary in a workbench's memory.",
    }),
    ops::call_with<[](db::Database& db, const std::string& entry_id, const std::string& content) {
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
  commands::add_operations(r, operations());
  commands::add_operations(r, kWorkbenchCommandOperations);
}

}  // namespace tavrin::workbenches

// Workbench commands: those of the operations the area declares
// (workbenches_ops.h) and the readers, pages and memory entries written
// here. Commands always act as "user".
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/workbenches/workbenches.h"
#include "db/workbenches/workbenches_json.h"
#include "db/workbenches/workbenches_ops.h"

namespace tavrin::workbenches {

namespace {

using commands::CommandContext;

constexpr std::string_view kActor = "user";

// The bundle and the event list are written as text straight from the
// records: a large workbench holds thousands of rows.
Result<std::string> handle_get_workbench_details(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "workbenchId"));
  int64_t event_limit = args::optional_i64(args, "eventLimit").value_or(30);
  return get_workbench_details_text(ctx.db(), id, event_limit);
}

Result<std::string> handle_list_workbench_events(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "workbenchId"));
  int64_t limit = args::optional_i64(args, "limit").value_or(50);
  return list_workbench_events_text(ctx.db(), id, limit);
}

// Arguments are read before the transaction begins, so a missing one
// fails without touching the database; a page is filed as an output
// unless a lane is named.
const ops::OperationEntry kWorkbenchCommandOperations[] = {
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
  r.add({.name = "get_workbench_details",
         .summary = "Read a workbench with its items, notes, memory, thoughts and recent events.",
         .read_only = true,
         .handler = handle_get_workbench_details});
  r.add({.name = "list_workbench_events",
         .summary = "List a workbench's events, newest first (limit 1 to 200, default 50).",
         .read_only = true,
         .handler = handle_list_workbench_events});
  commands::add_operations(r, kWorkbenchCommandOperations);
}

}  // namespace tavrin::workbenches

// Workbench commands: those of the operations the area declares
// (workbenches_ops.h) and the readers, pages and memory entries written
// here. Commands always act as "user".
#include <nlohmann/json.hpp>

#include "commands/args.h"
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
// fails without touching the database.
Result<json> handle_create_page_in_workbench(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto title, args::require_string(args, "title"));
  TAVRIN_ASSIGN_OR_RETURN(auto workbench_id, args::require_string(args, "workbenchId"));
  std::string lane = args::optional_string(args, "lane").value_or("outputs");
  return commands::reply(create_page_in_workbench(ctx.db(), title, workbench_id, lane, kActor));
}

Result<json> handle_create_workbench_memory_entry(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto workbench_id, args::require_string(args, "workbenchId"));
  TAVRIN_ASSIGN_OR_RETURN(auto entry_type, args::require_string(args, "entryType"));
  TAVRIN_ASSIGN_OR_RETURN(auto content, args::require_string(args, "content"));
  return commands::reply(create_workbench_memory_entry(ctx.db(), workbench_id, entry_type, content, kActor));
}

Result<json> handle_update_workbench_memory_entry(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto entry_id, args::require_string(args, "entryId"));
  TAVRIN_ASSIGN_OR_RETURN(auto content, args::require_string(args, "content"));
  return commands::reply(update_workbench_memory_entry(ctx.db(), entry_id, content, kActor));
}

Result<json> handle_delete_workbench_memory_entry(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto entry_id, args::require_string(args, "entryId"));
  return commands::reply(delete_workbench_memory_entry(ctx.db(), entry_id, kActor));
}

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
  r.add({.name = "create_page_in_workbench",
         .summary = "Create a page and file it into a workbench as an output, in one step.",
         .handler = handle_create_page_in_workbench});
  r.add({.name = "create_workbench_memory_entry",
         .summary = "Record a next action or stage summary in a workbench's memory.",
         .handler = handle_create_workbench_memory_entry});
  r.add({.name = "update_workbench_memory_entry",
         .summary = "Change the text of a memory entry.",
         .handler = handle_update_workbench_memory_entry});
  r.add({.name = "delete_workbench_memory_entry",
         .summary = "Delete a memory entry.",
         .handler = handle_delete_workbench_memory_entry});
}

}  // namespace tavrin::workbenches

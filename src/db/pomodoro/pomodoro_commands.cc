// Pomodoro, focus-preference, settings and manual time-entry commands.
// Those read as plain arguments are declared in pomodoro_ops.cc.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "common/ids.h"
#include "common/time.h"
#include "db/pomodoro/pomodoro.h"
#include "db/pomodoro/pomodoro_json.h"
#include "db/pomodoro/pomodoro_ops.h"

namespace tavrin::pomodoro {

namespace {

using commands::CommandContext;

Result<json> entry_or_not_found(Result<std::optional<ManualTimeEntry>>&& r) {
  if (!r.ok()) return r.status();
  if (!*r) return Status::not_found("manual time entry not found");
  return json(**r);
}

// The range is checked right after the two times are read, before any
// other argument: a bad range is reported even when the title is missing.
Result<std::pair<std::string, std::string>> read_range(const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto start_at, args::require_string(args, "startAt"));
  TAVRIN_ASSIGN_OR_RETURN(auto end_at, args::require_string(args, "endAt"));
  TAVRIN_RETURN_IF_ERROR(check_time_range(start_at, end_at));
  return std::make_pair(std::move(start_at), std::move(end_at));
}

Result<json> handle_create_manual_time_entry(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto range, read_range(args));
  ManualTimeEntry e;
  e.id = new_uuid_v4();
  e.created_at = now_rfc3339();
  e.updated_at = e.created_at;
  TAVRIN_ASSIGN_OR_RETURN(e.title, args::require_string(args, "title"));
  e.start_at = std::move(range.first);
  e.end_at = std::move(range.second);
  e.block_id = args::optional_string(args, "blockId");
  e.page_id = args::optional_string(args, "pageId");
  TAVRIN_RETURN_IF_ERROR(create_manual_time_entry(ctx.db(), e));
  return json(e);
}

// Every field is replaced: an absent blockId or pageId clears the link.
Result<json> handle_update_manual_time_entry(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto range, read_range(args));
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  TAVRIN_ASSIGN_OR_RETURN(auto title, args::require_string(args, "title"));
  auto block_id = args::optional_string(args, "blockId");
  auto page_id = args::optional_string(args, "pageId");
  return entry_or_not_found(update_manual_time_entry_command(ctx.db(), id, title, range.first, range.second, block_id,
                                                             page_id, now_rfc3339()));
}

Result<json> handle_update_manual_time_entry_time(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto range, read_range(args));
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  return entry_or_not_found(
      update_manual_time_entry_time_command(ctx.db(), id, range.first, range.second, now_rfc3339()));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  r.add({.name = "create_manual_time_entry",
         .summary = "Log a span of time, optionally for a block or page.",
         .args = {"startAt", "endAt", "title", "?blockId", "?pageId"},
         .handler = handle_create_manual_time_entry});
  r.add({.name = "update_manual_time_entry_command",
         .summary = "Replace a manual time entry's title, times, block and page.",
         .args = {"startAt", "endAt", "id", "title", "?blockId", "?pageId"},
         .handler = handle_update_manual_time_entry});
  r.add({.name = "update_manual_time_entry_time_command",
         .summary = "Change only the times of a manual time entry.",
         .args = {"startAt", "endAt", "id"},
         .handler = handle_update_manual_time_entry_time});
}

}  // namespace tavrin::pomodoro

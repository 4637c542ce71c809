// Workbench commands. Seven of them take the fields of the record they
// create or change from the nested object `input`, while the id of the
// record changed or extended stays a top-level argument; a non-object
// `input` counts as holding no fields. Commands always act as "user".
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

// The `input` member, whatever its value; "Missing argument: input" when
// the arguments have none.
Result<const json*> require_input(const json& args) {
  const json* input = args::find(args, "input");
  if (input == nullptr) return Status::invalid_argument("Missing argument: input");
  return input;
}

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

Result<json> handle_mark_workbench_item_seen(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto item_id, args::require_string(args, "itemId"));
  return commands::reply(mark_workbench_item_seen(ctx.db(), item_id));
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

// Text fields count only as JSON strings (the empty one included); `detail`
// counts whenever the key is there, null included.
Result<json> handle_update_workbench_thought(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(const json* input, require_input(args));
  TAVRIN_ASSIGN_OR_RETURN(auto profile_id, args::require_string(args, "profileId"));
  WorkbenchThoughtPatch patch{
      .content_type = args::optional_string(*input, "contentType"),
      .thinking_state = args::optional_string(*input, "thinkingState"),
      .confidence = args::optional_string(*input, "confidence"),
      .importance = args::optional_string(*input, "importance"),
      .urgency = args::optional_string(*input, "urgency"),
      .impact_scope = args::optional_string(*input, "impactScope"),
  };
  if (const json* detail = args::find(*input, "detail")) patch.detail = JsonValue(*detail);
  return commands::reply(update_workbench_thought(ctx.db(), profile_id, patch, kActor));
}

Result<json> handle_create_workbench_thought_marker(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(const json* input, require_input(args));
  TAVRIN_ASSIGN_OR_RETURN(auto profile_id, args::require_string(args, "profileId"));
  NewThoughtMarker marker;
  TAVRIN_ASSIGN_OR_RETURN(marker.marker_type, args::require_string_field(*input, "markerType"));
  marker.subtype = args::optional_string(*input, "subtype").value_or("");
  marker.reason = args::optional_string(*input, "reason").value_or("");
  marker.resume_condition = args::optional_string(*input, "resumeCondition").value_or("");
  marker.related_profile_id = args::optional_string(*input, "relatedProfileId");
  marker.remind_at = args::optional_string(*input, "remindAt");
  if (const json* metadata = args::find(*input, "metadata")) marker.metadata = JsonValue(*metadata);
  return commands::reply(create_workbench_thought_marker(ctx.db(), profile_id, marker, kActor));
}

Result<json> handle_resolve_workbench_thought_marker(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto marker_id, args::require_string(args, "markerId"));
  TAVRIN_ASSIGN_OR_RETURN(auto status, args::require_string(args, "status"));
  return commands::reply(resolve_workbench_thought_marker(ctx.db(), marker_id, status, kActor));
}

Result<json> handle_create_workbench_thought_relation(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(const json* input, require_input(args));
  TAVRIN_ASSIGN_OR_RETURN(auto source, args::require_string_field(*input, "sourceProfileId"));
  TAVRIN_ASSIGN_OR_RETURN(auto target, args::require_string_field(*input, "targetProfileId"));
  TAVRIN_ASSIGN_OR_RETURN(auto relation_type, args::require_string_field(*input, "relationType"));
  std::string description = args::optional_string(*input, "description").value_or("");
  return commands::reply(
      create_workbench_thought_relation(ctx.db(), source, target, relation_type, description, kActor));
}

Result<json> handle_delete_workbench_thought_relation(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto relation_id, args::require_string(args, "relationId"));
  return commands::reply(delete_workbench_thought_relation(ctx.db(), relation_id, kActor));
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
  r.add({.name = "mark_workbench_item_seen",
         .summary = "Mark an item's target as seen now.",
         .handler = handle_mark_workbench_item_seen});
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
  r.add({.name = "update_workbench_thought",
         .summary = "Change a thought profile's type, state, confidence, importance, urgency, scope or detail.",
         .handler = handle_update_workbench_thought});
  r.add({.name = "create_workbench_thought_marker",
         .summary = "Mark a thought as blocked, shelved, overturned, conflicted or due for review.",
         .handler = handle_create_workbench_thought_marker});
  r.add({.name = "resolve_workbench_thought_marker",
         .summary = "Set a thought marker's status (active, resolved or dismissed).",
         .handler = handle_resolve_workbench_thought_marker});
  r.add({.name = "create_workbench_thought_relation",
         .summary = "Link two thoughts of one workbench by a typed relation.",
         .handler = handle_create_workbench_thought_relation});
  r.add({.name = "delete_workbench_thought_relation",
         .summary = "Remove a thought relation.",
         .handler = handle_delete_workbench_thought_relation});
}

}  // namespace tavrin::workbenches

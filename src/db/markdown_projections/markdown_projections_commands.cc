// Markdown projection commands: attached and standalone projections, their
// source text, the list and deletion.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/markdown_projections/markdown_projections.h"
#include "db/markdown_projections/markdown_projections_json.h"

namespace tavrin::markdown_projections {

namespace {

using commands::CommandContext;

Result<json> handle_get_or_create(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "sourcePageId"));
  return commands::reply(get_or_create_markdown_projection(ctx.db(), page_id));
}

Result<json> handle_create_standalone(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "sourcePageId"));
  return commands::reply(create_standalone_projection(ctx.db(), page_id));
}

Result<json> handle_get(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "projectionId"));
  return commands::reply(get_markdown_projection(ctx.db(), id));
}

Result<json> handle_update_source(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "projectionId"));
  TAVRIN_ASSIGN_OR_RETURN(auto source, args::require_string(args, "source"));
  return commands::reply(update_markdown_projection_source(ctx.db(), id, source));
}

Result<json> handle_list(CommandContext& ctx, const json&) {
  return commands::reply(list_markdown_projections(ctx.db()));
}

Result<json> handle_delete(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  return commands::reply(delete_markdown_projection(ctx.db(), id));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "get_or_create_markdown_projection",
         .summary = "Read a page's markdown projection, attaching one when it has none.",
         .handler = handle_get_or_create});
  r.add({.name = "create_standalone_projection",
         .summary = "Make a standalone projection whose own page is the given page.",
         .handler = handle_create_standalone});
  r.add({.name = "get_markdown_projection", .summary = "Read a markdown projection.", .read_only = true, .handler = handle_get});
  r.add({.name = "update_markdown_projection_source",
         .summary = "Replace a projection's markdown text.",
         .handler = handle_update_source});
  r.add({.name = "list_markdown_projections",
         .summary = "List the standalone projections, most recently updated first.",
         .read_only = true,
         .handler = handle_list});
  r.add({.name = "delete_markdown_projection",
         .summary = "Delete a projection; a standalone one takes its own page along.",
         .handler = handle_delete});
}

}  // namespace tavrin::markdown_projections

// Annotation commands: bulk changes, counts per block and the filtered
// workspace list. Comments and suggestions, their review, status and
// content changes, deletion, the orphan clean-up and a block's annotations
// are declared in annotations_ops.cc.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/annotations/annotations.h"
#include "db/annotations/annotations_json.h"
#include "db/annotations/annotations_ops.h"

namespace tavrin::annotations {

namespace {

using commands::CommandContext;

Result<json> handle_bulk_update_annotations(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto ids, args::require_string_array(args, "annotationIds"));
  auto status = args::optional_string(args, "setStatus");
  return commands::reply(bulk_update_annotations(ctx.db(), ids, status));
}

Result<json> handle_bulk_delete_annotations(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto ids, args::require_string_array(args, "annotationIds"));
  return commands::reply(bulk_delete_annotations(ctx.db(), ids));
}

Result<json> handle_get_annotation_counts(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto ids, args::require_string_array(args, "blockIds"));
  return commands::reply(get_annotation_counts(ctx.db(), ids));
}

// The filter comes as JSON text inside a string, not as an object.
Result<json> handle_list_all_annotations(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto text, args::require_string(args, "filter"));
  TAVRIN_ASSIGN_OR_RETURN(AnnotationFilter filter, parse_annotation_filter(text));
  return commands::reply(list_all_annotations(ctx.db(), filter));
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  r.add({.name = "bulk_update_annotations",
         .summary = "Set the status of several annotations; the ids that changed.",
         .handler = handle_bulk_update_annotations});
  r.add({.name = "bulk_delete_annotations",
         .summary = "Delete several annotations; the ids that were deleted.",
         .handler = handle_bulk_delete_annotations});
  r.add({.name = "get_annotation_counts",
         .summary = "Open comments, pending suggestions and both, per block.",
         .read_only = true,
         .handler = handle_get_annotation_counts});
  r.add({.name = "list_all_annotations",
         .summary = "One page of the workspace's annotations matching a filter, with totals.",
         .read_only = true,
         .handler = handle_list_all_annotations});
}

}  // namespace tavrin::annotations

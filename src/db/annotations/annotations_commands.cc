// Annotation commands: bulk changes, counts per block and the filtered
// workspace list. Comments and suggestions, their review, status and
// content changes, deletion, the orphan clean-up and a block's annotations
// are declared in annotations_ops.cc.
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "db/annotations/annotations.h"
#include "db/annotations/annotations_json.h"
#include "db/annotations/annotations_ops.h"

namespace tavrin::annotations {

namespace {

constexpr ops::OperationEntry kAnnotationCalls[] = {
    ops::call_with<&bulk_update_annotations, "annotationIds:strings", "?setStatus">({
        .name = "bulk_update_annotations",
        .summary = "Set the status of several annotations; the ids that changed.",
    }),
    ops::call_with<&bulk_delete_annotations, "annotationIds:strings">({
        .name = "bulk_delete_annotations",
        .summary = "Delete several annotations; the ids that were deleted.",
    }),
    ops::call_with<&get_annotation_counts, "blockIds:strings">({
        .name = "get_annotation_counts",
        .summary = "Open comments, pending suggestions and both, per block.",
        .read_only = true,
    }),
    // The filter comes as JSON text inside a string, not as an object.
    ops::call_with<[](db::Database& db, const std::string& text) -> Result<AnnotationListPage> {
      TAVRIN_ASSIGN_OR_RETURN(AnnotationFilter filter, parse_annotation_filter(text));
      return list_all_annotations(db, filter);
    }, "filter">({
        .name = "list_all_annotations",
        .summary = "One page of the workspace's annotations matching a filter, with totals.",
        .read_only = true,
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  commands::add_operations(r, kAnnotationCalls);
}

}  // namespace tavrin::annotations

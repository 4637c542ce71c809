// The markdown projection operations declared once for their commands and
// actions: argument records, the facts of each door, the bodies. Every
// projection command is here.
#include "db/markdown_projections/markdown_projections_ops.h"

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "common/json_reader.h"
#include "db/markdown_projections/markdown_projections.h"
#include "db/markdown_projections/markdown_projections_json.h"

namespace tavrin::markdown_projections {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

// Binds the projection functions to commands and, for the four that change data, to actions as
// well. A shape turns the JSON arguments into a record, a thin body passes the record's members to
// the database function, and a table entry joins both with their names and summaries. The two
// reads need no record of their own: they go through call_with, are marked read_only and carry no
// action facts. This table name is the entity shared by all four actions.
constexpr std::string_view kProjectionsTable = "markdown_projections";

// ---- making projections ----

struct SourcePageArgs {
  // Used by two operations. For the standalone one, the page sent as sourcePageId becomes the
  // projection's own page too.
  std::string source_page_id;
};

// Allocated on first use and never freed, so the returned reference stays valid for as long as the
// program runs.
const RecordShape<SourcePageArgs>& source_page_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<SourcePageArgs>("struct ProjectionSourcePageArgs");
    s->field<&SourcePageArgs::source_page_id>("sourcePageId", Presence::kRequired);
    return s;
  }();
  return *s;
}

// May answer with a projection that already existed, in which case nothing is written.
Result<MarkdownProjection> get_or_create_body(db::Database& db, const SourcePageArgs& a) {
  return get_or_create_markdown_projection(db, a.source_page_id);
}

// No lookup comes first, so each successful call inserts another row, even for a page that already
// has a projection.
Result<MarkdownProjection> standalone_body(db::Database& db, const SourcePageArgs& a) {
  return create_standalone_projection(db, a.source_page_id);
}

// ---- a projection ----

// A projection and its new source.
struct SourceArgs {
  // Sent as projectionId, whereas deletion takes its id under the plain key id.
  std::string projection_id;
  std::string source;
};

const RecordShape<SourceArgs>& source_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<SourceArgs>("struct UpdateProjectionSourceArgs");
    s->field<&SourceArgs::projection_id>("projectionId", Presence::kRequired)
        .field<&SourceArgs::source>("source", Presence::kRequired);
    return s;
  }();
  return *s;
}

// The text replaces the old one whole; nothing is merged or appended.
Result<MarkdownProjection> update_source_body(db::Database& db, const SourceArgs& a) {
  return update_markdown_projection_source(db, a.projection_id, a.source);
}

// Its key, id, is the one the delete entry names again as its entity_key.
struct ProjectionIdArgs {
  std::string id;
};

const RecordShape<ProjectionIdArgs>& projection_id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<ProjectionIdArgs>("struct ProjectionIdArgs");
    s->field<&ProjectionIdArgs::id>("id", Presence::kRequired);
    return s;
  }();
  return *s;
}

// Returns a bare Status: once the row is gone there is no record to answer with. An unknown id is
// an error rather than a quiet success.
Status delete_body(db::Database& db, const ProjectionIdArgs& a) {
  return delete_markdown_projection(db, a.id);
}

// The entries name the shape functions, not the shapes, so the table can be a compile-time
// constant while each shape is still built on first use. The effects follow the bodies:
// get-or-create is kChanged since it may find an existing row, while create-standalone, which
// inserts every time it succeeds, is kCreated.
constexpr ops::OperationEntry kProjectionOperations[] = {
    declare<&source_page_shape, &get_or_create_body>({
        .name = "get_or_create_markdown_projection",
        .summary = "Read a page's markdown projection, attaching one when it has none.",
        .action_id = "projections.getOrCreate",
        .action_title = "Get or create projection",
        .action_description = "Get or create a markdown projection.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kProjectionsTable,
    }),
    declare<&source_page_shape, &standalone_body>({
        .name = "create_standalone_projection",
        .summary = "Make a standalone projection whose own page is the given page.",
        .action_id = "projections.createStandalone",
        .action_title = "Create standalone projection",
        .action_description = "Create a standalone markdown projection.",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kProjectionsTable,
    }),
    ops::call_with<&get_markdown_projection, "projectionId">({
        .name = "get_markdown_projection",
        .summary = "Read a markdown projection.",
        .read_only = true,
    }),
    declare<&source_shape, &update_source_body>({
        .name = "update_markdown_projection_source",
        .summary = "Replace a projection's markdown text.",
        .action_id = "projections.updateSource",
        .action_title = "Update projection source",
        .action_description = "Update markdown projection source.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kProjectionsTable,
    }),
    ops::call_with<&list_markdown_projections>({
        .name = "list_markdown_projections",
        .summary = "List the standalone projections, most recently updated first.",
        .read_only = true,
    }),
    declare<&projection_id_shape, &delete_body>({
        .name = "delete_markdown_projection",
        .summary = "Delete a projection; a standalone one takes its own page along.",
        .action_id = "projections.delete",
        .action_title = "Delete projection",
        .action_description = "Delete a markdown projection.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kProjectionsTable,
        .entity_key = "id",
    }),
};

}  // namespace

// Points into the constant table above, so the span never dangles and nothing is copied.
std::span<const ops::OperationEntry> operations() {
  return kProjectionOperations;
}

}  // namespace tavrin::markdown_projections

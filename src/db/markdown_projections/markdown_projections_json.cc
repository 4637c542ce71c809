// The markdown projection records (members, keys, columns) and their JSON
// forms.
#include "db/markdown_projections/markdown_projections_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::markdown_projections {

using jsonr::Presence;

// Describes the two projection records once each for JSON and for database rows, pairing every
// member with its key and listing the columns. The overloads are told apart by pointer type only,
// and each shape is built on its first call and then kept.
const jsonr::RecordShape<MarkdownProjection>& record_shape(const MarkdownProjection*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<MarkdownProjection>("struct MarkdownProjection");
    // Only projectionPageId is optional, like its member, which is empty for an attached
    // projection. The column list is the same constant the SELECT and INSERT texts use, so the
    // three change together.
    s->field<&MarkdownProjection::id>("id", Presence::kRequired)
        .field<&MarkdownProjection::source_page_id>("sourcePageId", Presence::kRequired)
        .field<&MarkdownProjection::projection_page_id>("projectionPageId", Presence::kOptional)
        .field<&MarkdownProjection::source>("source", Presence::kRequired)
        .field<&MarkdownProjection::config>("config", Presence::kRequired)
        .field<&MarkdownProjection::created_at>("createdAt", Presence::kRequired)
        .field<&MarkdownProjection::updated_at>("updatedAt", Presence::kRequired)
        .columns(kMarkdownProjectionColumns.view());
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<MarkdownProjectionSummary>& record_shape(const MarkdownProjectionSummary*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<MarkdownProjectionSummary>("struct MarkdownProjectionSummary");
    // page_title has two outside names: pageTitle in JSON and title in the row, because the list
    // query selects pg.title.
    s->field<&MarkdownProjectionSummary::id>("id", Presence::kRequired)
        .field<&MarkdownProjectionSummary::source_page_id>("sourcePageId", Presence::kRequired)
        .field<&MarkdownProjectionSummary::page_title>("pageTitle", Presence::kRequired)
        .column("title")
        .field<&MarkdownProjectionSummary::updated_at>("updatedAt", Presence::kRequired)
        .columns("id, source_page_id, title, updated_at");
    return s;
  }();
  return *shape;
}

}  // namespace tavrin::markdown_projections

// The saved view record (members, keys, row) and its JSON form.
#include "services/saved_views/saved_views_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::saved_views {

namespace {

using jsonr::Presence;

constexpr size_t kMaxStoredJsonDepth = 128;

// Stored JSON that does not parse is not an error of the read.
json parse_or_null(const std::string& text) {
  auto parsed = jsonr::parse_json_text(text, kMaxStoredJsonDepth);
  return parsed.ok() ? std::move(*parsed) : json();
}

}  // namespace

const jsonr::RecordShape<SavedView>& record_shape(const SavedView*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SavedView>("struct SavedView");
    s->field<&SavedView::id>("id", Presence::kRequired)
        .field<&SavedView::name>("name", Presence::kRequired)
        .field<&SavedView::scope>("scope", Presence::kRequired)
        .field<&SavedView::scope_id>("scope_id", Presence::kOptional)
        .field<&SavedView::query_ast>("query_ast", Presence::kRequired)
        .column_reader([](const RowReader& row, int i, SavedView& v) -> Status {
          std::string text;
          TAVRIN_RETURN_IF_ERROR(row.read(i, text));
          v.query_ast = parse_or_null(text);
          return Status();
        })
        .field<&SavedView::layout>("layout", Presence::kRequired)
        .field<&SavedView::config>("config", Presence::kDefault)
        .column_reader([](const RowReader& row, int i, SavedView& v) -> Status {
          std::string text;
          TAVRIN_RETURN_IF_ERROR(row.read(i, text));
          v.config = parse_or_null(text);
          return Status();
        })
        .field<&SavedView::pinned>("pinned", Presence::kDefault)
        .field<&SavedView::created_at>("created_at", Presence::kRequired)
        .field<&SavedView::updated_at>("updated_at", Presence::kRequired)
        .columns(kSavedViewColumns.view());
    return s;
  }();
  return *shape;
}

Result<SavedView> parse_saved_view_value(const json& value) {
  return jsonr::parse_record_value(record_shape(static_cast<const SavedView*>(nullptr)), value);
}

}  // namespace tavrin::saved_views

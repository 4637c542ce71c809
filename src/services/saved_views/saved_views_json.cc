// The saved view record (members, keys, row) and its JSON form.
#include "services/saved_views/saved_views_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "query/tree_json.h"

namespace tavrin::saved_views {

namespace {

using jsonr::Presence;

// Defines in one shape object how a saved view maps to JSON and to a table row. Command input uses
// its keys and presence rules, while rows use its column list, with special readers for the two
// JSON columns. The order of the field calls matters: it has to agree with kSavedViewColumns and
// also sets the order of the positional array form.
constexpr size_t kMaxStoredJsonDepth = 128;

// Stored JSON that does not parse is not an error of the read.
json parse_or_null(const std::string& text) {
  // Falling back to null keeps one damaged row from failing a whole list.
  auto parsed = jsonr::parse_json_text(text, kMaxStoredJsonDepth);
  return parsed.ok() ? std::move(*parsed) : json();
}

}  // namespace

const jsonr::RecordShape<SavedView>& record_shape(const SavedView*) {
  // Built on first use; C++ runs this initialisation once even when several threads arrive
  // together. The object is never deleted, so references to it stay valid until the process ends.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SavedView>("struct SavedView");
    s->field<&SavedView::id>("id", Presence::kRequired)
        .note("`save_view`: the new view's id, \"\" for a new one; `update_view` passes it over")
        .field<&SavedView::name>("name", Presence::kRequired)
        .field<&SavedView::scope>("scope", Presence::kRequired)
        .one_of(kViewScopes)
        .field<&SavedView::scope_id>("scope_id", Presence::kOptional)
        .note("the supertag, page or block of those scopes")
        .field<&SavedView::query_ast>("query_ast", Presence::kRequired)
        .described_by(&query::query_tree_doc)
        .note("stored as given; read as a query tree when the view runs")
        .column_reader([](const RowReader& row, int i, SavedView& v) -> Status {
          // The column is read as text and parsed afterwards: a failed column read is an error, a
          // failed parse is not.
          std::string text;
          TAVRIN_RETURN_IF_ERROR(row.read(i, text));
          v.query_ast = parse_or_null(text);
          return Status();
        })
        .field<&SavedView::layout>("layout", Presence::kRequired)
        .one_of(kViewLayouts)
        .field<&SavedView::config>("config", Presence::kDefault)
        .note("display settings, any value, stored as given")
        .column_reader([](const RowReader& row, int i, SavedView& v) -> Status {
          // A config stored as the text null and one that does not parse look the same after this
          // step.
          std::string text;
          TAVRIN_RETURN_IF_ERROR(row.read(i, text));
          v.config = parse_or_null(text);
          return Status();
        })
        .field<&SavedView::pinned>("pinned", Presence::kDefault)
        .note("1: pinned, listed first")
        .field<&SavedView::created_at>("created_at", Presence::kRequired)
        .note("`save_view`: \"\" takes the current time; `update_view` passes it over")
        .field<&SavedView::updated_at>("updated_at", Presence::kRequired)
        .note("passed over: the time of the write is stored")
        .columns(kSavedViewColumns.view());
    return s;
  }();
  return *shape;
}

Result<SavedView> parse_saved_view_value(const json& value) {
  // The pointer only selects the record_shape overload by its type and is never dereferenced, so
  // null is fine here.
  return jsonr::parse_record_value(record_shape(static_cast<const SavedView*>(nullptr)), value);
}

}  // namespace tavrin::saved_views

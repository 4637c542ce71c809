// Writing pages as JSON values.
#include "db/pages/pages_json.h"

#include <array>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::pages {

using jsonr::Presence;

// Maps the page records and the editor mode to and from JSON. The unused pointer parameter only
// selects the overload, so generic code can ask for a shape by record type. Each shape is built on
// the first call, then shared and never freed, so references to it stay valid until the program
// ends. Its fields stand in the order of the column list given to columns(); change the two
// together.
const jsonr::RecordShape<Page>& record_shape(const Page*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Page>("struct Page");
    s->field<&Page::id>("id", Presence::kRequired)
        .field<&Page::title>("title", Presence::kRequired)
        .field<&Page::icon>("icon", Presence::kRequired)
        .field<&Page::is_journal>("isJournal", Presence::kRequired)
        .field<&Page::parent_id>("parentId", Presence::kOptional)
        .field<&Page::sort_order>("sortOrder", Presence::kOptional)
        .field<&Page::created_at>("createdAt", Presence::kRequired)
        .field<&Page::updated_at>("updatedAt", Presence::kRequired)
        .columns(kPageColumns.view());
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<PageSummary>& record_shape(const PageSummary*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<PageSummary>("struct PageSummary");
    s->field<&PageSummary::id>("id", Presence::kRequired)
        .field<&PageSummary::title>("title", Presence::kRequired)
        .field<&PageSummary::icon>("icon", Presence::kRequired)
        .field<&PageSummary::is_journal>("isJournal", Presence::kRequired)
        .field<&PageSummary::parent_id>("parentId", Presence::kOptional)
        .field<&PageSummary::sort_order>("sortOrder", Presence::kOptional)
        .field<&PageSummary::updated_at>("updatedAt", Presence::kRequired)
        .columns(kPageSummaryColumns.view());
    return s;
  }();
  return *shape;
}

// There is no default case: a value outside the three modes would leave j as it was. The names
// must match those in variant_names, which parsing uses.
void to_json(json& j, PageEditorMode mode) {
  switch (mode) {
    case PageEditorMode::kOutline: j = "outline"; return;
    case PageEditorMode::kProse: j = "prose"; return;
    case PageEditorMode::kMindmap: j = "mindmap"; return;
  }
}

std::span<const std::string_view> variant_names(const PageEditorMode*) {
  // Static storage keeps the returned span valid after the call. The order follows the
  // enumerators: kMindmap is 2, and kNames[2] is "mindmap".
  static constexpr std::array<std::string_view, 3> kNames = {"outline", "prose", "mindmap"};
  return kNames;
}

Result<PageEditorMode> parse_page_editor_mode(const json& value) {
  PageEditorMode mode = PageEditorMode::kOutline;
  Status st = jsonr::read_value(value, [&](jsonr::Reader& r) {
    // The null pointer only picks the overload and is not dereferenced.
    return r.read_enum(variant_names(static_cast<const PageEditorMode*>(nullptr)), mode);
  });
  // Returning here keeps the initial kOutline from passing as the answer to a failed read.
  if (!st.ok()) return st;
  return mode;
}

}  // namespace tavrin::pages

// The annotation records (members, keys, columns), their JSON forms and
// the reader of the list filter.
#include "db/annotations/annotations_json.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/blocks/blocks_json.h"

namespace tavrin::annotations {

using jsonr::Presence;

namespace {

// The annotation's sixteen members, in record order.
template <class T>
void annotation_fields(jsonr::RecordShape<T>& s) {
  // Both record shapes that include an annotation's members go through this one template, so a
  // member added here appears in Annotation and AnnotationListItem alike, and kAnnotationColumns
  // then has to name its column too. The word `template` is needed because the type of s depends
  // on T.
  s.template field<&T::id>("id", Presence::kRequired)
      .template field<&T::kind>("kind", Presence::kRequired)
      .template field<&T::status>("status", Presence::kRequired)
      .template field<&T::block_id>("blockId", Presence::kRequired)
      .template field<&T::parent_id>("parentId", Presence::kOptional)
      .template field<&T::content>("content", Presence::kRequired)
      .template field<&T::edit_type>("editType", Presence::kOptional)
      .template field<&T::original>("original", Presence::kOptional)
      .template field<&T::suggested>("suggested", Presence::kOptional)
      .template field<&T::range_start>("rangeStart", Presence::kOptional)
      .template field<&T::range_end>("rangeEnd", Presence::kOptional)
      .template field<&T::author>("author", Presence::kRequired)
      .template field<&T::batch_id>("batchId", Presence::kOptional)
      .template field<&T::outdated>("outdated", Presence::kRequired)
      .template field<&T::created_at>("createdAt", Presence::kRequired)
      .template field<&T::updated_at>("updatedAt", Presence::kRequired);
}

}  // namespace

// The pointer argument is unnamed and unused: its type alone picks the overload. The shape is
// built on the first call and never freed, so the returned reference stays valid until the process
// ends. The other record_shape functions work the same way.
const jsonr::RecordShape<Annotation>& record_shape(const Annotation*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Annotation>("struct Annotation");
    annotation_fields(*s);
    s->columns(kAnnotationColumns.view());
    return s;
  }();
  return *shape;
}

// Rows of the list carry whether the block is missing, the preview, the
// page id and the page title after the annotation's columns.
const jsonr::RecordShape<AnnotationListItem>& record_shape(const AnnotationListItem*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<AnnotationListItem>("struct AnnotationListItem");
    annotation_fields(*s);
    // The four names added to the column list stand in the order of the first four fields here.
    // Two fields differ from their column and name it themselves: the preview is read from
    // b_content and the page name from page_title. blockSupertagIds has no name in the list, so a
    // row of these columns does not carry it.
    s->field<&AnnotationListItem::is_orphan>("isOrphan", Presence::kRequired)
        .field<&AnnotationListItem::block_content_preview>("blockContentPreview", Presence::kOptional)
        .column("b_content")
        .field<&AnnotationListItem::page_id>("pageId", Presence::kOptional)
        .field<&AnnotationListItem::page_name>("pageName", Presence::kOptional)
        .column("page_title")
        .field<&AnnotationListItem::block_supertag_ids>("blockSupertagIds", Presence::kDefault)
        .columns(db::sql<kAnnotationColumns, ", is_orphan, b_content, page_id, page_title">);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<AnnotationListPage>& record_shape(const AnnotationListPage*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<AnnotationListPage>("struct AnnotationListPage");
    // A page is only a JSON envelope around its items and two totals. It is not read from a row,
    // so it has no column list.
    s->field<&AnnotationListPage::items>("items", Presence::kRequired)
        .field<&AnnotationListPage::total>("total", Presence::kRequired)
        .field<&AnnotationListPage::orphan_count>("orphanCount", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<AnnotationCounts>& record_shape(const AnnotationCounts*) {
  static const auto* shape = [] {
    auto* s =
        new jsonr::RecordShape<AnnotationCounts>("struct AnnotationCounts");
    // The column list names one column for each field, in field order, so a query for counts has
    // to return these four names.
    s->field<&AnnotationCounts::block_id>("blockId", Presence::kRequired)
        .field<&AnnotationCounts::comment_count>("commentCount", Presence::kRequired)
        .field<&AnnotationCounts::suggestion_count>("suggestionCount", Presence::kRequired)
        .field<&AnnotationCounts::unresolved_count>("unresolvedCount", Presence::kRequired)
        .columns("block_id, comment_count, suggestion_count, unresolved_count");
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<AcceptedSuggestion>& record_shape(const AcceptedSuggestion*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<AcceptedSuggestion>("struct AcceptedSuggestion");
    s->field<&AcceptedSuggestion::annotation>("annotation", Presence::kRequired)
        .field<&AcceptedSuggestion::block>("block", Presence::kRequired);
    return s;
  }();
  return *shape;
}

namespace {

// A filter needs only two levels, an object that holds arrays, so this bound leaves ample room for
// every filter that the readers below understand.
constexpr size_t kMaxFilterDepth = 128;

// Strings are appended in their order and duplicates stay: ["open", 3, "open"] adds "open" twice
// and drops the 3. A missing key or a value that is not an array adds nothing.
void read_strings(const json& filter, const char* key, std::vector<std::string>& out) {
  auto it = filter.find(key);
  if (it == filter.end() || !it->is_array()) return;
  for (const json& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
}

// Only a JSON true or false replaces the default already in `out`; 1 or "true" leaves it alone.
void read_flag(const json& filter, const char* key, bool& out) {
  auto it = filter.find(key);
  if (it != filter.end() && it->is_boolean()) out = it->get<bool>();
}

// A negative number or a fraction such as 2.5 is not an unsigned JSON number and leaves the
// default. The minimum is taken in 64 bits before the cast, because a bare cast would turn
// 4294967296 into 0.
void read_count(const json& filter, const char* key, uint32_t& out) {
  auto it = filter.find(key);
  if (it == filter.end() || !it->is_number_unsigned()) return;
  out = static_cast<uint32_t>(std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<uint32_t>::max()));
}

}  // namespace

Result<AnnotationFilter> parse_annotation_filter(std::string_view text) {
  auto value = jsonr::parse_json_text(text, kMaxFilterDepth);
  if (!value.ok()) return Status::invalid_argument("Invalid filter JSON: " + value.status().message());
  AnnotationFilter filter;
  if (!value->is_object()) return filter;
  // Each reader looks up its own key and the order of the calls does not matter. Unknown keys are
  // never looked at, so a misspelt key gives the default and no error.
  read_strings(*value, "statuses", filter.statuses);
  read_strings(*value, "kinds", filter.kinds);
  read_flag(*value, "includeOutdated", filter.include_outdated);
  read_flag(*value, "includeOrphans", filter.include_orphans);
  read_flag(*value, "onlyOrphans", filter.only_orphans);
  read_strings(*value, "blockIds", filter.block_ids);
  read_strings(*value, "pageIds", filter.page_ids);
  read_count(*value, "limit", filter.limit);
  read_count(*value, "offset", filter.offset);
  return filter;
}

}  // namespace tavrin::annotations

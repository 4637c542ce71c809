// The prose layout and editor mode records (members, keys, columns) and
// their JSON forms.
#include "db/page_layouts/page_layouts_json.h"

#include <array>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/pages/pages_json.h"

namespace tavrin::page_layouts {

using jsonr::Presence;

// The names stand in enumerator order, so index 1, "newline", is kNewline. read_enum gets only
// this list and the target, so the position carries the mapping. The array is static, which keeps
// the returned span valid after the call.
std::span<const std::string_view> variant_names(const JoinBefore*) {
  static constexpr std::array<std::string_view, 3> kNames = {"space", "newline", "paragraph"};
  return kNames;
}

const jsonr::RecordShape<PageProseLayoutItem>& record_shape(const PageProseLayoutItem*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<PageProseLayoutItem>("struct PageProseLayoutItem");
    s->field<&PageProseLayoutItem::id>("id", Presence::kRequired)
        .field<&PageProseLayoutItem::page_id>("pageId", Presence::kRequired)
        .field<&PageProseLayoutItem::block_id>("blockId", Presence::kRequired)
        .field<&PageProseLayoutItem::join_before>("joinBefore", Presence::kRequired)
        .column_reader([](const RowReader& row, int i, PageProseLayoutItem& item) -> Status {
          // Two failures part ways here: a column that cannot be read as text fails the row, while
          // an unknown text such as "tab" becomes kSpace, so one odd value does not fail the
          // page's whole list.
          std::string name;
          TAVRIN_RETURN_IF_ERROR(row.read(i, name));
          auto join = parse_join_before(name);
          item.join_before = join.ok() ? *join : JoinBefore::kSpace;
          return Status();
        })
        .field<&PageProseLayoutItem::created_at>("createdAt", Presence::kRequired)
        .field<&PageProseLayoutItem::updated_at>("updatedAt", Presence::kRequired)
        .columns(kProseLayoutItemColumns.view());
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<PageEditorViewConfig>& record_shape(const PageEditorViewConfig*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<PageEditorViewConfig>("struct PageEditorViewConfig");
    s->field<&PageEditorViewConfig::id>("id", Presence::kRequired)
        .field<&PageEditorViewConfig::page_id>("pageId", Presence::kRequired)
        .field<&PageEditorViewConfig::mode>("mode", Presence::kRequired)
        .column_reader([](const RowReader& row, int i, PageEditorViewConfig& config) -> Status {
          std::string name;
          TAVRIN_RETURN_IF_ERROR(row.read(i, name));
          // Set before the search, so a text that matches no name leaves outline in place.
          config.mode = pages::PageEditorMode::kOutline;
          const auto names = variant_names(static_cast<const pages::PageEditorMode*>(nullptr));
          for (size_t k = 0; k < names.size(); ++k) {
            // The index itself becomes the enum value: a match at index 1 gives the enumerator
            // whose value is 1. The list of names must therefore keep the enumerators' order.
            if (names[k] == name) config.mode = static_cast<pages::PageEditorMode>(k);
          }
          return Status();
        })
        .field<&PageEditorViewConfig::created_at>("createdAt", Presence::kRequired)
        .field<&PageEditorViewConfig::updated_at>("updatedAt", Presence::kRequired)
        .columns(kEditorViewConfigColumns.view());
    return s;
  }();
  return *shape;
}

// nlohmann::json finds this by argument-dependent lookup, so it must stay in the namespace of
// JoinBefore. The JSON value keeps its own copy of the text.
void to_json(json& j, JoinBefore join) {
  j = join_before_name(join);
}

// The upsert command uses this twice: check_join runs it for the status alone, before the ids are
// read, and block_layout_body runs it again for the value. Unlike the row reader above, it has no
// fallback, so an unknown name is an error for the client.
Result<JoinBefore> read_join_before(const json& value) {
  // Only a starting value: if the read fails, the status is returned and this kSpace is not.
  JoinBefore join = JoinBefore::kSpace;
  Status st = jsonr::read_value(value, [&](jsonr::Reader& r) {
    return r.read_enum(variant_names(static_cast<const JoinBefore*>(nullptr)), join);
  });
  if (!st.ok()) return st;
  return join;
}

}  // namespace tavrin::page_layouts

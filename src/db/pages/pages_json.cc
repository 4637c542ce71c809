// Writing pages as JSON values.
#include "db/pages/pages_json.h"

#include <nlohmann/json.hpp>

#include <array>

#include "common/json_reader.h"

namespace tavrin::pages {

namespace {

template <typename P>
void common_members(json& j, const P& p) {
  j = json::object();
  j["id"] = p.id;
  j["title"] = p.title;
  j["icon"] = p.icon;
  j["isJournal"] = p.is_journal;
  j["parentId"] = p.parent_id ? json(*p.parent_id) : json(nullptr);
  j["sortOrder"] = p.sort_order ? json(*p.sort_order) : json(nullptr);
  j["updatedAt"] = p.updated_at;
}

}  // namespace

void to_json(json& j, const Page& p) {
  common_members(j, p);
  j["createdAt"] = p.created_at;
}

void to_json(json& j, const PageSummary& p) { common_members(j, p); }

void to_json(json& j, PageEditorMode mode) {
  switch (mode) {
    case PageEditorMode::kOutline: j = "outline"; return;
    case PageEditorMode::kProse: j = "prose"; return;
    case PageEditorMode::kMindmap: j = "mindmap"; return;
  }
}

Result<PageEditorMode> parse_page_editor_mode(const json& value) {
  static constexpr std::array<std::string_view, 3> kNames = {"outline", "prose", "mindmap"};
  PageEditorMode mode = PageEditorMode::kOutline;
  Status st = jsonr::read_value(value, [&](jsonr::Reader& r) { return r.read_enum(kNames, mode); });
  if (!st.ok()) return st;
  return mode;
}

}  // namespace tavrin::pages

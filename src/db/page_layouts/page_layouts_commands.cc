// Prose layout and editor mode commands. The commands never store or answer
// the mindmap mode: a request for it stores outline, and a stored mindmap
// is turned into outline when read.
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "common/json_reader.h"
#include "db/page_layouts/page_layouts.h"
#include "db/page_layouts/page_layouts_json.h"
#include "db/pages/pages_json.h"

namespace tavrin::page_layouts {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;

// The join and the mode are read first, as any value, and judged before the
// ids are read: a bad one is reported before a missing id. The reference
// names their type as the clients send it.
constexpr std::string_view kText = R"({"type":"string"})";

struct BlockLayoutArgs {
  json join_before;
  std::string page_id;
  std::string block_id;
};

Status check_join(const BlockLayoutArgs& a) { return read_join_before(a.join_before).status(); }

const RecordShape<BlockLayoutArgs>& block_layout_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<BlockLayoutArgs>("struct UpsertBlockLayoutArgs");
    s->field<&BlockLayoutArgs::join_before>("joinBefore", Presence::kRequired)
        .schema(kText)
        .one_of({.what = "prose join", .values = variant_names(static_cast<const JoinBefore*>(nullptr))})
        .then_check<&check_join>()
        .field<&BlockLayoutArgs::page_id>("pageId", Presence::kRequired)
        .field<&BlockLayoutArgs::block_id>("blockId", Presence::kRequired);
    return s;
  }();
  return *s;
}

Result<PageProseLayoutItem> block_layout_body(db::Database& db, const BlockLayoutArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(JoinBefore join, read_join_before(a.join_before));
  return upsert_block_layout(db, a.page_id, a.block_id, join);
}

struct EditorModeArgs {
  json mode;
  std::string page_id;
};

Status check_mode(const EditorModeArgs& a) { return pages::parse_page_editor_mode(a.mode).status(); }

const RecordShape<EditorModeArgs>& editor_mode_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<EditorModeArgs>("struct SetPageEditorViewModeArgs");
    s->field<&EditorModeArgs::mode>("mode", Presence::kRequired)
        .schema(kText)
        .one_of(
            {.what = "page editor mode", .values = variant_names(static_cast<const pages::PageEditorMode*>(nullptr))})
        .note("`mindmap` is stored as `outline`")
        .then_check<&check_mode>()
        .field<&EditorModeArgs::page_id>("pageId", Presence::kRequired);
    return s;
  }();
  return *s;
}

Result<PageEditorViewConfig> editor_mode_body(db::Database& db, const EditorModeArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(pages::PageEditorMode mode, pages::parse_page_editor_mode(a.mode));
  if (mode == pages::PageEditorMode::kMindmap) mode = pages::PageEditorMode::kOutline;
  return set_page_editor_view_mode(db, a.page_id, mode);
}

constexpr ops::OperationEntry kPageLayoutOperations[] = {
    ops::declare<&block_layout_shape, &block_layout_body>({
        .name = "upsert_block_layout",
        .summary = "Record how a block joins the text before it in prose view.",
    }),
    ops::declare<&editor_mode_shape, &editor_mode_body>({
        .name = "set_page_editor_view_mode",
        .summary = "Record a page's editor mode (mindmap is stored as outline).",
    }),
    ops::call_with<&get_page_layouts, "pageId">({
        .name = "get_page_layouts",
        .summary = "Read how each block of a page joins the text before it in prose view.",
        .read_only = true,
    }),
    ops::call_with<&resolve_page_editor_view_config, "pageId">({
        .name = "get_page_editor_view_config",
        .summary = "Read a page's editor mode, outline when none is stored.",
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, kPageLayoutOperations);
}

}  // namespace tavrin::page_layouts

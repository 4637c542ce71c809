// Prose layout and editor mode operations and their SQL.
#include "db/page_layouts/page_layouts.h"

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/time.h"
#include "db/database.h"
#include "db/page_layouts/page_layouts_json.h"
#include "db/statement_records.h"

namespace tavrin::page_layouts {

// These texts go into the join_before column and the JSON form, and parse_join_before reads the
// column back. A new join needs its name in both functions, or its stored rows would read as
// space.
std::string_view join_before_name(JoinBefore join) {
  switch (join) {
    case JoinBefore::kSpace: return "space";
    case JoinBefore::kNewline: return "newline";
    case JoinBefore::kParagraph: return "paragraph";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. With no default
  // case, compilers can warn when a new enumerator is not handled.
  return "space";
}

std::string_view editor_mode_name(pages::PageEditorMode mode) {
  switch (mode) {
    case pages::PageEditorMode::kOutline: return "outline";
    case pages::PageEditorMode::kProse: return "prose";
    case pages::PageEditorMode::kMindmap: return "mindmap";
  }
  return "outline";
}

// The comparison is case-sensitive, so "Space" fails. The row reader turns that failure into
// kSpace.
Result<JoinBefore> parse_join_before(std::string_view text) {
  if (text == "space") return JoinBefore::kSpace;
  if (text == "newline") return JoinBefore::kNewline;
  if (text == "paragraph") return JoinBefore::kParagraph;
  return Status::invalid_argument("Invalid join_before: " + std::string(text));
}

constexpr std::string_view kPageLayouts =
    db::sql<"SELECT ", kProseLayoutItemColumns, " FROM page_prose_layout_items WHERE page_id = ?1">;

Result<std::vector<PageProseLayoutItem>> get_page_layouts(db::Database& db, std::string_view page_id) {
  return db::read_all<PageProseLayoutItem>(db, kPageLayouts, page_id);
}

// ?5 fills both times, so a new item starts with them equal. On a conflict the fresh id in ?1 is
// dropped along with the rest of the new row, apart from the two columns set here. SQLite accepts
// this conflict target only if page_id and block_id together have a unique index.
constexpr std::string_view kUpsertBlockLayout =
    db::sql<"INSERT INTO page_prose_layout_items (", kProseLayoutItemColumns,
            ") VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(page_id, block_id) DO UPDATE SET "
            "join_before = excluded.join_before, updated_at = excluded.updated_at">;
constexpr std::string_view kBlockLayout =
    db::sql<"SELECT ", kProseLayoutItemColumns, " FROM page_prose_layout_items WHERE page_id = ?1 AND block_id = ?2">;

Result<PageProseLayoutItem> upsert_block_layout(db::Database& db, std::string_view page_id, std::string_view block_id,
                                                JoinBefore join) {
  TAVRIN_RETURN_IF_ERROR(
      db::run(db, kUpsertBlockLayout, new_uuid_v4(), page_id, block_id, join_before_name(join), now_rfc3339()));
  // Read back because, for an existing item, the stored id and created_at are not the values just
  // bound.
  return db::read_one<PageProseLayoutItem>(db, kBlockLayout, page_id, block_id);
}

// SQLite supplies these times, while layout items get theirs from now_rfc3339. The two text forms
// differ, so they should not be compared as strings.
constexpr std::string_view kUpsertEditorMode =
    "INSERT INTO page_editor_view_configs (id, page_id, mode, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, datetime('now'), datetime('now')) "
    "ON CONFLICT(page_id) DO UPDATE SET mode = excluded.mode, updated_at = datetime('now')";

Result<PageEditorViewConfig> set_page_editor_view_mode(db::Database& db, std::string_view page_id,
                                                       pages::PageEditorMode mode) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpsertEditorMode, new_uuid_v4(), page_id, editor_mode_name(mode)));
  TAVRIN_ASSIGN_OR_RETURN(auto config, get_page_editor_view_config(db, page_id));
  // The upsert has just succeeded, so a row is expected; this check keeps an empty optional from
  // being dereferenced and reports an error instead.
  if (!config) return db::no_rows();
  return std::move(*config);
}

constexpr std::string_view kEditorViewConfig =
    db::sql<"SELECT ", kEditorViewConfigColumns, " FROM page_editor_view_configs WHERE page_id = ?1">;

Result<std::optional<PageEditorViewConfig>> get_page_editor_view_config(db::Database& db, std::string_view page_id) {
  return db::read_optional<PageEditorViewConfig>(db, kEditorViewConfig, page_id);
}

// This read can write, which is why its command entry is not marked read_only.
Result<PageEditorViewConfig> resolve_page_editor_view_config(db::Database& db, std::string_view page_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto stored, get_page_editor_view_config(db, page_id));
  // Nothing is inserted for the default, so reading a page that was never set leaves the table as
  // it was.
  if (!stored) return PageEditorViewConfig{.page_id = std::string(page_id)};
  if (stored->mode == pages::PageEditorMode::kMindmap) {
    // The result is the row after the rewrite, with its new updated_at. The next call finds
    // outline stored and returns it without writing.
    return set_page_editor_view_mode(db, page_id, pages::PageEditorMode::kOutline);
  }
  return std::move(*stored);
}

}  // namespace tavrin::page_layouts

// Per-page state of the prose and editor views: for each block of a page how
// it joins the text before it in prose view (page_prose_layout_items), and
// the editor mode the page was last set to (page_editor_view_configs, whose
// times are SQLite's datetime('now'), "YYYY-MM-DD HH:MM:SS" UTC).
//
// Every operation runs on a connection its caller has locked. Failures carry
// SQLite's own text (an unknown page or block is the foreign-key error).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "db/pages/pages.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::page_layouts {

// How a block joins the text before it: stored as "space", "newline" or
// "paragraph".
enum class JoinBefore { kSpace, kNewline, kParagraph };

struct PageProseLayoutItem {
  std::string id;
  std::string page_id;
  std::string block_id;
  JoinBefore join_before = JoinBefore::kSpace;  // an unknown stored text reads as space
  std::string created_at;
  std::string updated_at;

  bool operator==(const PageProseLayoutItem&) const = default;
};

struct PageEditorViewConfig {
  std::string id;
  std::string page_id;
  pages::PageEditorMode mode = pages::PageEditorMode::kOutline;  // an unknown stored text reads as outline
  std::string created_at;
  std::string updated_at;

  bool operator==(const PageEditorViewConfig&) const = default;
};

inline constexpr db::SqlText kProseLayoutItemColumns = "id, page_id, block_id, join_before, created_at, updated_at";
inline constexpr db::SqlText kEditorViewConfigColumns = "id, page_id, mode, created_at, updated_at";

// Registers the prose layout and editor mode commands.
void register_commands(commands::CommandRegistry& r);

std::string_view join_before_name(JoinBefore join);
std::string_view editor_mode_name(pages::PageEditorMode mode);
// Exactly "space", "newline" or "paragraph"; anything else fails with
// "Invalid join_before: <text>".
Result<JoinBefore> parse_join_before(std::string_view text);

// The page's items in the database's order; none for a page without items.
Result<std::vector<PageProseLayoutItem>> get_page_layouts(db::Database& db, std::string_view page_id);
// Records the block's join: a new item, or the existing one (its id and
// created_at kept) with the new join and update time. Gives the stored item.
Result<PageProseLayoutItem> upsert_block_layout(db::Database& db, std::string_view page_id, std::string_view block_id,
                                                JoinBefore join);

// Records whichever mode it is given (keeping mindmap out of storage is the
// callers' rule) and gives the stored config; a later call keeps the id and
// created_at.
Result<PageEditorViewConfig> set_page_editor_view_mode(db::Database& db, std::string_view page_id,
                                                       pages::PageEditorMode mode);
Result<std::optional<PageEditorViewConfig>> get_page_editor_view_config(db::Database& db, std::string_view page_id);
// What a client is shown for a page: the stored config; the unstored
// default (empty id and times, outline) when there is none; and a stored
// mindmap mode is rewritten to outline first, since the mindmap is never a
// page's remembered editor.
Result<PageEditorViewConfig> resolve_page_editor_view_config(db::Database& db, std::string_view page_id);

}  // namespace tavrin::page_layouts

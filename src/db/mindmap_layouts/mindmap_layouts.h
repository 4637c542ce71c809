// The state a page's mindmap view adds to its blocks: node positions, node
// visuals (a style text and a lock), one settings text, one viewport and
// named snapshots. Style, settings and snapshot texts are the client's JSON,
// stored and returned verbatim. Times are SQLite's datetime('now')
// ("YYYY-MM-DD HH:MM:SS" UTC); a time a caller sends is never stored.
//
// Every operation runs on a connection its caller has locked. Failures carry
// SQLite's own text (an unknown page or block is the foreign-key error).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::mindmap_layouts {

struct MindmapLayout {
  std::string page_id;
  std::string block_id;
  double x = 0.0;
  double y = 0.0;
  std::string updated_at;

  bool operator==(const MindmapLayout&) const = default;
};

struct MindmapNodeVisual {
  std::string page_id;
  std::string block_id;
  std::string style_json;
  bool locked = false;
  std::string updated_at;  // required on input, ignored when saving

  bool operator==(const MindmapNodeVisual&) const = default;
};

struct MindmapViewport {
  std::string page_id;
  double zoom = 1.0;
  double pan_x = 0.0;
  double pan_y = 0.0;
  std::optional<std::string> focus_block_id;
  std::string updated_at;  // required on input, ignored when saving

  bool operator==(const MindmapViewport&) const = default;
};

struct MindmapPositionInput {
  std::string block_id;
  double x = 0.0;
  double y = 0.0;

  bool operator==(const MindmapPositionInput&) const = default;
};

struct MindmapSnapshot {
  std::string id;
  std::string page_id;
  std::string name;
  std::string state_json;
  std::string created_at;

  bool operator==(const MindmapSnapshot&) const = default;
};

inline constexpr db::SqlText kMindmapLayoutColumns = "page_id, block_id, x, y, updated_at";
inline constexpr db::SqlText kMindmapVisualColumns = "page_id, block_id, style_json, locked, updated_at";
inline constexpr db::SqlText kMindmapViewportColumns = "page_id, zoom, pan_x, pan_y, focus_block_id, updated_at";
inline constexpr db::SqlText kMindmapSnapshotColumns = "id, page_id, name, state_json, created_at";

// Registers the mindmap commands.
void register_commands(commands::CommandRegistry& r);

// The page's positions and visuals, by block id; empty for a page never
// saved.
Result<std::vector<MindmapLayout>> get_mindmap_layouts(db::Database& db, std::string_view page_id);
Result<std::vector<MindmapNodeVisual>> get_mindmap_visuals(db::Database& db, std::string_view page_id);
// None when the page has no row (never the column defaults).
Result<std::optional<std::string>> get_mindmap_settings(db::Database& db, std::string_view page_id);
Result<std::optional<MindmapViewport>> get_mindmap_viewport(db::Database& db, std::string_view page_id);

// Upserts the listed positions in list order (a block named twice: the
// later wins); other positions stay. All or nothing, in one transaction (a
// savepoint when nested). Block ids are not matched against the page.
Status save_mindmap_positions(db::Database& db, std::string_view page_id,
                              const std::vector<MindmapPositionInput>& positions);
// Single-row upserts; the record's updatedAt is not stored.
Status save_mindmap_visual(db::Database& db, const MindmapNodeVisual& visual);
Status save_mindmap_settings(db::Database& db, std::string_view page_id, std::string_view settings_json);
Status save_mindmap_viewport(db::Database& db, const MindmapViewport& viewport);

// The page's snapshots, newest first (those of one second in no set order).
Result<std::vector<MindmapSnapshot>> list_mindmap_snapshots(db::Database& db, std::string_view page_id);
// A new snapshot; neither the name nor the state is checked.
Result<MindmapSnapshot> create_mindmap_snapshot(db::Database& db, std::string_view page_id, std::string_view name,
                                                std::string_view state_json);
// True when a snapshot was deleted.
Result<bool> delete_mindmap_snapshot(db::Database& db, std::string_view id);

}  // namespace tavrin::mindmap_layouts

// The mindmap operations declared once for their commands and actions:
// argument records, the facts of each door, the bodies. The commands that
// read a whole record argument (a visual, a viewport, positions) keep their
// handlers.
#include "db/mindmap_layouts/mindmap_layouts_ops.h"

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "common/json_reader.h"
#include "db/mindmap_layouts/mindmap_layouts.h"
#include "db/mindmap_layouts/mindmap_layouts_json.h"

namespace tavrin::mindmap_layouts {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

// ---- settings and snapshots ----

// The settings and the snapshot's state are the client's texts.
struct SettingsArgs {
  std::string page_id;
  // Passed to save_mindmap_settings as it came; this file does not parse it or put any rule on its
  // syntax.
  std::string settings_json;
};

// Ties the JSON keys to the members of SettingsArgs. The table below pairs this function with
// save_settings_body, so both must use the same argument record.
const RecordShape<SettingsArgs>& settings_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<SettingsArgs>("struct SaveMindmapSettingsArgs");
    // Fields are read in the order they are declared, which decides the error a caller sees first:
    // for an empty object it is the missing pageId, not the missing settingsJson.
    s->field<&SettingsArgs::page_id>("pageId", Presence::kRequired)
        .field<&SettingsArgs::settings_json>("settingsJson", Presence::kRequired);
    return s;
  }();
  return *s;
}

Status save_settings_body(db::Database& db, const SettingsArgs& a) {
  return save_mindmap_settings(db, a.page_id, a.settings_json);
}

struct SnapshotArgs {
  std::string page_id;
  std::string name;
  std::string state_json;
};

// The three keys follow the order in which create_snapshot_body passes the members on. Since name
// and state are both strings, a mix-up between them would still compile.
const RecordShape<SnapshotArgs>& snapshot_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<SnapshotArgs>("struct CreateMindmapSnapshotArgs");
    s->field<&SnapshotArgs::page_id>("pageId", Presence::kRequired)
        .field<&SnapshotArgs::name>("name", Presence::kRequired)
        .field<&SnapshotArgs::state_json>("stateJson", Presence::kRequired);
    return s;
  }();
  return *s;
}

// The arguments hold no id, so the returned record is how a caller learns the one that
// delete_mindmap_snapshot needs. For the same reason the create entry below names no entity_key:
// no argument identifies the new row.
Result<MindmapSnapshot> create_snapshot_body(db::Database& db, const SnapshotArgs& a) {
  return create_mindmap_snapshot(db, a.page_id, a.name, a.state_json);
}

// A record for a single key, which lets the delete go through declare with its action facts, like
// the other writes in the table.
struct SnapshotIdArgs {
  std::string id;
};

const RecordShape<SnapshotIdArgs>& snapshot_id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<SnapshotIdArgs>("struct MindmapSnapshotIdArgs");
    s->field<&SnapshotIdArgs::id>("id", Presence::kRequired);
    return s;
  }();
  return *s;
}

// The command answers whether a row went; the action does not say.
Result<bool> delete_snapshot_body(db::Database& db, const SnapshotIdArgs& a) {
  // The status and the bool answer different questions: an ok Result holding false means that no
  // row was deleted, while a failed Result means that the call itself did not succeed.
  return delete_mindmap_snapshot(db, a.id);
}

// Shared by the create and delete entries, so that both name the same entity for their actions.
constexpr std::string_view kSnapshotsTable = "page_mindmap_snapshots";

// The reads bind a database function directly to its one pageId argument, are marked read_only and
// have no action fields. The writes go through declare with a shape and a body, and also describe
// an action. An entity_key has to be a key of the entry's own shape, pageId for the settings and
// id for the delete, so renaming a key in a shape means renaming it here too.
constexpr ops::OperationEntry kMindmapOperations[] = {
    ops::call_with<&get_mindmap_layouts, "pageId">({
        .name = "get_mindmap_layouts",
        .summary = "Read a page's mindmap node positions.",
        .read_only = true,
    }),
    ops::call_with<&get_mindmap_visuals, "pageId">({
        .name = "get_mindmap_visuals",
        .summary = "Read a page's mindmap node styles and locks.",
        .read_only = true,
    }),
    ops::call_with<&list_mindmap_snapshots, "pageId">({
        .name = "list_mindmap_snapshots",
        .summary = "List a page's mindmap snapshots, newest first.",
        .read_only = true,
    }),
    ops::call_with<&get_mindmap_settings, "pageId">({
        .name = "get_mindmap_settings",
        .summary = "Read a page's mindmap settings text, or null.",
        .read_only = true,
    }),
    ops::call_with<&get_mindmap_viewport, "pageId">({
        .name = "get_mindmap_viewport",
        .summary = "Read a page's mindmap viewport, or null.",
        .read_only = true,
    }),
    declare<&settings_shape, &save_settings_body>({
        .name = "save_mindmap_settings",
        .summary = "Store a page's mindmap settings text.",
        .action_id = "mindmaps.saveSettings",
        .action_title = "Save mindmap settings",
        .action_description = "Save mindmap settings.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = "page_mindmap_settings",
        .entity_key = "pageId",
    }),
    declare<&snapshot_shape, &create_snapshot_body>({
        .name = "create_mindmap_snapshot",
        .summary = "Store a named copy of a page's mindmap state.",
        .action_id = "mindmaps.createSnapshot",
        .action_title = "Create mindmap snapshot",
        .action_description = "Create a mindmap snapshot.",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kSnapshotsTable,
    }),
    declare<&snapshot_id_shape, &delete_snapshot_body>({
        .name = "delete_mindmap_snapshot",
        .summary = "Delete a mindmap snapshot; true when one was deleted.",
        .action_id = "mindmaps.deleteSnapshot",
        .action_title = "Delete mindmap snapshot",
        .action_description = "Delete a mindmap snapshot.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kSnapshotsTable,
        .entity_key = "id",
    }),
};

}  // namespace

// The array sits in the unnamed namespace, so other files reach it through this function. It has
// static storage, so the span stays valid for the whole run without a copy. register_commands adds
// these entries first and the record commands after them.
std::span<const ops::OperationEntry> operations() {
  return kMindmapOperations;
}

}  // namespace tavrin::mindmap_layouts

// The supertag view operations declared once for their commands and
// actions: argument records, the facts of each door, the bodies. The
// configuration travels as JSON text; an object is no text.
#include "db/supertag_views/supertag_views_ops.h"

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "common/json_reader.h"
#include "db/supertag_views/supertag_views.h"
#include "db/supertag_views/supertag_views_json.h"

namespace tavrin::supertag_views {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

// Declares the supertag view operations as one constant table that joins argument shapes, bodies
// and descriptive facts. For the writes, a shape describes how the arguments fill a record, and
// the body passes that record's members to the matching database function. Listing needs neither
// record nor body, because call_with names the database function and its single argument directly.
// The shapes are built on first use and kept for the life of the process.
constexpr std::string_view kViewsTable = "supertag_views";

struct NewViewArgs {
  std::string supertag_id;
  std::string name;
  std::string config;
};

// All three keys are required, so a caller that wants an empty configuration has to send "{}"
// itself.
const RecordShape<NewViewArgs>& new_view_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<NewViewArgs>("struct CreateSupertagViewArgs");
    s->field<&NewViewArgs::supertag_id>("supertagId", Presence::kRequired)
        .field<&NewViewArgs::name>("name", Presence::kRequired)
        .field<&NewViewArgs::config>("config", Presence::kRequired);
    return s;
  }();
  return *s;
}

Result<SupertagView> create_view_body(db::Database& db, const NewViewArgs& a) {
  return create_supertag_view(db, a.supertag_id, a.name, a.config);
}

// A view by its id, with what a change gives (the deletion reads the id
// alone).
struct ViewArgs {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> config;
};

// Shares its record with the update but registers only the id, so name and config stay empty for a
// deletion. field() gives back the shape it was called on, which is why the address of its result
// is the allocated object.
const RecordShape<ViewArgs>& view_id_shape() {
  static const auto* s =
      &(new RecordShape<ViewArgs>("struct SupertagViewIdArgs"))->field<&ViewArgs::id>("id", Presence::kRequired);
  return *s;
}

// An absent optional key leaves its member empty, and update_supertag_view takes empty as not
// given: id with config changes the configuration alone, while id by itself runs no statement.
const RecordShape<ViewArgs>& view_change_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<ViewArgs>("struct UpdateSupertagViewArgs");
    s->field<&ViewArgs::id>("id", Presence::kRequired)
        .field<&ViewArgs::name>("name", Presence::kOptional)
        .field<&ViewArgs::config>("config", Presence::kOptional);
    return s;
  }();
  return *s;
}

Status update_view_body(db::Database& db, const ViewArgs& a) {
  return update_supertag_view(db, a.id, a.name, a.config);
}

Status delete_view_body(db::Database& db, const ViewArgs& a) {
  return delete_supertag_view(db, a.id);
}

// Listing is marked read-only and has no action fields; the three writes carry them. Update and
// delete name "id" as the argument that identifies the row, while create has no entity_key because
// its id is made during the call and is not among its arguments.
constexpr ops::OperationEntry kViewOperations[] = {
    ops::call_with<&list_supertag_views, "supertagId">({
        .name = "list_supertag_views",
        .summary = "List a supertag's display views, oldest first.",
        .read_only = true,
    }),
    declare<&new_view_shape, &create_view_body>({
        .name = "create_supertag_view",
        .summary = "Add a named display view to a supertag.",
        .action_id = "supertagViews.create",
        .action_title = "创建标签视图",
        .action_description = "Create a supertag view.",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kViewsTable,
    }),
    declare<&view_change_shape, &update_view_body>({
        .name = "update_supertag_view",
        .summary = "Rename a supertag view or replace its configuration.",
        .action_id = "supertagViews.update",
        .action_title = "更新标签视图",
        .action_description = "Update a supertag view.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kViewsTable,
        .entity_key = "id",
    }),
    declare<&view_id_shape, &delete_view_body>({
        .name = "delete_supertag_view",
        .summary = "Delete a supertag view.",
        .action_id = "supertagViews.delete",
        .action_title = "删除标签视图",
        .action_description = "Delete a supertag view.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kViewsTable,
        .entity_key = "id",
    }),
};

}  // namespace

// The span refers to a constant with static storage, so callers may keep it.
std::span<const ops::OperationEntry> operations() {
  return kViewOperations;
}

}  // namespace tavrin::supertag_views

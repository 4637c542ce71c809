// Supertag commands: the change of a supertag, the blocks of a supertag and
// the person search, declared here, and the area's declared operations
// (supertags_ops.h).
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "common/json_reader.h"
#include "db/blocks/blocks.h"
#include "db/blocks/blocks_json.h"
#include "db/supertags/supertags.h"
#include "db/supertags/supertags_json.h"
#include "db/supertags/supertags_ops.h"

namespace tavrin::supertags {

namespace {

using jsonr::Presence;

// The parent comes first: clearParentId true clears it whatever parentId
// holds; otherwise a present parentId sets it when a string and clears it
// for any other value (null included); without either the parent stays.
// The reference names parentId's type as the clients send it.
struct SupertagChangeArgs {
  std::optional<bool> clear_parent_id;
  std::optional<json> parent_id;
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::optional<std::string> config;
  std::optional<bool> pinned;
};

const jsonr::RecordShape<SupertagChangeArgs>& supertag_change_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<SupertagChangeArgs>("struct UpdateSupertagArgs");
    s->field<&SupertagChangeArgs::clear_parent_id>("clearParentId", Presence::kOptional)
        .field<&SupertagChangeArgs::parent_id>("parentId", Presence::kOptional)
        .schema(R"({"type":"string"})")
        .field<&SupertagChangeArgs::id>("id", Presence::kRequired)
        .field<&SupertagChangeArgs::name>("name", Presence::kOptional)
        .field<&SupertagChangeArgs::color>("color", Presence::kOptional)
        .field<&SupertagChangeArgs::icon>("icon", Presence::kOptional)
        .field<&SupertagChangeArgs::config>("config", Presence::kOptional)
        .field<&SupertagChangeArgs::pinned>("pinned", Presence::kOptional);
    return s;
  }();
  return *s;
}

Result<Supertag> supertag_change_body(db::Database& db, const SupertagChangeArgs& a) {
  SupertagUpdate update{.name = a.name, .color = a.color, .icon = a.icon, .config = a.config, .pinned = a.pinned};
  if (a.clear_parent_id.value_or(false)) {
    update.parent = ParentChange::clear();
  } else if (a.parent_id) {
    update.parent =
        a.parent_id->is_string() ? ParentChange::set(a.parent_id->get<std::string>()) : ParentChange::clear();
  }
  return update_supertag(db, a.id, update);
}

constexpr ops::OperationEntry kSupertagCalls[] = {
    ops::declare<&supertag_change_shape, &supertag_change_body>({
        .name = "update_supertag",
        .summary = "Change a supertag's name, colour, icon, parent, configuration or pinned flag.",
    }),
    // Only JSON true includes the descendant supertags.
    ops::declare_text<&ops::key_shape<"supertagId", "?includeDescendants:bool">,
                      [](db::Database& db, const std::string& supertag_id,
                         std::optional<bool> descendants) -> Result<std::string> {
      TAVRIN_ASSIGN_OR_RETURN(auto list, get_blocks_by_supertag(db, supertag_id, descendants.value_or(false)));
      return blocks::blocks_value_text(list);
    }>({
        .name = "get_blocks_by_supertag",
        .summary = "Blocks carrying a supertag, optionally or any of its descendant supertags.",
        .read_only = true,
    }),
    ops::call_with<&search_person_blocks, "query">({
        .name = "search_person_blocks",
        .summary = "Up to ten blocks tagged as persons whose text contains the query, newest first.",
        .read_only = true,
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  commands::add_operations(r, kSupertagCalls);
}

}  // namespace tavrin::supertags

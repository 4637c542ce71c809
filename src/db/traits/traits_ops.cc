// The trait operations declared once for their commands and tools:
// argument records, the facts of each door, the bodies.
//
// Creating a trait is declared with its command only (traits_commands.cc);
// its tool requires the fields and words their refusal otherwise. Changing
// and attaching stay with their handlers: at each door they read a list of
// field records before the ids with a presence of their own. Detaching's
// command requires `force` and is declared apart (traits_commands.cc); its
// tool, built from here, reads an absent one as false.
#include "db/traits/traits_ops.h"

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "common/json_reader.h"
#include "db/traits/traits.h"
#include "db/traits/traits_json.h"

namespace tavrin::traits {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::declare;

// ---- the catalogue ----

Result<std::vector<Trait>> list_traits_body(db::Database& db, const ops::NoArgs&) {
  return list_traits(db);
}

Status delete_trait_body(db::Database& db, const TraitIdArgs& a) {
  return delete_trait(db, a.id);
}

// ---- a supertag's traits ----

struct TraitPlacementArgs {
  std::string supertag_id;
  std::string trait_id;
};

const RecordShape<TraitPlacementArgs>& trait_placement_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<TraitPlacementArgs>("struct TraitPlacementArgs");
    s->field<&TraitPlacementArgs::supertag_id>("supertagId", Presence::kRequired)
        .field<&TraitPlacementArgs::trait_id>("traitId", Presence::kRequired);
    return s;
  }();
  return *s;
}

Result<TraitRemovalImpact> preview_removal_body(db::Database& db, const TraitPlacementArgs& a) {
  return preview_trait_removal(db, a.supertag_id, a.trait_id);
}

// Only JSON true forces the removal of stored data.
struct DetachArgs : TraitPlacementArgs {
  bool force = false;
};

const RecordShape<DetachArgs>& detach_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<DetachArgs>("struct DetachTraitArgs");
    s->field<&DetachArgs::supertag_id>("supertagId", Presence::kRequired)
        .field<&DetachArgs::trait_id>("traitId", Presence::kRequired)
        .field<&DetachArgs::force>("force", Presence::kDefault)
        .schema(R"({"type":"boolean","default":false})");
    return s;
  }();
  return *s;
}

Result<TraitRemovalImpact> detach_body(db::Database& db, const DetachArgs& a) {
  return detach_trait_from_supertag(db, a.supertag_id, a.trait_id, a.force);
}

constexpr ops::OperationEntry kTraitOperations[] = {
    declare<&ops::no_args_shape, &list_traits_body>({
        .name = "list_traits",
        .summary = "List all traits with their contributed fields, built-in traits first.",
        .read_only = true,
        .tool_description = "List reusable capability Traits and their contributed fields, versions, validations, "
                            "actions, and layout fragments.",
        .tool_groups = "traits_schema",
    }),
    // The tool answers what it deleted: it keeps a body of its own over
    // this record.
    declare<&trait_id_shape, &delete_trait_body>({
        .name = "delete_trait",
        .summary = "Delete a custom trait that no supertag carries.",
        .tool_description = "Delete a custom Trait that is not attached anywhere. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "traits_schema",
        .preview = {.kind = "delete_trait"},
    }),
    declare<&trait_placement_shape, &preview_removal_body>({
        .name = "preview_trait_removal",
        .summary = "What detaching a trait from a supertag would delete; changes nothing.",
        .read_only = true,
        .tool_description = "Preview field values and workflow history affected by removing a Trait from a Supertag.",
        .tool_groups = "traits_schema",
    }),
    declare<&detach_shape, &detach_body>({
        .name = "detach_trait",
        .tool_description = "Remove a Trait and its contributed fields. Call preview_trait_removal first; force is "
                            "required when stored data exists. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "traits_schema",
        .preview = {.kind = "detach_trait"},
        .command_door = false,
    }),
    ops::call_with<&get_supertag_trait_ids, "supertagId">({
        .name = "get_supertag_trait_ids",
        .summary = "The ids of the traits attached to a supertag.",
        .read_only = true,
    }),
};

}  // namespace

std::span<const ops::OperationEntry> operations() {
  return kTraitOperations;
}

const RecordShape<TraitIdArgs>& trait_id_shape() {
  static const auto* s =
      &(new RecordShape<TraitIdArgs>("struct TraitIdArgs"))->field<&TraitIdArgs::id>("id", Presence::kRequired);
  return *s;
}

}  // namespace tavrin::traits

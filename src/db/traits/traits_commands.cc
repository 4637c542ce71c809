// Trait commands: the catalogue (list, create, update, delete), the traits
// of a supertag, and attaching, previewing and detaching. Listing,
// deleting, previewing and the traits of a supertag are declared in
// traits_ops.h. Creating, changing and attaching are declared below, apart
// from their tools, which read their lists of records with wording of their
// own (and require them, or refuse null). Detaching is declared
// below, apart from its tool, because the command requires `force` and the
// tool does not.
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "common/json_reader.h"
#include "db/traits/traits.h"
#include "db/traits/traits_json.h"
#include "db/traits/traits_ops.h"

namespace tavrin::traits {

namespace {

// The fields come first: a present list (null included) that does not
// read is refused before the name is looked at; an absent one is none. A
// present config is taken as it is, null included.
struct CreateTraitArgs {
  std::vector<TraitFieldInput> fields;
  std::string name;
  std::string description;
  json config = json::object();
};

const jsonr::RecordShape<CreateTraitArgs>& create_trait_shape() {
  static const auto* s = [] {
    using jsonr::Presence;
    auto* s = new jsonr::RecordShape<CreateTraitArgs>("struct CreateTraitArgs");
    s->field<&CreateTraitArgs::fields>("fields", Presence::kDefault)
        .argument()
        .field<&CreateTraitArgs::name>("name", Presence::kRequired)
        .field<&CreateTraitArgs::description>("description", Presence::kDefault)
        .field<&CreateTraitArgs::config>("config", Presence::kDefault)
        .note("any value, stored with the trait as given");
    return s;
  }();
  return *s;
}

Result<Trait> create_trait_body(db::Database& db, const CreateTraitArgs& a) {
  return create_trait(db, a.name, a.description, a.config, a.fields);
}

constexpr ops::OperationEntry kTraitCreation[] = {
    ops::declare<&create_trait_shape, &create_trait_body>({
        .name = "create_trait",
        .summary = "Create a custom trait with its contributed fields.",
    }),
};

// A change reads its fields first too, so a list that does not read is
// refused before a missing id; absent or null `fields` and `config` keep
// the stored ones.
struct UpdateTraitArgs {
  std::optional<std::vector<TraitFieldInput>> fields;
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<json> config;
};

const jsonr::RecordShape<UpdateTraitArgs>& update_trait_shape() {
  static const auto* s = [] {
    using jsonr::Presence;
    auto* s = new jsonr::RecordShape<UpdateTraitArgs>("struct UpdateTraitArgs");
    s->field<&UpdateTraitArgs::fields>("fields", Presence::kOptional)
        .argument()
        .note("replaces the contributed fields, refused while the trait is attached; absent or null: the stored ones")
        .field<&UpdateTraitArgs::id>("id", Presence::kRequired)
        .field<&UpdateTraitArgs::name>("name", Presence::kOptional)
        .field<&UpdateTraitArgs::description>("description", Presence::kOptional)
        .field<&UpdateTraitArgs::config>("config", Presence::kOptional)
        .note("any value, stored with the trait as given; null or absent: the stored one");
    return s;
  }();
  return *s;
}

Result<Trait> update_trait_body(db::Database& db, const UpdateTraitArgs& a) {
  TraitUpdate update{a.name, a.description, a.config, a.fields};
  if (update.config && update.config->is_null()) update.config.reset();
  return update_trait(db, a.id, update);
}

// Overrides come first too; absent or null ones are none.
struct AttachTraitArgs {
  std::optional<std::vector<TraitFieldOverride>> overrides;
  std::string supertag_id;
  std::string trait_id;
};

const jsonr::RecordShape<AttachTraitArgs>& attach_trait_shape() {
  static const auto* s = [] {
    using jsonr::Presence;
    auto* s = new jsonr::RecordShape<AttachTraitArgs>("struct AttachTraitArgs");
    s->field<&AttachTraitArgs::overrides>("fieldOverrides", Presence::kOptional)
        .argument()
        .note("changes to the contributed fields on this supertag, the first for a namespace counting")
        .field<&AttachTraitArgs::supertag_id>("supertagId", Presence::kRequired)
        .field<&AttachTraitArgs::trait_id>("traitId", Presence::kRequired);
    return s;
  }();
  return *s;
}

Status attach_trait_body(db::Database& db, const AttachTraitArgs& a) {
  return attach_trait_to_supertag(db, a.supertag_id, a.trait_id, a.overrides.value_or(std::vector<TraitFieldOverride>()));
}

constexpr ops::OperationEntry kTraitChanges[] = {
    ops::declare<&update_trait_shape, &update_trait_body>({
        .name = "update_trait",
        .summary = "Change a custom trait's name, description, configuration or fields; raises its version.",
    }),
    ops::declare<&attach_trait_shape, &attach_trait_body>({
        .name = "attach_trait",
        .summary = "Attach a trait to a supertag, defining its contributed fields with optional overrides.",
    }),
};

struct DetachCommandArgs {
  std::string supertag_id;
  std::string trait_id;
  bool force = false;
};

const jsonr::RecordShape<DetachCommandArgs>& detach_command_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<DetachCommandArgs>("struct DetachTraitArgs");
    s->field<&DetachCommandArgs::supertag_id>("supertagId", jsonr::Presence::kRequired)
        .field<&DetachCommandArgs::trait_id>("traitId", jsonr::Presence::kRequired)
        .field<&DetachCommandArgs::force>("force", jsonr::Presence::kRequired);
    return s;
  }();
  return *s;
}

constexpr ops::OperationEntry kTraitCommandOperations[] = {
    ops::declare<&detach_command_shape, [](db::Database& db, const DetachCommandArgs& a) {
      return detach_trait_from_supertag(db, a.supertag_id, a.trait_id, a.force);
    }>({
        .name = "detach_trait",
        .summary = "Detach a trait from a supertag, deleting its fields; data needs force.",
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  commands::add_operations(r, kTraitCreation);
  commands::add_operations(r, kTraitChanges);
  commands::add_operations(r, kTraitCommandOperations);
}

}  // namespace tavrin::traits

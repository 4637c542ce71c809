// Trait commands: the catalogue (list, create, update, delete), the traits
// of a supertag, and attaching, previewing and detaching. Listing,
// deleting, previewing and the traits of a supertag are declared in
// traits_ops.h. Creating is declared below, apart from its tool, which
// requires the fields and reads them with wording of its own. Changing and
// attaching read their arguments here: a null list of records stands for
// none there, which a record member cannot say. Detaching is declared
// below, apart from its tool, because the command requires `force` and the
// tool does not.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "common/json_reader.h"
#include "db/traits/traits.h"
#include "db/traits/traits_json.h"
#include "db/traits/traits_ops.h"

namespace tavrin::traits {

namespace {

using commands::CommandContext;

// A list of records read by the JSON reader; its message is the error.
template <class T>
Result<std::vector<T>> read_records(const json& value) {
  std::vector<T> out;
  Status st = jsonr::read_value(
      value, [&](jsonr::Reader& r) { return r.read(record_shape(static_cast<const T*>(nullptr)), out); });
  if (!st.ok()) return st;
  return out;
}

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
        .field<&CreateTraitArgs::config>("config", Presence::kDefault);
    return s;
  }();
  return *s;
}

Result<Trait> create_trait_body(db::Database& db, const CreateTraitArgs& a) {
  return create_trait(db, a.name, a.description, a.config, a.fields);
}

const ops::OperationEntry kTraitCreation[] = {
    ops::declare<&create_trait_shape, &create_trait_body>({
        .name = "create_trait",
        .summary = "Create a custom trait with its contributed fields.",
    }),
};

// Absent or null `fields` and `config` keep the stored ones.
Result<json> handle_update_trait(CommandContext& ctx, const json& args) {
  TraitUpdate update;
  if (const json* v = args::find(args, "fields"); v != nullptr && !v->is_null()) {
    TAVRIN_ASSIGN_OR_RETURN(update.fields, read_records<TraitFieldInput>(*v));
  }
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  update.name = args::optional_string(args, "name");
  update.description = args::optional_string(args, "description");
  if (const json* v = args::find(args, "config"); v != nullptr && !v->is_null()) update.config = *v;
  return commands::reply(update_trait(ctx.db(), id, update));
}

Result<json> handle_attach_trait(CommandContext& ctx, const json& args) {
  std::vector<TraitFieldOverride> overrides;
  if (const json* v = args::find(args, "fieldOverrides"); v != nullptr && !v->is_null()) {
    TAVRIN_ASSIGN_OR_RETURN(overrides, read_records<TraitFieldOverride>(*v));
  }
  TAVRIN_ASSIGN_OR_RETURN(auto supertag_id, args::require_string(args, "supertagId"));
  TAVRIN_ASSIGN_OR_RETURN(auto trait_id, args::require_string(args, "traitId"));
  return commands::reply(attach_trait_to_supertag(ctx.db(), supertag_id, trait_id, overrides));
}

const ops::OperationEntry kTraitCommandOperations[] = {
    ops::call_with<&detach_trait_from_supertag, "supertagId", "traitId", "force:bool">({
        .name = "detach_trait",
        .summary = "Detach a trait from a supertag, deleting its fields; data needs force.",
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  commands::add_operations(r, kTraitCreation);
  r.add({.name = "update_trait",
         .summary = "Change a custom trait's name, description, configuration or fields; raises its version.",
         .handler = handle_update_trait});
  r.add({.name = "attach_trait",
         .summary = "Attach a trait to a supertag, defining its contributed fields with optional overrides.",
         .handler = handle_attach_trait});
  commands::add_operations(r, kTraitCommandOperations);
}

}  // namespace tavrin::traits

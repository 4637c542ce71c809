// The trait records (members, keys, rows) and their JSON forms.
#include "db/traits/traits_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/supertags/supertags_json.h"

namespace tavrin::traits {

namespace {

using jsonr::Presence;

// Shared by the field and trait shapes below, whose records both have a `config` member. An error
// from reading the column is passed on; a text that does not parse is not an error.
template <class T>
Status read_config_column(const RowReader& row, int i, T& t) {
  // Stays empty for a NULL column, so NULL and stored text take the same path through the parser.
  std::string text;
  if (!row.is_null(i)) TAVRIN_RETURN_IF_ERROR(row.read(i, text));
  auto parsed = supertags::parse_config_text(text);
  // A failed parse becomes JSON null, so one bad configuration does not stop the rest of its row
  // from being read.
  t.config = parsed ? std::move(*parsed) : json(nullptr);
  return Status();
}

}  // namespace

// Works on its own copy of the supertag field documentation, so the narrowing here is local to
// traits.
jsonr::ArgDoc trait_field_config_doc() {
  jsonr::ArgDoc doc = supertags::field_config_doc();
  // Keeps a variant only if its `when` list is exactly the one entry kFieldWorkflow. A list naming
  // workflow and a second type compares unequal and is dropped too.
  std::erase_if(doc.variants, [](const jsonr::ArgVariant& v) {
    return v.when != std::vector<std::string>{std::string(supertags::kFieldWorkflow)};
  });
  doc.note =
      "the materialised field's configuration: a `workflow` field's holds its states as below; the other "
      "types' is kept as given; null: none";
  return doc;
}

// The pointer only selects the overload and is never read, so a null of the right type will do.
const jsonr::RecordShape<TraitFieldDefinition>& record_shape(const TraitFieldDefinition*) {
  // Built on the first call, once even with concurrent callers, and never deleted, so the returned
  // reference stays valid until the process ends.
  static const auto* shape = [] {
    using F = TraitFieldDefinition;
    auto* s = new jsonr::RecordShape<F>("struct TraitFieldDefinition");
    // The seven fields stand in the same order as the seven names in kTraitFieldColumns; a change
    // to one list needs the same change in the other.
    s->field<&F::id>("id", Presence::kRequired)
        .field<&F::trait_id>("traitId", Presence::kRequired)
        .field<&F::namespace_>("namespace", Presence::kRequired)
        .field<&F::name>("name", Presence::kRequired)
        .field<&F::field_type>("fieldType", Presence::kRequired)
        .field<&F::config>("config", Presence::kRequired)
        .column_reader(read_config_column<F>)
        .field<&F::position>("position", Presence::kRequired)
        .columns(kTraitFieldColumns.view());
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<Trait>& record_shape(const Trait*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Trait>("struct Trait");
    // The first six fields match kTraitColumns in order. `fields` comes last and has no column
    // there, so a trait's row alone does not supply its contributed fields.
    s->field<&Trait::id>("id", Presence::kRequired)
        .field<&Trait::name>("name", Presence::kRequired)
        .field<&Trait::description>("description", Presence::kRequired)
        .field<&Trait::version>("version", Presence::kRequired)
        .field<&Trait::config>("config", Presence::kRequired)
        .column_reader(read_config_column<Trait>)
        .field<&Trait::built_in>("builtIn", Presence::kRequired)
        .field<&Trait::fields>("fields", Presence::kRequired)
        .columns(kTraitColumns.view());
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<TraitFieldInput>& record_shape(const TraitFieldInput*) {
  static const auto* shape = [] {
    using I = TraitFieldInput;
    auto* s = new jsonr::RecordShape<I>("struct TraitFieldInput");
    // This order is also that of the array form, so moving a field changes what existing arrays
    // mean. Only `config` may be left out.
    s->field<&I::namespace_>("namespace", Presence::kRequired)
        .note("names the field within its trait, as overrides name it")
        .field<&I::name>("name", Presence::kRequired)
        .note("the materialised field's name")
        .field<&I::field_type>("fieldType", Presence::kRequired)
        .one_of(kTraitFieldTypes)
        .field<&I::config>("config", Presence::kOptional)
        .described_by(&trait_field_config_doc);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<TraitFieldOverride>& record_shape(const TraitFieldOverride*) {
  static const auto* shape = [] {
    using O = TraitFieldOverride;
    auto* s = new jsonr::RecordShape<O>("struct TraitFieldOverride");
    // Only the namespace is required, since it finds the contributed field. Unlike the input
    // record, `fieldType` has no one_of list here.
    s->field<&O::namespace_>("namespace", Presence::kRequired)
        .note("the contributed field it changes")
        .field<&O::name>("name", Presence::kOptional)
        .note("its name on this supertag, not empty")
        .field<&O::field_type>("fieldType", Presence::kOptional)
        .note("may only repeat the contributed type")
        .field<&O::config>("config", Presence::kOptional)
        .note("members laid over the contributed configuration, one level deep");
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<TraitRemovalImpact>& record_shape(const TraitRemovalImpact*) {
  static const auto* shape = [] {
    using R = TraitRemovalImpact;
    auto* s = new jsonr::RecordShape<R>("struct TraitRemovalImpact");
    // Has no column list, unlike the trait and field shapes: the record is a computed result, not
    // a stored row.
    s->field<&R::trait_id>("traitId", Presence::kRequired)
        .field<&R::supertag_id>("supertagId", Presence::kRequired)
        .field<&R::materialized_field_ids>("materializedFieldIds", Presence::kRequired)
        .field<&R::stored_value_count>("storedValueCount", Presence::kRequired)
        .field<&R::workflow_event_count>("workflowEventCount", Presence::kRequired);
    return s;
  }();
  return *shape;
}

}  // namespace tavrin::traits

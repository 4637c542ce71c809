// The tagging and template field records (members, keys) and their JSON
// forms.
#include "db/supertags/tagging_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/blocks/blocks_json.h"
#include "db/supertags/field_values_json.h"

namespace tavrin::supertags {

namespace {
using jsonr::Presence;
}  // namespace

// Ties each tagging and template field struct to its JSON keys through one table per struct,
// picked by overload on a pointer argument that serves only as a type tag, so null is fine. A
// table is built on the first call and shared by later ones. The last two functions run the stored
// value's table in both directions, writing the record as text and parsing such text back.
// Changing that table, or the selection table nested in it, therefore changes how values already
// in the database are read.
const jsonr::RecordShape<SupertagRemovalPreview>& record_shape(const SupertagRemovalPreview*) {
  // The initialiser runs once even when first calls race, and the shape is never deleted, so the
  // returned reference stays valid until the process ends.
  static const auto* shape = [] {
    using P = SupertagRemovalPreview;
    auto* s =
        new jsonr::RecordShape<P>("struct SupertagRemovalPreview");
    s->field<&P::block_id>("blockId", Presence::kRequired)
        .field<&P::supertag_id>("supertagId", Presence::kRequired)
        .field<&P::field_value_count>("fieldValueCount", Presence::kRequired)
        .field<&P::has_inline_anchor>("hasInlineAnchor", Presence::kRequired)
        .field<&P::template_child_count>("templateChildCount", Presence::kRequired)
        .field<&P::retain_template_children>("retainTemplateChildren", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<TemplateDef>& record_shape(const TemplateDef*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<TemplateDef>("struct TemplateDef");
    // Positional arrays are read as well as objects, so the order of these calls is part of the
    // format: content first, heading second.
    s->field<&TemplateDef::content>("content", Presence::kRequired)
        .field<&TemplateDef::heading>("heading", Presence::kDefault);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<TemplateFieldOption>& record_shape(const TemplateFieldOption*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<TemplateFieldOption>("struct TemplateFieldOption");
    s->field<&TemplateFieldOption::id>("id", Presence::kRequired)
        .field<&TemplateFieldOption::label>("label", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<TemplateFieldSelection>& record_shape(const TemplateFieldSelection*) {
  static const auto* shape = [] {
    using S = TemplateFieldSelection;
    auto* s =
        new jsonr::RecordShape<S>("struct TemplateFieldSelection");
    s->field<&S::template_block_id>("templateBlockId", Presence::kRequired)
        .field<&S::label>("label", Presence::kRequired)
        .field<&S::generated_root_block_id>("generatedRootBlockId", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<TemplateFieldStoredValue>& record_shape(const TemplateFieldStoredValue*) {
  static const auto* shape = [] {
    using V = TemplateFieldStoredValue;
    auto* s =
        new jsonr::RecordShape<V>("struct TemplateFieldStoredValue");
    // The version is carried along but not compared with anything by read_template_field_value.
    s->field<&V::version>("version", Presence::kRequired).field<&V::selections>("selections", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<TemplateFieldChangeResult>& record_shape(const TemplateFieldChangeResult*) {
  static const auto* shape = [] {
    using R = TemplateFieldChangeResult;
    auto* s = new jsonr::RecordShape<R>("struct TemplateFieldChangeResult");
    s->field<&R::field_value>("fieldValue", Presence::kRequired)
        .field<&R::created_blocks>("createdBlocks", Presence::kRequired)
        .field<&R::deleted_root_block_ids>("deletedRootBlockIds", Presence::kRequired)
        .field<&R::deleted_root_count>("deletedRootCount", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// The address of the value picks the overload. With nothing selected the text is
// {"version":1,"selections":[]}.
std::string template_field_value_text(const TemplateFieldStoredValue& value) {
  return record_shape(&value).text(value);
}

// The parse error is dropped, so callers learn only that the text did not read.
std::optional<TemplateFieldStoredValue> read_template_field_value(std::string_view text) {
  // No record exists yet, so a typed null picks the table; a bare nullptr would be ambiguous
  // between the overloads.
  auto v = jsonr::parse_record_text(record_shape(static_cast<const TemplateFieldStoredValue*>(nullptr)), text);
  if (!v.ok()) return std::nullopt;
  return std::move(*v);
}

}  // namespace tavrin::supertags

// The supertag records (members, keys, rows) and their JSON forms.
#include "db/supertags/supertags_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::supertags {

namespace {

using jsonr::Presence;

// Stored configurations are written by us from request bodies, whose
// nesting the server bounds at 128 levels; text from elsewhere that is
// deeper counts as not parsing rather than risking the stack.
constexpr size_t kMaxConfigDepth = 128;

// The nine members shared by Supertag and SupertagWithFields.
template <class T>
void add_supertag_members(jsonr::RecordShape<T>& s) {
  // The chain keeps the column order of kSupertagColumns, which the Supertag shape attaches as its
  // column list, so a new member belongs at the same place in both. Config is mapped as plain text
  // here, unlike in FieldDefinition, and parentId is optional because a root has none.
  s.template field<&T::id>("id", Presence::kRequired)
      .template field<&T::name>("name", Presence::kRequired)
      .template field<&T::description>("description", Presence::kRequired)
      .template field<&T::color>("color", Presence::kRequired)
      .template field<&T::icon>("icon", Presence::kRequired)
      .template field<&T::config>("config", Presence::kRequired)
      .template field<&T::parent_id>("parentId", Presence::kOptional)
      .template field<&T::pinned>("pinned", Presence::kRequired)
      .template field<&T::created_at>("createdAt", Presence::kRequired);
}

}  // namespace

// Gives no value instead of an error, so each caller picks its own fallback. Nothing here requires
// an object: the text "[1]" comes back as an array, and callers must check the type before looking
// up keys.
std::optional<json> parse_config_text(std::string_view text) {
  // Only this exact spelling takes the shortcut; "{ }" goes through the parser and ends as the
  // same empty object.
  if (text == "{}") return json::object();  // nearly every stored config
  auto parsed = jsonr::parse_json_text(text, kMaxConfigDepth);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

// The pointer only selects the overload and is never read. The shape is built once, on the first
// call, and never freed, so the returned reference stays valid until the process ends.
const jsonr::RecordShape<Supertag>& record_shape(const Supertag*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Supertag>("struct Supertag");
    add_supertag_members(*s);
    s->columns(kSupertagColumns.view());
    return s;
  }();
  return *shape;
}

// The config column holds text; the record holds its parsed value, {} when
// the text (or a NULL) does not parse.
const jsonr::RecordShape<FieldDefinition>& record_shape(const FieldDefinition*) {
  static const auto* shape = [] {
    auto* s =
        new jsonr::RecordShape<FieldDefinition>("struct FieldDefinition");
    s->field<&FieldDefinition::id>("id", Presence::kRequired)
        .field<&FieldDefinition::supertag_id>("supertagId", Presence::kRequired)
        .field<&FieldDefinition::name>("name", Presence::kRequired)
        .field<&FieldDefinition::field_type>("fieldType", Presence::kRequired)
        .field<&FieldDefinition::config>("config", Presence::kRequired)
        .column_reader([](const RowReader& row, int i, FieldDefinition& f) -> Status {
          std::string text;
          // A NULL skips the read and leaves the text empty, which is not valid JSON and so
          // becomes {} below. A failed read is still returned as an error.
          if (!row.is_null(i)) TAVRIN_RETURN_IF_ERROR(row.read(i, text));
          auto parsed = parse_config_text(text);
          // One malformed configuration must not fail the whole row: "[1" is read as {}, while
          // "[1]" is kept as an array.
          f.config = parsed ? std::move(*parsed) : json::object();
          return Status();
        })
        .field<&FieldDefinition::position>("position", Presence::kRequired)
        .columns(kFieldDefinitionColumns.view());
    return s;
  }();
  return *shape;
}

// Has no column list, since the effective fields are gathered from several supertags and no single
// row holds them.
const jsonr::RecordShape<SupertagWithFields>& record_shape(const SupertagWithFields*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SupertagWithFields>("struct SupertagWithFields");
    add_supertag_members(*s);
    s->field<&SupertagWithFields::fields>("fields", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// Without columns as well: the preview is assembled from separate counts, not mapped from one row.
const jsonr::RecordShape<SupertagDeletionPreview>& record_shape(const SupertagDeletionPreview*) {
  static const auto* shape = [] {
    using P = SupertagDeletionPreview;
    auto* s =
        new jsonr::RecordShape<P>("struct SupertagDeletionPreview");
    s->field<&P::id>("id", Presence::kRequired)
        .field<&P::name>("name", Presence::kRequired)
        .field<&P::instance_count>("instanceCount", Presence::kRequired)
        .field<&P::child_count>("childCount", Presence::kRequired)
        .field<&P::field_count>("fieldCount", Presence::kRequired)
        .field<&P::field_value_count>("fieldValueCount", Presence::kRequired)
        .field<&P::inline_anchor_count>("inlineAnchorCount", Presence::kRequired)
        .field<&P::saved_view_count>("savedViewCount", Presence::kRequired)
        .field<&P::child_promote_name_conflicts>("childPromoteNameConflicts", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// Adds to the end of the caller's text, using the same shape that maps the rows, so keys and
// members are defined in one place.
void write_supertag_json(const Supertag& s, std::string& out) {
  record_shape(&s).append_text(s, out);
}

}  // namespace tavrin::supertags

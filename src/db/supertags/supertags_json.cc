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

std::optional<json> parse_config_text(std::string_view text) {
  if (text == "{}") return json::object();  // nearly every stored config
  auto parsed = jsonr::parse_json_text(text, kMaxConfigDepth);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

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
          if (!row.is_null(i)) TAVRIN_RETURN_IF_ERROR(row.read(i, text));
          auto parsed = parse_config_text(text);
          f.config = parsed ? std::move(*parsed) : json::object();
          return Status();
        })
        .field<&FieldDefinition::position>("position", Presence::kRequired)
        .columns(kFieldDefinitionColumns.view());
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<SupertagWithFields>& record_shape(const SupertagWithFields*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SupertagWithFields>("struct SupertagWithFields");
    add_supertag_members(*s);
    s->field<&SupertagWithFields::fields>("fields", Presence::kRequired);
    return s;
  }();
  return *shape;
}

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

void write_supertag_json(const Supertag& s, std::string& out) {
  record_shape(&s).append_text(s, out);
}

std::string supertag_listing_text(const SupertagListing& listing) {
  // Every definition's text once, end to end in one buffer.
  const auto& field_shape = record_shape(static_cast<const FieldDefinition*>(nullptr));
  std::string fields;
  std::vector<size_t> field_start;
  field_start.reserve(listing.definitions.size() + 1);
  for (const FieldDefinition& f : listing.definitions) {
    field_start.push_back(fields.size());
    field_shape.append_text(f, fields, /*sorted=*/true);
  }
  field_start.push_back(fields.size());

  size_t estimate = 2;
  for (size_t k = 0; k < listing.supertags.size(); ++k) {
    const Supertag& s = listing.supertags[k];
    estimate += 200 + s.id.size() + s.name.size() + s.config.size() + s.description.size() + s.icon.size();
    for (size_t i : listing.effective_fields[k]) estimate += field_start[i + 1] - field_start[i] + 1;
  }
  std::string out;
  out.reserve(estimate);
  out.push_back('[');
  const auto& shape = record_shape(static_cast<const Supertag*>(nullptr));
  std::string head;
  for (size_t k = 0; k < listing.supertags.size(); ++k) {
    if (k != 0) out.push_back(',');
    // In sorted order `fields` falls between description and icon. Every
    // member before it holds a string, in which a quote is always escaped,
    // so the first `,"icon":` of the text is the member itself.
    head.clear();
    shape.append_text(listing.supertags[k], head, /*sorted=*/true);
    const size_t icon = head.find(",\"icon\":");
    out.append(head, 0, icon);
    out += ",\"fields\":[";
    bool first = true;
    for (size_t i : listing.effective_fields[k]) {
      if (!first) out.push_back(',');
      first = false;
      out.append(fields, field_start[i], field_start[i + 1] - field_start[i]);
    }
    out.push_back(']');
    out.append(head, icon, std::string::npos);
  }
  out.push_back(']');
  return out;
}

}  // namespace tavrin::supertags

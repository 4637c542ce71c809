// The export records (members, keys, columns), the scope reader and the
// payload writer.
#include "services/export/export_json.h"

#include <array>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "db/annotations/annotations_json.h"
#include "db/blocks/blocks_json.h"
#include "db/pages/pages_json.h"
#include "db/statement_records.h"
#include "db/supertag_views/supertag_views_json.h"
#include "db/supertags/supertags_json.h"

namespace tavrin::exporting {

using jsonr::Presence;

namespace {

// In the order of ExportScopeKind.
constexpr std::string_view kKindNames[] = {"Workspace", "Pages", "Supertag", "QueryResult", "SelectedBlocks"};
// Serves both the reader and the documentation of the kind member, so the accepted names and the
// documented ones come from one list.
constexpr jsonr::ValueSet kScopeKinds{"export scope kind", kKindNames};

// Writes the items as a JSON array, with a comma before each but the first; an empty list gives
// []. T needs a record shape that db::shape_of can find.
template <class T>
void append_list(std::string& out, const std::vector<T>& items) {
  const auto& shape = db::shape_of<T>();
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    shape.append_text(items[i], out, /*sorted=*/true);
  }
  out.push_back(']');
}

// {"fieldTemplateBlocks":{<field id>:[blocks]},"supertag":{...}}, keys
// sorted like every other object of the payload.
void append_supertags(std::string& out, const std::vector<ExportedSupertag>& items) {
  const auto& supertag = db::shape_of<supertags::SupertagWithFields>();
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += "{\"fieldTemplateBlocks\":{";
    bool first = true;
    // The map iterates in key order, which keeps the field ids sorted without further work. Two
    // template fields without blocks give {"f1":[],"f2":[]}.
    for (const auto& [field_id, list] : items[i].field_template_blocks) {
      if (!first) out.push_back(',');
      first = false;
      // The id is data, so it goes through the JSON text writer instead of being added raw like
      // the fixed keys.
      jsontext::append(out, field_id);
      out.push_back(':');
      append_list(out, list);
    }
    out += "},\"supertag\":";
    supertag.append_text(items[i].supertag, out, /*sorted=*/true);
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace

// The pointer parameter only selects the overload and is never read, so callers may pass a typed
// null. The same holds for the other record_shape functions below.
const jsonr::RecordShape<DateRange>& record_shape(const DateRange*) {
  // Built on the first call and never deleted, so the returned reference stays valid for the rest
  // of the program.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<DateRange>("struct DateRange");
    s->field<&DateRange::from>("from", Presence::kRequired).field<&DateRange::to>("to", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// The kind and the four include flags must be present in the input even though the struct has
// defaults for them. Which optional member a kind needs is not checked here:
// collect_export_payload and its paths refuse a missing supertag id or an empty block list.
const jsonr::RecordShape<ExportScope>& record_shape(const ExportScope*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ExportScope>("struct ExportScope");
    // The kind needs its own reader because the input holds a name and the struct an enum value.
    // Each note in this chain describes the member declared just before it.
    s->member("kind", Presence::kRequired,
              [](jsonr::Reader& r, ExportScope& scope) { return r.read_enum(kScopeKinds.values, scope.kind); })
        .doc_type("string")
        .one_of(kScopeKinds)
        .field<&ExportScope::page_ids>("pageIds", Presence::kOptional)
        .note("the pages to export, for kind `Pages`")
        .field<&ExportScope::supertag_id>("supertagId", Presence::kOptional)
        .note(
            "required for kind `Supertag`, whose tagged blocks are exported, grouped by page; for `Workspace` "
            "and `Pages` it keeps `includeSupertags` to this one")
        .field<&ExportScope::block_ids>("blockIds", Presence::kOptional)
        .note("the blocks to export, at least one, for kinds `QueryResult` and `SelectedBlocks`")
        .field<&ExportScope::include_annotations>("includeAnnotations", Presence::kRequired)
        .field<&ExportScope::include_attachments>("includeAttachments", Presence::kRequired)
        .field<&ExportScope::include_views>("includeViews", Presence::kRequired)
        .note("adds every supertag view")
        .field<&ExportScope::include_supertags>("includeSupertags", Presence::kRequired)
        .field<&ExportScope::date_range>("dateRange", Presence::kOptional)
        .note(
            "for `Workspace` and `Pages`: keeps the pages created or last changed from `from` to `to` "
            "(`YYYY-MM-DD`, inclusive)");
    return s;
  }();
  return *shape;
}

// Name and version come from the struct's defaults; the collector fills in only the export time.
const jsonr::RecordShape<WorkspaceMeta>& record_shape(const WorkspaceMeta*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<WorkspaceMeta>("struct WorkspaceMeta");
    s->field<&WorkspaceMeta::name>("name", Presence::kRequired)
        .field<&WorkspaceMeta::exported_at>("exportedAt", Presence::kRequired)
        .field<&WorkspaceMeta::version>("version", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// properties is part of the written page although the collector leaves it empty, so readers find
// an empty object there.
const jsonr::RecordShape<ExportedPage>& record_shape(const ExportedPage*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ExportedPage>("struct ExportedPage");
    s->field<&ExportedPage::page>("page", Presence::kRequired)
        .field<&ExportedPage::blocks>("blocks", Presence::kRequired)
        .field<&ExportedPage::properties>("properties", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<ExportedAnnotation>& record_shape(const ExportedAnnotation*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ExportedAnnotation>("struct ExportedAnnotation");
    s->field<&ExportedAnnotation::annotation>("annotation", Presence::kRequired)
        .field<&ExportedAnnotation::block_id>("blockId", Presence::kRequired)
        .field<&ExportedAnnotation::page_id>("pageId", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// Size, digest and media type are optional because an entry made from a link has only a name; the
// collector fills them from a catalogued asset.
const jsonr::RecordShape<ExportAttachment>& record_shape(const ExportAttachment*) {
  static const auto* shape = [] {
    auto* s =
        new jsonr::RecordShape<ExportAttachment>("struct ExportAttachment");
    s->field<&ExportAttachment::id>("id", Presence::kRequired)
        .field<&ExportAttachment::filename>("filename", Presence::kRequired)
        .field<&ExportAttachment::used_by>("usedBy", Presence::kRequired)
        .field<&ExportAttachment::size_bytes>("sizeBytes", Presence::kOptional)
        .field<&ExportAttachment::sha256>("sha256", Presence::kOptional)
        .field<&ExportAttachment::mime_type>("mimeType", Presence::kOptional);
    return s;
  }();
  return *shape;
}

// Carries the field's name and type but not its definition id, so two fields with the same name
// and type cannot be told apart in the output.
const jsonr::RecordShape<ExportedFieldValue>& record_shape(const ExportedFieldValue*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ExportedFieldValue>("struct ExportedFieldValue");
    s->field<&ExportedFieldValue::block_id>("blockId", Presence::kRequired)
        .field<&ExportedFieldValue::field_name>("fieldName", Presence::kRequired)
        .field<&ExportedFieldValue::field_type>("fieldType", Presence::kRequired)
        .field<&ExportedFieldValue::value>("value", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// The typed null selects the ExportScope overload of record_shape. A value that does not fit the
// shape comes back as an error status.
Result<ExportScope> parse_export_scope(const json& value) {
  return jsonr::parse_record_value(record_shape(static_cast<const ExportScope*>(nullptr)), value);
}

// The top-level keys are written by hand in alphabetical order, to match the sorted keys inside
// the records. A new member of the payload has to be added at its sorted place here, or it is
// either not written or breaks that order.
std::string payload_text(const ExportPayload& p) {
  std::string out;
  // A rough size that saves repeated growth of the string. One block with 100 bytes of content and
  // 20 of meta gives 256 + 220 + 100 + 20 = 596. The string still grows when escaping or other
  // records need more, so the estimate never affects the result.
  size_t estimate = 256;
  for (const ExportedPage& page : p.pages) {
    for (const blocks::Block& b : page.blocks) estimate += 220 + b.content.size() + b.meta.size();
  }
  out.reserve(estimate);
  out += "{\"annotations\":";
  append_list(out, p.annotations);
  out += ",\"attachments\":";
  append_list(out, p.attachments);
  out += ",\"fieldValues\":";
  append_list(out, p.field_values);
  out += ",\"pages\":";
  append_list(out, p.pages);
  out += ",\"supertags\":";
  // Supertags have their own writer because each one nests a map of block lists, which append_list
  // does not handle.
  append_supertags(out, p.supertags);
  out += ",\"views\":";
  append_list(out, p.views);
  out += ",\"workspace\":";
  // The address serves only to pick the overload; the values come from the first argument of
  // append_text.
  record_shape(&p.workspace).append_text(p.workspace, out, /*sorted=*/true);
  out.push_back('}');
  return out;
}

}  // namespace tavrin::exporting

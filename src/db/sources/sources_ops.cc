// The reading-library operations declared once for their commands, tools
// and actions: argument records, the facts of each door, the bodies.
#include "db/sources/sources_ops.h"

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "common/json_reader.h"
#include "common/time.h"
#include "db/blocks/blocks_json.h"
#include "db/sources/sources.h"
#include "db/sources/sources_json.h"

namespace tavrin::sources {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

// Shared by the status, annotation and delete entries of kOperations, so the three actions name
// one entity. It is constexpr because that constant table is initialized from it.
constexpr std::string_view kHighlightsTable = "source_highlights";

// ---- reads ----

Result<std::vector<Source>> list_sources_body(db::Database& db, const ops::NoArgs&) {
  // There is nothing to hand on. The unnamed NoArgs parameter is there because declare pairs each
  // body with an argument record, even an empty one.
  return list_sources(db);
}

struct SourceIdArgs {
  std::string source_id;
};

// Builds the shape on the first call and returns the same object after that; C++ runs the
// initializer of a local static once, even when threads race for it. The object is never deleted,
// so references to it stay valid until the process ends. The other shape functions below follow
// the same pattern.
const RecordShape<SourceIdArgs>& source_id_shape() {
  static const auto* s = [] {
    // This inner s is the object being filled and hides the static s outside, which is set only
    // when the lambda returns. No caller can therefore see a shape with fields still to be added.
    auto* s = new RecordShape<SourceIdArgs>("struct SourceIdArgs");
    s->field<&SourceIdArgs::source_id>("sourceId", Presence::kRequired);
    return s;
  }();
  return *s;
}

// Takes the id out of the record and forwards it; an error from get_source_details comes back
// unchanged.
Result<SourceDetails> details_body(db::Database& db, const SourceIdArgs& a) {
  return get_source_details(db, a.source_id);
}

// ---- writes ----

// The progress is handed on as given: the store clamps it.
struct ProgressArgs {
  std::string source_id;
  // The shape declares this key required, so the 0 merely gives the member a defined starting
  // value.
  double progress = 0;
  // This and the reading status stay optional all the way into update_source_progress, so a
  // missing value is not turned into an empty text here.
  std::optional<std::string> last_position;
  std::optional<std::string> reading_status;
};

const RecordShape<ProgressArgs>& progress_shape() {
  static const auto* s = [] {
    // The text given to the shape need not match the C++ type: ProgressArgs is called
    // UpdateSourceProgressArgs here. Renaming the struct does not change it.
    auto* s = new RecordShape<ProgressArgs>("struct UpdateSourceProgressArgs");
    // The order of this chain matters: each schema call belongs to the field declared just before
    // it. A field inserted between progress and its schema would take over the number range, and
    // progress would lose it.
    s->field<&ProgressArgs::source_id>("sourceId", Presence::kRequired)
        .field<&ProgressArgs::progress>("progress", Presence::kRequired)
        .schema(R"({"type":"number","minimum":0,"maximum":1})")
        .field<&ProgressArgs::last_position>("lastPosition", Presence::kOptional)
        .field<&ProgressArgs::reading_status>("readingStatus", Presence::kOptional)
        .schema(R"({"type":"string","enum":["unread","reading","finished","archived"]})");
    return s;
  }();
  return *s;
}

Result<Source> progress_body(db::Database& db, const ProgressArgs& a) {
  // The time is read here, once per call, and passed in as the last argument.
  return update_source_progress(db, a.source_id, a.progress, a.last_position, a.reading_status, now_rfc3339());
}

// Every door passes an empty parent id on, as any other text; the
// annotation is left out only when includeAnnotation is JSON false.
struct ExtractArgs : ExtractRequest {};

const RecordShape<ExtractArgs>& extract_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<ExtractArgs>("struct CreateBlockFromSourceHighlightArgs");
    // The members are inherited from ExtractRequest. Of these fields, parentId alone is marked
    // empty_is_value, and its schema admits null as well as a string. The two raw strings after
    // relationType join into one JSON text, so the space ending the first keeps "the" and
    // "source-block" apart.
    s->field<&ExtractArgs::highlight_id>("highlightId", Presence::kRequired)
        .field<&ExtractArgs::after_block_id>("afterBlockId", Presence::kOptional)
        .field<&ExtractArgs::target_page_id>("targetPageId", Presence::kOptional)
        .field<&ExtractArgs::parent_id>("parentId", Presence::kOptional)
        .empty_is_value()
        .schema(R"({"type":["string","null"]})")
        .field<&ExtractArgs::relation_type>("relationType", Presence::kOptional)
        .schema(R"({"type":"string","default":"quote","description":"Relationship label stored on the )"
                R"(source-block link; use quote unless the user requests another semantic relation."})")
        .field<&ExtractArgs::include_annotation>("includeAnnotation", Presence::kDefault)
        .schema(R"({"type":"boolean","default":true})");
    return s;
  }();
  return *s;
}

Result<ExtractedHighlight> extract_body(db::Database& db, const ExtractArgs& a) {
  // ExtractArgs adds no members to ExtractRequest, so nothing is lost when it is used as its base.
  return create_block_from_source_highlight(db, a);
}

// ---- highlights ----

// A highlight and one text of it: its status or its note.
struct HighlightTextArgs {
  std::string highlight_id;
  // Which text this is depends on the shape that filled the record: the key is "status" in one and
  // "annotation" in the other.
  std::string text;
};

// Allocates a new shape on each call and leaves it to the caller, so call it only from the
// initializer of a static, as the two functions below do.
RecordShape<HighlightTextArgs>* new_highlight_text_shape(std::string_view expected, std::string_view key) {
  auto* s = new RecordShape<HighlightTextArgs>(expected);
  s->field<&HighlightTextArgs::highlight_id>("highlightId", Presence::kRequired)
      .field<&HighlightTextArgs::text>(key, Presence::kRequired);
  return s;
}

// The status and note shapes need a static each. A single static in a shared function would be
// initialized once and keep the key of whichever caller came first.
const RecordShape<HighlightTextArgs>& highlight_status_shape() {
  static const auto* s = new_highlight_text_shape("struct UpdateSourceHighlightStatusArgs", "status");
  return *s;
}

const RecordShape<HighlightTextArgs>& highlight_note_shape() {
  static const auto* s = new_highlight_text_shape("struct UpdateSourceHighlightAnnotationArgs", "annotation");
  return *s;
}

Result<SourceHighlight> highlight_status_body(db::Database& db, const HighlightTextArgs& a) {
  // Both highlight text bodies take the same record type, so the compiler cannot catch a wrong
  // pairing in kOperations: the note shape declared with this body would build and store a note as
  // the status.
  return update_source_highlight_status(db, a.highlight_id, a.text, now_rfc3339());
}

Result<SourceHighlight> highlight_note_body(db::Database& db, const HighlightTextArgs& a) {
  return update_source_highlight_annotation(db, a.highlight_id, a.text, now_rfc3339());
}

struct HighlightIdArgs {
  std::string highlight_id;
};

const RecordShape<HighlightIdArgs>& highlight_id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<HighlightIdArgs>("struct SourceHighlightIdArgs");
    // The delete_source_highlight entry repeats this key as its entity_key, so a rename has to
    // change both places.
    s->field<&HighlightIdArgs::highlight_id>("highlightId", Presence::kRequired);
    return s;
  }();
  return *s;
}

// Block links keep their row.
Status delete_highlight_body(db::Database& db, const HighlightIdArgs& a) {
  // Returns a bare Status, where the two text changes above return the highlight as a record.
  return delete_source_highlight(db, a.highlight_id);
}

// Each declare joins a shape function and a body at compile time; the braces add the facts for the
// doors. The first four entries carry a tool description, four carry an action id, and
// update_source_progress has both. The last entry uses call_with, which names the function and its
// "blockId" key directly, so it needs no record or shape here. Designated initializers must follow
// the member order of the struct. Keep the order of entries too, since the header promises it.
constexpr ops::OperationEntry kOperations[] = {
    declare<&ops::no_args_shape, &list_sources_body>({
        .name = "list_sources",
        .summary = "Every source of the reading library, the most recently changed first.",
        .read_only = true,
        .tool_description = "List imported reading sources with metadata, reading status, progress, and note-page "
                            "linkage. Use get_source_details for highlights, locations, links, and sessions.",
        .tool_groups = "sources_assets",
    }),
    declare<&source_id_shape, &details_body>({
        .name = "get_source_details",
        .summary = "A source with its highlights, locations, block links and reading sessions.",
        .read_only = true,
        .tool_description = "Get one reading source with its metadata, highlights, source locations, linked note "
                            "blocks, and reading sessions. Use before creating highlight-derived blocks or "
                            "changing progress.",
        .tool_groups = "sources_assets",
    }),
    declare<&extract_shape, &extract_body>({
        .name = "create_block_from_source_highlight",
        .summary = "Make an outline block from a highlight, link it to the source and mark the highlight processed.",
        .tool_description = "Create a note block from a source highlight, create the source-block link, and mark the "
                            "highlight processed. If afterBlockId is supplied, its page and sibling position win; "
                            "otherwise targetPageId or the source note page is required. The normal block creation "
                            "pipeline runs, including link resolution. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "sources_assets",
        .preview = {.kind = "create_block_from_source_highlight"},
    }),
    declare<&progress_shape, &progress_body>({
        .name = "update_source_progress",
        .summary = "Record reading progress (0 to 100), last position and reading status.",
        .tool_description = "Update a source's normalized reading progress, last position, and optional reading "
                            "status through the normal source progress path. progress is between 0 and 1. "
                            "Requires user confirmation.",
        .mutates = true,
        .tool_groups = "sources_assets time_workflow",
        .preview = {.kind = "update_source_progress"},
        .action_id = "sources.updateProgress",
        .action_title = "更新资料进度",
        .action_description = "Update source reading progress.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = "sources",
    }),
    declare<&highlight_status_shape, &highlight_status_body>({
        .name = "update_source_highlight_status",
        .summary = "Set a highlight's status.",
        .action_id = "sources.updateHighlightStatus",
        .action_title = "更新高亮状态",
        .action_description = "Update source highlight status.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kHighlightsTable,
    }),
    declare<&highlight_note_shape, &highlight_note_body>({
        .name = "update_source_highlight_annotation",
        .summary = "Set a highlight's note.",
        .action_id = "sources.updateHighlightAnnotation",
        .action_title = "更新高亮备注",
        .action_description = "Update source highlight annotation.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kHighlightsTable,
    }),
    declare<&highlight_id_shape, &delete_highlight_body>({
        .name = "delete_source_highlight",
        .summary = "Delete a highlight; block links keep their row.",
        .action_id = "sources.deleteHighlight",
        .action_title = "Delete source highlight",
        .action_description = "Delete source highlight.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kHighlightsTable,
        .entity_key = "highlightId",
    }),
    ops::call_with<&get_source_links_for_block, "blockId">({
        .name = "get_source_links_for_block",
        .summary = "The source links of a block, newest first.",
        .read_only = true,
    }),
};

}  // namespace

std::span<const ops::OperationEntry> operations() {
  // The span views the static array without copying it, so it stays valid for the whole run. The
  // array is local to this file and is reached from outside through this function.
  return kOperations;
}

}  // namespace tavrin::sources

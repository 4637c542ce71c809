// The reading library's records: members, keys, columns and JSON forms.
#include "db/sources/sources_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/blocks/blocks_json.h"

namespace tavrin::sources {

using jsonr::Presence;

// The pointer is a tag that selects the overload by record type; it is never read, so a null
// pointer of the right type will do. The other overloads work the same way.
const jsonr::RecordShape<Source>& record_shape(const Source*) {
  // The first call builds the shape and later calls return the same object. It is deliberately
  // kept on the heap without a delete, so code that runs during shutdown can still use the
  // reference.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Source>("struct Source");
    // Rows are read by position, so these 17 fields must stay in the order of the 17 names in
    // kSourceColumns. A new column has to be added at the same place in the struct's field chain
    // and in that list. Optional presence is given to exactly the members that are std::optional.
    s->field<&Source::id>("id", Presence::kRequired)
        .field<&Source::source_type>("sourceType", Presence::kRequired)
        .field<&Source::format>("format", Presence::kRequired)
        .field<&Source::title>("title", Presence::kRequired)
        .field<&Source::author>("author", Presence::kOptional)
        .field<&Source::year>("year", Presence::kOptional)
        .field<&Source::file_path>("filePath", Presence::kOptional)
        .field<&Source::file_hash>("fileHash", Presence::kOptional)
        .field<&Source::url>("url", Presence::kOptional)
        .field<&Source::cover_path>("coverPath", Presence::kOptional)
        .field<&Source::metadata_json>("metadataJson", Presence::kRequired)
        .field<&Source::reading_status>("readingStatus", Presence::kRequired)
        .field<&Source::progress>("progress", Presence::kRequired)
        .field<&Source::last_position>("lastPosition", Presence::kOptional)
        .field<&Source::note_page_id>("notePageId", Presence::kOptional)
        .field<&Source::created_at>("createdAt", Presence::kRequired)
        .field<&Source::updated_at>("updatedAt", Presence::kRequired)
        .columns(kSourceColumns.view());
    return s;
  }();
  return *shape;
}

// Page number, chapter and CFI are each optional, so a location may carry any mix of them, or
// none, while the quote and the position text are always there. The eight fields follow
// kSourceLocationColumns.
const jsonr::RecordShape<SourceLocation>& record_shape(const SourceLocation*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SourceLocation>("struct SourceLocation");
    // positionJson is bound to a string member, so it travels as JSON text and not as a nested
    // object.
    s->field<&SourceLocation::id>("id", Presence::kRequired)
        .field<&SourceLocation::source_id>("sourceId", Presence::kRequired)
        .field<&SourceLocation::page_number>("pageNumber", Presence::kOptional)
        .field<&SourceLocation::chapter_href>("chapterHref", Presence::kOptional)
        .field<&SourceLocation::epub_cfi>("epubCfi", Presence::kOptional)
        .field<&SourceLocation::text_quote>("textQuote", Presence::kRequired)
        .field<&SourceLocation::position_json>("positionJson", Presence::kRequired)
        .field<&SourceLocation::created_at>("createdAt", Presence::kRequired)
        .columns(kSourceLocationColumns.view());
    return s;
  }();
  return *shape;
}

// The block id is the one optional key: it is none while the highlight is raw and names the block
// once one was made from it.
const jsonr::RecordShape<SourceHighlight>& record_shape(const SourceHighlight*) {
  static const auto* shape = [] {
    auto* s =
        new jsonr::RecordShape<SourceHighlight>("struct SourceHighlight");
    // Text, color, annotation and status are neighbours of the same type, so a swap among them
    // would compile and silently mix up their values; compare with kSourceHighlightColumns when
    // editing.
    s->field<&SourceHighlight::id>("id", Presence::kRequired)
        .field<&SourceHighlight::source_id>("sourceId", Presence::kRequired)
        .field<&SourceHighlight::location_id>("locationId", Presence::kRequired)
        .field<&SourceHighlight::text>("text", Presence::kRequired)
        .field<&SourceHighlight::color>("color", Presence::kRequired)
        .field<&SourceHighlight::annotation>("annotation", Presence::kRequired)
        .field<&SourceHighlight::status>("status", Presence::kRequired)
        .field<&SourceHighlight::block_id>("blockId", Presence::kOptional)
        .field<&SourceHighlight::created_at>("createdAt", Presence::kRequired)
        .field<&SourceHighlight::updated_at>("updatedAt", Presence::kRequired)
        .columns(kSourceHighlightColumns.view());
    return s;
  }();
  return *shape;
}

// Highlight and location are optional because a link can cite a source as a whole, and because it
// outlives its highlight: deleting the highlight leaves the link with none there.
const jsonr::RecordShape<SourceBlockLink>& record_shape(const SourceBlockLink*) {
  static const auto* shape = [] {
    auto* s =
        new jsonr::RecordShape<SourceBlockLink>("struct SourceBlockLink");
    // Five ids stand in a row here, all texts, so nothing but the match with
    // kSourceBlockLinkColumns keeps a block id from being read as a highlight id.
    s->field<&SourceBlockLink::id>("id", Presence::kRequired)
        .field<&SourceBlockLink::source_id>("sourceId", Presence::kRequired)
        .field<&SourceBlockLink::block_id>("blockId", Presence::kRequired)
        .field<&SourceBlockLink::highlight_id>("highlightId", Presence::kOptional)
        .field<&SourceBlockLink::location_id>("locationId", Presence::kOptional)
        .field<&SourceBlockLink::relation_type>("relationType", Presence::kRequired)
        .field<&SourceBlockLink::created_at>("createdAt", Presence::kRequired)
        .columns(kSourceBlockLinkColumns.view());
    return s;
  }();
  return *shape;
}

// An absent endedAt means the session is still open, while durationSeconds is required and
// therefore 0, not absent, when no duration was given.
const jsonr::RecordShape<ReadingSession>& record_shape(const ReadingSession*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ReadingSession>("struct ReadingSession");
    s->field<&ReadingSession::id>("id", Presence::kRequired)
        .field<&ReadingSession::source_id>("sourceId", Presence::kRequired)
        .field<&ReadingSession::started_at>("startedAt", Presence::kRequired)
        .field<&ReadingSession::ended_at>("endedAt", Presence::kOptional)
        .field<&ReadingSession::duration_seconds>("durationSeconds", Presence::kRequired)
        .field<&ReadingSession::start_position>("startPosition", Presence::kOptional)
        .field<&ReadingSession::end_position>("endPosition", Presence::kOptional)
        .columns(kReadingSessionColumns.view());
    return s;
  }();
  return *shape;
}

// Has no column list, because the details are not one row: the source and its four lists are
// gathered separately by get_source_details.
const jsonr::RecordShape<SourceDetails>& record_shape(const SourceDetails*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SourceDetails>("struct SourceDetails");
    // The lists are required keys, so a source with nothing recorded under it has empty lists and
    // not absent ones.
    s->field<&SourceDetails::source>("source", Presence::kRequired)
        .field<&SourceDetails::highlights>("highlights", Presence::kRequired)
        .field<&SourceDetails::locations>("locations", Presence::kRequired)
        .field<&SourceDetails::links>("links", Presence::kRequired)
        .field<&SourceDetails::sessions>("sessions", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// Pairs two full records instead of merging them, as both have an id, a sourceId and a createdAt
// of their own. The highlight's locationId equals the location's id.
const jsonr::RecordShape<HighlightWithLocation>& record_shape(const HighlightWithLocation*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<HighlightWithLocation>("struct HighlightWithLocation");
    s->field<&HighlightWithLocation::highlight>("highlight", Presence::kRequired)
        .field<&HighlightWithLocation::location>("location", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// The three records describe one extraction and refer to each other: the block's id is also the
// highlight's blockId and the link's blockId.
const jsonr::RecordShape<ExtractedHighlight>& record_shape(const ExtractedHighlight*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<ExtractedHighlight>("struct ExtractedHighlight");
    // The block is a record from the blocks module, so its own keys are set there and a change to
    // them shows up in this answer as well.
    s->field<&ExtractedHighlight::block>("block", Presence::kRequired)
        .field<&ExtractedHighlight::highlight>("highlight", Presence::kRequired)
        .field<&ExtractedHighlight::link>("link", Presence::kRequired);
    return s;
  }();
  return *shape;
}

}  // namespace tavrin::sources

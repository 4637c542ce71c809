// JSON forms of the reading library's records. Every key is always
// present; an empty nullable column is written as null. Keys (the writer
// sorts them):
//   Source: id, sourceType, format, title, author, year, filePath,
//     fileHash, url, coverPath, metadataJson (a string holding JSON),
//     readingStatus, progress, lastPosition, notePageId, createdAt, updatedAt
//   SourceLocation: id, sourceId, pageNumber, chapterHref, epubCfi,
//     textQuote, positionJson (a string), createdAt
//   SourceHighlight: id, sourceId, locationId, text, color, annotation,
//     status, blockId, createdAt, updatedAt
//   SourceBlockLink: id, sourceId, blockId, highlightId, locationId,
//     relationType, createdAt
//   ReadingSession: id, sourceId, startedAt, endedAt, durationSeconds,
//     startPosition, endPosition
//   SourceDetails: source, highlights, locations, links, sessions
//   HighlightWithLocation: highlight, location
//   ExtractedHighlight: block, highlight, link
#pragma once

#include "common/json.h"
#include "common/record_shape.h"
#include "db/sources/sources.h"

namespace tavrin::sources {

const jsonr::RecordShape<Source>& record_shape(const Source*);
const jsonr::RecordShape<SourceLocation>& record_shape(const SourceLocation*);
const jsonr::RecordShape<SourceHighlight>& record_shape(const SourceHighlight*);
const jsonr::RecordShape<SourceBlockLink>& record_shape(const SourceBlockLink*);
const jsonr::RecordShape<ReadingSession>& record_shape(const ReadingSession*);
const jsonr::RecordShape<SourceDetails>& record_shape(const SourceDetails*);
const jsonr::RecordShape<HighlightWithLocation>& record_shape(const HighlightWithLocation*);
const jsonr::RecordShape<ExtractedHighlight>& record_shape(const ExtractedHighlight*);

}  // namespace tavrin::sources

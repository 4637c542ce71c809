// The reading library: sources (documents read beside the workspace), the
// places in them (locations), the passages marked there (highlights), the
// blocks that cite a source (block links) and timed reading sessions, over
// the tables `sources`, `source_locations`, `source_highlights`,
// `source_block_links` and `reading_sessions`.
//
// The storage operations are plain statements on a connection the caller
// has locked; they open no transaction and check nothing beyond what the
// tables enforce (texts are stored as given). A by-id read, and every
// update that ends by re-reading its row, fails with "Query returned no
// rows" when the row is missing; constraint failures come back with
// SQLite's own text. No operation here inserts or deletes a source.
//
// The composite operations at the end (a highlight with its own location,
// a block made from a highlight) run in one transaction each, so a failure
// keeps nothing they wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "db/blocks/blocks.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::platform {
class FileReader;
}

namespace tavrin::sources {

// Registers the source and reading commands.
void register_commands(commands::CommandRegistry& r);

// One document. `metadata_json` is JSON text kept verbatim.
struct Source {
  std::string id;
  std::string source_type;  // free text, 'document' by default
  std::string format;       // 'pdf', 'epub', 'web' or 'other'
  std::string title;
  std::optional<std::string> author;
  std::optional<std::string> year;  // a text, not a number
  std::optional<std::string> file_path;
  std::optional<std::string> file_hash;
  std::optional<std::string> url;
  std::optional<std::string> cover_path;
  std::string metadata_json = "{}";
  std::string reading_status = "unread";
  double progress = 0.0;  // 0..100
  std::optional<std::string> last_position;
  std::optional<std::string> note_page_id;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Source&) const = default;
};

struct SourceLocation {
  std::string id;
  std::string source_id;
  std::optional<int64_t> page_number;
  std::optional<std::string> chapter_href;
  std::optional<std::string> epub_cfi;
  std::string text_quote;
  std::string position_json = "{}";  // reader-defined JSON text
  std::string created_at;

  bool operator==(const SourceLocation&) const = default;
};

struct SourceHighlight {
  std::string id;
  std::string source_id;
  std::string location_id;
  std::string text;
  std::string color = "yellow";
  std::string annotation;
  std::string status = "raw";  // "raw", or "processed" once a block was made from it
  std::optional<std::string> block_id;
  std::string created_at;
  std::string updated_at;

  bool operator==(const SourceHighlight&) const = default;
};

struct SourceBlockLink {
  std::string id;
  std::string source_id;
  std::string block_id;
  std::optional<std::string> highlight_id;
  std::optional<std::string> location_id;
  std::string relation_type = "quote";
  std::string created_at;

  bool operator==(const SourceBlockLink&) const = default;
};

struct ReadingSession {
  std::string id;
  std::string source_id;
  std::string started_at;
  std::optional<std::string> ended_at;  // none: still open
  int64_t duration_seconds = 0;
  std::optional<std::string> start_position;
  std::optional<std::string> end_position;

  bool operator==(const ReadingSession&) const = default;
};

// A source with everything recorded under it: highlights, locations and
// links oldest first, sessions newest first.
struct SourceDetails {
  Source source;
  std::vector<SourceHighlight> highlights;
  std::vector<SourceLocation> locations;
  std::vector<SourceBlockLink> links;
  std::vector<ReadingSession> sessions;
};

// The column lists, in table order (each record reads a row in this order).
inline constexpr db::SqlText kSourceColumns =
    "id, source_type, format, title, author, year, file_path, file_hash, url, cover_path, metadata_json, "
    "reading_status, progress, last_position, note_page_id, created_at, updated_at";
inline constexpr db::SqlText kSourceLocationColumns =
    "id, source_id, page_number, chapter_href, epub_cfi, text_quote, position_json, created_at";
inline constexpr db::SqlText kSourceHighlightColumns =
    "id, source_id, location_id, text, color, annotation, status, block_id, created_at, updated_at";
inline constexpr db::SqlText kSourceBlockLinkColumns =
    "id, source_id, block_id, highlight_id, location_id, relation_type, created_at";
inline constexpr db::SqlText kReadingSessionColumns =
    "id, source_id, started_at, ended_at, duration_seconds, start_position, end_position";

// ---- Reads ----

Result<Source> get_source_by_id(db::Database& db, std::string_view id);
// Every source, the most recently changed first.
Result<std::vector<Source>> list_sources(db::Database& db);
Result<SourceLocation> get_source_location_by_id(db::Database& db, std::string_view id);
Result<std::vector<SourceLocation>> list_source_locations(db::Database& db, std::string_view source_id);
Result<SourceHighlight> get_source_highlight_by_id(db::Database& db, std::string_view id);
Result<std::vector<SourceHighlight>> list_source_highlights(db::Database& db, std::string_view source_id);
Result<std::vector<SourceBlockLink>> list_source_block_links(db::Database& db, std::string_view source_id);
// The links that name the block, newest first.
Result<std::vector<SourceBlockLink>> get_source_links_for_block(db::Database& db, std::string_view block_id);
// The newest link with these four values; the highlight is matched
// NULL-safe, so none finds the links without a highlight.
Result<SourceBlockLink> find_source_block_link(db::Database& db, std::string_view source_id, std::string_view block_id,
                                               const std::optional<std::string>& highlight_id,
                                               std::string_view relation_type);
Result<ReadingSession> get_reading_session_by_id(db::Database& db, std::string_view id);
// Newest start first.
Result<std::vector<ReadingSession>> list_reading_sessions(db::Database& db, std::string_view source_id);
Result<SourceDetails> get_source_details(db::Database& db, std::string_view source_id);

// ---- Writes ----

// Title, author and year are always written (none clears them); metadata
// JSON and reading status only when given.
Result<Source> update_source_metadata(db::Database& db, std::string_view id, std::string_view title,
                                      const std::optional<std::string>& author, const std::optional<std::string>& year,
                                      const std::optional<std::string>& metadata_json,
                                      const std::optional<std::string>& reading_status, std::string_view now);
// Stores the progress clamped to 0..100; last position and reading status
// only when given.
Result<Source> update_source_progress(db::Database& db, std::string_view id, double progress,
                                      const std::optional<std::string>& last_position,
                                      const std::optional<std::string>& reading_status, std::string_view now);

struct NewLocation {
  std::optional<int32_t> page_number;
  std::optional<std::string> chapter_href;
  std::optional<std::string> epub_cfi;
  std::string text_quote;
  std::string position_json = "{}";
};
Result<SourceLocation> create_source_location(db::Database& db, std::string_view source_id, const NewLocation& location,
                                              std::string_view now);
// `now` fills both times.
Result<SourceHighlight> create_source_highlight(db::Database& db, std::string_view source_id,
                                                std::string_view location_id, std::string_view text,
                                                std::string_view color, std::string_view annotation,
                                                std::string_view status, const std::optional<std::string>& block_id,
                                                std::string_view now);
// Succeeds whether or not a row was deleted; links keep their row with no
// highlight.
Status delete_source_highlight(db::Database& db, std::string_view id);
Result<SourceHighlight> update_source_highlight_status(db::Database& db, std::string_view id, std::string_view status,
                                                       std::string_view now);
Result<SourceHighlight> update_source_highlight_annotation(db::Database& db, std::string_view id,
                                                           std::string_view annotation, std::string_view now);
Result<SourceHighlight> set_source_highlight_block(db::Database& db, std::string_view id, std::string_view block_id,
                                                   std::string_view status, std::string_view now);
// Inserts the link unless an equal one (same source, block, non-null
// highlight and relation type) exists, then returns the newest matching
// link. Without a highlight every call adds a row. Unknown ids fail with
// the foreign-key error.
Result<SourceBlockLink> link_block_to_source(db::Database& db, std::string_view source_id, std::string_view block_id,
                                             const std::optional<std::string>& highlight_id,
                                             const std::optional<std::string>& location_id,
                                             std::string_view relation_type, std::string_view now);

struct NewReadingSession {
  std::string started_at;
  std::optional<std::string> ended_at;
  int64_t duration_seconds = 0;  // a negative duration is stored as 0
  std::optional<std::string> start_position;
  std::optional<std::string> end_position;
};
Result<ReadingSession> create_reading_session(db::Database& db, std::string_view source_id,
                                              const NewReadingSession& session);

// ---- Composite operations ----

// The source's file, opened for reading: the stored path (relative paths
// resolve against the working directory) is served only when it resolves
// to a regular file, symlinks followed, outside /proc, /sys and /dev.
// "Source has no local file path" without a path; the system's not-found
// text when the path names no such file; the system's text when it cannot
// be opened.
Result<platform::FileReader> open_source_file(db::Database& db, std::string_view source_id);
// open_source_file, then its bytes (the system's text when they cannot be
// read).
Result<std::string> read_source_file(db::Database& db, std::string_view source_id);

// The quoted text of a new highlight, trimmed of Unicode white space;
// "Highlight text cannot be empty" when nothing remains.
Result<std::string> highlight_text(std::string_view text_quote);

struct HighlightWithLocation {
  SourceHighlight highlight;
  SourceLocation location;
};
// A new location for the highlight and a "raw" highlight without block at
// it, both at one time stamp, in one transaction. The source must exist
// ("Query returned no rows"); `location.text_quote` is the highlight text.
Result<HighlightWithLocation> create_highlight_at_new_location(db::Database& db, std::string_view source_id,
                                                               const NewLocation& location, std::string_view color,
                                                               std::string_view annotation);

struct ExtractRequest {
  std::string highlight_id;
  std::optional<std::string> after_block_id;  // place right after this block, on its page
  std::optional<std::string> target_page_id;  // else this page, else the source's note page
  std::optional<std::string> parent_id;       // parent without an anchor (none: top level)
  std::optional<std::string> relation_type;   // "quote" when none
  bool include_annotation = true;
};
struct ExtractedHighlight {
  blocks::Block block;
  SourceHighlight highlight;
  SourceBlockLink link;
};
// Makes an outline block from a highlight: after the anchor block (text
// "==<trimmed highlight>=="), or at the end of the parent's children on
// the target page (the highlight text, the trimmed annotation unless left
// out or blank, and a line "Source: <title>[ p.<page>| EPUB]", each further
// line indented by two spaces). The block's meta names the source,
// highlight, location and relation type; the block is linked to the source
// and the highlight marked "processed" with the block. One transaction.
// Fails with "No target page available for extracted block" when no page
// is named and the source has no note page.
Result<ExtractedHighlight> create_block_from_source_highlight(db::Database& db, const ExtractRequest& request);

}  // namespace tavrin::sources

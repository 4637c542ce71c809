// Reading-library operations and their SQL: reads, the storage writes and
// the two composite operations the commands use.
#include "db/sources/sources.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/sources/sources_json.h"
#include "db/statement_records.h"
#include "db/transaction.h"
#include "platform/files.h"

namespace tavrin::sources {

// ---- Reads ----

constexpr std::string_view kGetSource = db::sql<"SELECT ", kSourceColumns, " FROM sources WHERE id = ?1">;

// Besides serving callers, this is the read that both source updates end with, so they return the
// row as stored and not a copy of their arguments.
Result<Source> get_source_by_id(db::Database& db, std::string_view id) {
  return db::read_one<Source>(db, kGetSource, id);
}

// Both source updates below also set updated_at, so a change of metadata or progress moves a
// source towards the front of this list.
constexpr std::string_view kListSources = db::sql<"SELECT ", kSourceColumns, " FROM sources ORDER BY updated_at DESC">;

Result<std::vector<Source>> list_sources(db::Database& db) {
  return db::read_all<Source>(db, kListSources);
}

constexpr std::string_view kGetLocation =
    db::sql<"SELECT ", kSourceLocationColumns, " FROM source_locations WHERE id = ?1">;

Result<SourceLocation> get_source_location_by_id(db::Database& db, std::string_view id) {
  return db::read_one<SourceLocation>(db, kGetLocation, id);
}

// Oldest first, unlike the list of sources. Rows with the same created_at have no fixed order
// among themselves.
constexpr std::string_view kListLocations =
    db::sql<"SELECT ", kSourceLocationColumns, " FROM source_locations WHERE source_id = ?1 ORDER BY created_at ASC">;

Result<std::vector<SourceLocation>> list_source_locations(db::Database& db, std::string_view source_id) {
  return db::read_all<SourceLocation>(db, kListLocations, source_id);
}

constexpr std::string_view kGetHighlight =
    db::sql<"SELECT ", kSourceHighlightColumns, " FROM source_highlights WHERE id = ?1">;

Result<SourceHighlight> get_source_highlight_by_id(db::Database& db, std::string_view id) {
  return db::read_one<SourceHighlight>(db, kGetHighlight, id);
}

constexpr std::string_view kListHighlights =
    db::sql<"SELECT ", kSourceHighlightColumns, " FROM source_highlights WHERE source_id = ?1 ORDER BY created_at ASC">;

Result<std::vector<SourceHighlight>> list_source_highlights(db::Database& db, std::string_view source_id) {
  return db::read_all<SourceHighlight>(db, kListHighlights, source_id);
}

constexpr std::string_view kListLinks =
    db::sql<"SELECT ", kSourceBlockLinkColumns,
            " FROM source_block_links WHERE source_id = ?1 ORDER BY created_at ASC">;

Result<std::vector<SourceBlockLink>> list_source_block_links(db::Database& db, std::string_view source_id) {
  return db::read_all<SourceBlockLink>(db, kListLinks, source_id);
}

// The same link rows seen from the block's side, and newest first, where the list for a source
// runs oldest first.
constexpr std::string_view kLinksForBlock =
    db::sql<"SELECT ", kSourceBlockLinkColumns,
            " FROM source_block_links WHERE block_id = ?1 ORDER BY created_at DESC">;

Result<std::vector<SourceBlockLink>> get_source_links_for_block(db::Database& db, std::string_view block_id) {
  return db::read_all<SourceBlockLink>(db, kLinksForBlock, block_id);
}

// In SQL "= NULL" is never true, so the IS test is what finds a link made without a highlight when
// ?3 is null. With a highlight id given, links without one do not match. If several rows fit, the
// newest is taken.
constexpr std::string_view kFindLink =
    db::sql<"SELECT ", kSourceBlockLinkColumns,
            " FROM source_block_links WHERE source_id = ?1 AND block_id = ?2 AND (highlight_id IS ?3 OR "
            "highlight_id = ?3) AND relation_type = ?4 ORDER BY created_at DESC LIMIT 1">;

// The location is not part of the match, so the link returned may carry another location than the
// one the caller has in mind.
Result<SourceBlockLink> find_source_block_link(db::Database& db, std::string_view source_id, std::string_view block_id,
                                               const std::optional<std::string>& highlight_id,
                                               std::string_view relation_type) {
  return db::read_one<SourceBlockLink>(db, kFindLink, source_id, block_id, highlight_id, relation_type);
}

constexpr std::string_view kGetSession =
    db::sql<"SELECT ", kReadingSessionColumns, " FROM reading_sessions WHERE id = ?1">;

Result<ReadingSession> get_reading_session_by_id(db::Database& db, std::string_view id) {
  return db::read_one<ReadingSession>(db, kGetSession, id);
}

constexpr std::string_view kListSessions =
    db::sql<"SELECT ", kReadingSessionColumns, " FROM reading_sessions WHERE source_id = ?1 ORDER BY started_at DESC">;

Result<std::vector<ReadingSession>> list_reading_sessions(db::Database& db, std::string_view source_id) {
  return db::read_all<ReadingSession>(db, kListSessions, source_id);
}

// The source is read first, so a failure there ends the call before any list is read. A failure in
// any list fails the whole result: the caller gets complete details or an error, not a partly
// filled record.
Result<SourceDetails> get_source_details(db::Database& db, std::string_view source_id) {
  SourceDetails out;
  TAVRIN_ASSIGN_OR_RETURN(out.source, get_source_by_id(db, source_id));
  TAVRIN_ASSIGN_OR_RETURN(out.highlights, list_source_highlights(db, source_id));
  TAVRIN_ASSIGN_OR_RETURN(out.locations, list_source_locations(db, source_id));
  TAVRIN_ASSIGN_OR_RETURN(out.links, list_source_block_links(db, source_id));
  TAVRIN_ASSIGN_OR_RETURN(out.sessions, list_reading_sessions(db, source_id));
  return out;
}

// ---- Writes ----

constexpr std::string_view kUpdateMetadata =
    "UPDATE sources SET title = ?2, author = ?3, year = ?4, metadata_json = COALESCE(?5, metadata_json), "
    "reading_status = COALESCE(?6, reading_status), updated_at = ?7 WHERE id = ?1";

// Absent values mean two things here. Author and year are written as given, so an absent one
// clears the column; metadata_json and reading_status go through COALESCE, so an absent one keeps
// the stored value. A caller changing only the title must therefore pass the current author and
// year again.
Result<Source> update_source_metadata(db::Database& db, std::string_view id, std::string_view title,
                                      const std::optional<std::string>& author, const std::optional<std::string>& year,
                                      const std::optional<std::string>& metadata_json,
                                      const std::optional<std::string>& reading_status, std::string_view now) {
  // Arguments bind by position, so their order must follow the numbers in the statement: id is ?1
  // and now is ?7.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateMetadata, id, title, author, year, metadata_json, reading_status, now));
  return get_source_by_id(db, id);
}

constexpr std::string_view kUpdateProgress =
    "UPDATE sources SET progress = ?2, last_position = COALESCE(?3, last_position), "
    "reading_status = COALESCE(?4, reading_status), updated_at = ?5 WHERE id = ?1";

// Progress is always overwritten, while an absent position or status keeps what is stored. This
// call therefore cannot set either of those two back to null.
Result<Source> update_source_progress(db::Database& db, std::string_view id, double progress,
                                      const std::optional<std::string>& last_position,
                                      const std::optional<std::string>& reading_status, std::string_view now) {
  // Progress is held within 0 to 100 before it is stored: 130 becomes 100 and -5 becomes 0.
  TAVRIN_RETURN_IF_ERROR(
      db::run(db, kUpdateProgress, id, std::clamp(progress, 0.0, 100.0), last_position, reading_status, now));
  return get_source_by_id(db, id);
}

// The column names come from the constant the reads use, so the eight values must follow its
// order. Adding a column there means adding a placeholder here and an argument to the run call.
constexpr std::string_view kInsertLocation =
    db::sql<"INSERT INTO source_locations (", kSourceLocationColumns, ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)">;

// The id is made here and not by the database, which lets the new row be read back by it straight
// after the insert.
Result<SourceLocation> create_source_location(db::Database& db, std::string_view source_id, const NewLocation& location,
                                              std::string_view now) {
  const std::string id = new_uuid_v4();
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertLocation, id, source_id, location.page_number, location.chapter_href,
                                 location.epub_cfi, location.text_quote, location.position_json, now));
  return get_source_location_by_id(db, id);
}

// Ten columns are filled from nine parameters: ?9 stands twice, so the last two columns start with
// the same time.
constexpr std::string_view kInsertHighlight = db::sql<"INSERT INTO source_highlights (", kSourceHighlightColumns,
                                                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)">;

// The text is stored as passed, neither trimmed nor checked for emptiness; highlight_text does
// both for callers that want it. The block id may be absent and can be filled in later by
// set_source_highlight_block.
Result<SourceHighlight> create_source_highlight(db::Database& db, std::string_view source_id,
                                                std::string_view location_id, std::string_view text,
                                                std::string_view color, std::string_view annotation,
                                                std::string_view status, const std::optional<std::string>& block_id,
                                                std::string_view now) {
  const std::string id = new_uuid_v4();
  TAVRIN_RETURN_IF_ERROR(
      db::run(db, kInsertHighlight, id, source_id, location_id, text, color, annotation, status, block_id, now));
  return get_source_highlight_by_id(db, id);
}

constexpr std::string_view kDeleteHighlight = "DELETE FROM source_highlights WHERE id = ?1";

// Deleting an id that matches no row is not an error in SQL, and no row count is looked at here,
// so success does not show that a highlight existed.
Status delete_source_highlight(db::Database& db, std::string_view id) {
  return db::run(db, kDeleteHighlight, id);
}

constexpr std::string_view kUpdateHighlightStatus =
    "UPDATE source_highlights SET status = ?2, updated_at = ?3 WHERE id = ?1";

// The status is written as given, with no check against a list of known values. An UPDATE that
// matches no row is no error in itself, so for an unknown id the outcome comes from the read that
// follows.
Result<SourceHighlight> update_source_highlight_status(db::Database& db, std::string_view id, std::string_view status,
                                                       std::string_view now) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateHighlightStatus, id, status, now));
  return get_source_highlight_by_id(db, id);
}

constexpr std::string_view kUpdateHighlightAnnotation =
    "UPDATE source_highlights SET annotation = ?2, updated_at = ?3 WHERE id = ?1";

// The annotation is stored untrimmed, and an empty one replaces the old text. Trimming happens
// only when extracted_content uses it.
Result<SourceHighlight> update_source_highlight_annotation(db::Database& db, std::string_view id,
                                                           std::string_view annotation, std::string_view now) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateHighlightAnnotation, id, annotation, now));
  return get_source_highlight_by_id(db, id);
}

constexpr std::string_view kSetHighlightBlock =
    "UPDATE source_highlights SET block_id = ?2, status = ?3, updated_at = ?4 WHERE id = ?1";

// Block and status change in one statement, so a highlight is not seen with its new status but
// still its old block.
Result<SourceHighlight> set_source_highlight_block(db::Database& db, std::string_view id, std::string_view block_id,
                                                   std::string_view status, std::string_view now) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kSetHighlightBlock, id, block_id, status, now));
  return get_source_highlight_by_id(db, id);
}

// OR IGNORE skips only the unique key: a foreign-key failure still fails.
constexpr std::string_view kInsertLink = db::sql<"INSERT OR IGNORE INTO source_block_links (", kSourceBlockLinkColumns,
                                                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)">;

// Linking twice is harmless: when the unique key is already taken, the insert is skipped and the
// id just generated is dropped. The caller then gets the earlier row, with its own id, time and
// location.
Result<SourceBlockLink> link_block_to_source(db::Database& db, std::string_view source_id, std::string_view block_id,
                                             const std::optional<std::string>& highlight_id,
                                             const std::optional<std::string>& location_id,
                                             std::string_view relation_type, std::string_view now) {
  TAVRIN_RETURN_IF_ERROR(
      db::run(db, kInsertLink, new_uuid_v4(), source_id, block_id, highlight_id, location_id, relation_type, now));
  // The row is looked up by its ends and relation type, not by the new id, because that id was not
  // stored if the insert was skipped.
  return find_source_block_link(db, source_id, block_id, highlight_id, relation_type);
}

constexpr std::string_view kInsertSession =
    db::sql<"INSERT INTO reading_sessions (", kReadingSessionColumns, ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)">;

Result<ReadingSession> create_reading_session(db::Database& db, std::string_view source_id,
                                              const NewReadingSession& session) {
  const std::string id = new_uuid_v4();
  // A negative duration is stored as 0, so -30 becomes 0 while 45 stays 45.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertSession, id, source_id, session.started_at, session.ended_at,
                                 std::max<int64_t>(session.duration_seconds, 0), session.start_position,
                                 session.end_position));
  return get_reading_session_by_id(db, id);
}

// ---- Composite operations ----

Result<platform::FileReader> open_source_file(db::Database& db, std::string_view source_id) {
  TAVRIN_ASSIGN_OR_RETURN(Source source, get_source_by_id(db, source_id));
  // A source without a path is answered as an invalid argument, which callers can tell from a path
  // whose file is missing.
  if (!source.file_path) return Status::invalid_argument("Source has no local file path");
  auto file = platform::open_regular_file(*source.file_path);
  // Directories, devices, sockets, FIFOs and the system's files are
  // answered like a missing file.
  if (!file.ok() && file.status().is_not_found()) {
    // The original message is replaced by the system's own text for ENOENT, so the reply does not
    // reveal which of these cases it was.
    return Status::not_found(std::system_category().message(ENOENT));
  }
  // An open file, or a failure of another kind, is passed on unchanged.
  return file;
}

// The whole content is held in memory as one string. A caller that wants to read in pieces can
// take the reader from open_source_file instead.
Result<std::string> read_source_file(db::Database& db, std::string_view source_id) {
  TAVRIN_ASSIGN_OR_RETURN(platform::FileReader file, open_source_file(db, source_id));
  return file.read_all();
}

// Returns the trimmed text, so " abc " gives "abc"; text of white space alone is an error.
Result<std::string> highlight_text(std::string_view text_quote) {
  std::string text = trim_unicode(text_quote);
  if (text.empty()) return Status::invalid_argument("Highlight text cannot be empty");
  return text;
}

Result<HighlightWithLocation> create_highlight_at_new_location(db::Database& db, std::string_view source_id,
                                                               const NewLocation& location, std::string_view color,
                                                               std::string_view annotation) {
  // An immediate transaction takes SQLite's write lock at the start, so no other writer can come
  // between the check of the source and the two inserts.
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "create_source_highlight");
  if (!txn.ok()) return txn.status();
  // Only the status matters and the record is dropped. Checking first means a failed lookup is
  // reported by this read and not by a failing insert.
  TAVRIN_RETURN_IF_ERROR(get_source_by_id(db, source_id).status());
  // One time is taken for both rows, so the location and its highlight carry equal stamps.
  const std::string now = now_rfc3339();
  HighlightWithLocation out;
  // The location has to come first, because the highlight stores its id.
  TAVRIN_ASSIGN_OR_RETURN(out.location, create_source_location(db, source_id, location, now));
  // The highlight's text is the location's quote, unchanged. It starts as "raw" with no block;
  // create_block_from_source_highlight later sets its block and marks it "processed".
  TAVRIN_ASSIGN_OR_RETURN(out.highlight, create_source_highlight(db, source_id, out.location.id, location.text_quote,
                                                                 color, annotation, "raw", std::nullopt, now));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return out;
}

namespace {

// MAX over no rows is null, which COALESCE turns into 0.0, giving 1.0 for a first child. Children
// at 1.0 and 2.5 give 3.5. IS and not = is needed so that a null parent matches the top-level
// blocks.
constexpr std::string_view kNextChildPosition =
    "SELECT COALESCE(MAX(left_pos), 0.0) + 1.0 FROM blocks WHERE page_id = ?1 AND parent_id IS ?2";

// One past the greatest position among the children of `parent_id` (the
// top-level blocks for none) on the page; 1.0 for the first.
Result<double> next_child_position(db::Database& db, std::string_view page_id,
                                   const std::optional<std::string>& parent_id) {
  db::Stmt stmt = db.statement(kNextChildPosition);
  stmt.bind(1, page_id).bind(2, parent_id);
  // An aggregate without GROUP BY yields one row even when nothing matches, so an empty page still
  // has a row to read.
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  double pos = 0.0;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, pos));
  return pos;
}

// A page number wins over an EPUB position: a source titled "Notes" gives "Source: Notes p.12" or
// "Source: Notes EPUB". With neither, the title stands alone, even if the location has a chapter.
std::string reference_line(const Source& source, const SourceLocation& location) {
  std::string line = "Source: " + source.title;
  if (location.page_number) {
    line += " p." + std::to_string(*location.page_number);
  } else if (location.epub_cfi) {
    line += " EPUB";
  }
  return line;
}

// Builds one of two forms. After an existing block it is just the trimmed text between "==" marks,
// with neither annotation nor reference. Otherwise it is the text as stored, then the annotation
// if wanted, then the reference line.
std::string extracted_content(const ExtractRequest& request, const Source& source, const SourceHighlight& highlight,
                              const SourceLocation& location) {
  if (request.after_block_id && !trim_unicode(*request.after_block_id).empty()) {
    return "==" + trim_unicode(highlight.text) + "==";
  }
  std::string content = highlight.text;
  const std::string annotation = trim_unicode(highlight.annotation);
  // A blank annotation is left out even when asked for, which avoids an empty line. This line and
  // the reference each start with a line break and two spaces.
  if (request.include_annotation && !annotation.empty()) content += "\n  " + annotation;
  content += "\n  " + reference_line(source, location);
  return content;
}

}  // namespace

// Turns a highlight into a block: loads the highlight with its source and location, chooses the
// place, creates the block, links it to the source and marks the highlight. Each call creates a
// new block, so extracting a highlight again leaves it pointing at the latest one.
Result<ExtractedHighlight> create_block_from_source_highlight(db::Database& db, const ExtractRequest& request) {
  // The write lock is held from here on, so the position worked out below cannot be taken by
  // another writer before the block is inserted.
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "create_block_from_source_highlight");
  if (!txn.ok()) return txn.status();
  // This read must come first: the highlight supplies the source id and location id for the next
  // two.
  TAVRIN_ASSIGN_OR_RETURN(SourceHighlight highlight, get_source_highlight_by_id(db, request.highlight_id));
  TAVRIN_ASSIGN_OR_RETURN(Source source, get_source_by_id(db, highlight.source_id));
  TAVRIN_ASSIGN_OR_RETURN(SourceLocation location, get_source_location_by_id(db, highlight.location_id));

  std::string page_id;
  std::optional<std::string> parent_id;
  double left_pos = 0.0;
  if (request.after_block_id) {
    // Page and parent both come from the anchor block, so the request's own target page and parent
    // are ignored in this branch.
    TAVRIN_ASSIGN_OR_RETURN(blocks::Block anchor, blocks::get_block(db, *request.after_block_id));
    page_id = anchor.page_id;
    parent_id = anchor.parent_id;
    std::vector<blocks::Block> previous_states;  // no journal on this path
    TAVRIN_ASSIGN_OR_RETURN(left_pos,
                            blocks::compute_insert_position(db, parent_id, anchor.id, page_id, previous_states));
  } else {
    // The page named in the request comes first, then the source's note page. With neither the
    // call fails, before anything has been written.
    if (request.target_page_id) {
      page_id = *request.target_page_id;
    } else if (source.note_page_id) {
      page_id = *source.note_page_id;
    } else {
      return Status::invalid_argument("No target page available for extracted block");
    }
    parent_id = request.parent_id;
    // Without an anchor the block goes last among the children of the requested parent, or last at
    // the top level when there is none.
    TAVRIN_ASSIGN_OR_RETURN(left_pos, next_child_position(db, page_id, parent_id));
  }

  // The same value goes into the block's metadata and the link row, so the two agree; "quote" is
  // used when the request names none.
  const std::string relation_type = request.relation_type.value_or("quote");
  // The nested braces matter: nlohmann reads a list of pairs that each start with a string as an
  // object. The result is one "source" key holding the four entries.
  const json meta = {{"source",
                      {{"highlightId", highlight.id},
                       {"locationId", location.id},
                       {"relationType", relation_type},
                       {"sourceId", source.id}}}};
  ExtractedHighlight out;
  // The block is created before the link and the highlight update, since both store its id.
  TAVRIN_ASSIGN_OR_RETURN(
      out.block, blocks::create_block(db, page_id, parent_id, extracted_content(request, source, highlight, location),
                                      left_pos, meta.dump()));
  const std::string now = now_rfc3339();
  TAVRIN_ASSIGN_OR_RETURN(
      out.link, link_block_to_source(db, source.id, out.block.id, highlight.id, location.id, relation_type, now));
  // Replaces any block id the highlight held before, and uses the same time as the link row.
  TAVRIN_ASSIGN_OR_RETURN(out.highlight, set_source_highlight_block(db, highlight.id, out.block.id, "processed", now));
  // Committing last makes the block, its link and the changed highlight permanent together; an
  // error in any step above returns before this point.
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return out;
}

}  // namespace tavrin::sources

// Source and reading commands: the library list and details, a source's
// file, metadata and progress, highlights with their locations, block
// links, reading sessions and blocks made from highlights. Those read as
// plain arguments are declared in sources_ops.cc, or below where only the
// command reaches them. The file is answered as bytes: it keeps its
// handler.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/file_reply.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/sources/sources.h"
#include "db/sources/sources_json.h"
#include "db/sources/sources_ops.h"
#include "platform/files.h"

namespace tavrin::sources {

namespace {

using commands::CommandContext;

// Every byte as a number 0..255, read after the lock is released.
Result<commands::FileReply> handle_get_source_file_bytes(CommandContext& ctx, const json& args) {
  // The id is read before the database is touched, so a call without it fails with no lookup made.
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "sourceId"));
  // The row lookup, the path resolution and the refusal of paths outside regular files all happen
  // in this call, and its error is returned unchanged, such as "Source has no local file path" for
  // a source that only has a url.
  TAVRIN_ASSIGN_OR_RETURN(platform::FileReader file, open_source_file(ctx.db(), id));
  // The open reader moves into the reply, which owns it from here on; no byte of the file is read
  // in this handler.
  return commands::FileReply(std::move(file));
}

// The title is checked before the source id is read; blank optional texts
// are none.
struct MetadataArgs {
  std::string title;
  std::string source_id;
  // None clears the stored author, and the same goes for the year, because the update writes both
  // columns on every call.
  std::optional<std::string> author;
  std::optional<std::string> year;
  // None leaves the stored metadata alone, unlike author and year; the reading status behaves the
  // same way.
  std::optional<std::string> metadata_json;
  std::optional<std::string> reading_status;
};

// Only judges the title and leaves it untrimmed: " Dune " passes and keeps its spaces until
// metadata_body trims it, while "   " is refused.
Status check_title(const MetadataArgs& a) {
  if (trim_unicode(a.title).empty()) return Status::invalid_argument("Source title cannot be empty");
  return Status();
}

// Binds the JSON keys to the members. The order of the chain matters: the check sits directly
// behind the title, so a blank title is reported even when sourceId is missing too.
const jsonr::RecordShape<MetadataArgs>& metadata_shape() {
  using jsonr::Presence;
  // Built once, on the first call, even if several threads arrive together. The object is never
  // deleted, so the returned reference stays valid until the process ends.
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<MetadataArgs>("struct UpdateSourceMetadataArgs");
    s->field<&MetadataArgs::title>("title", Presence::kRequired)
        .then_check<&check_title>()
        .field<&MetadataArgs::source_id>("sourceId", Presence::kRequired)
        .field<&MetadataArgs::author>("author", Presence::kOptional)
        .field<&MetadataArgs::year>("year", Presence::kOptional)
        .field<&MetadataArgs::metadata_json>("metadataJson", Presence::kOptional)
        .field<&MetadataArgs::reading_status>("readingStatus", Presence::kOptional);
    return s;
  }();
  return *s;
}

// Trimmed of Unicode white space; blank or absent gives none.
std::optional<std::string> trimmed(const std::optional<std::string>& value) {
  // "  1999 " becomes "1999", while "   " and an absent value both become none, so the column
  // never receives a blank text from here.
  if (!value) return std::nullopt;
  std::string out = trim_unicode(*value);
  if (out.empty()) return std::nullopt;
  return out;
}

Result<Source> metadata_body(db::Database& db, const MetadataArgs& a) {
  // A caller that changes just the title must send the author and year again, or they are cleared.
  // Metadata and reading status are passed on untrimmed.
  return update_source_metadata(db, a.source_id, trim_unicode(a.title), trimmed(a.author), trimmed(a.year),
                                a.metadata_json, a.reading_status, now_rfc3339());
}

// The quote is checked before the source id is read.
struct HighlightArgs {
  std::string text_quote;
  std::string source_id;
  // 32 bits wide here and in NewLocation, though the stored record reads it back as 64 bits.
  std::optional<int32_t> page_number;
  std::optional<std::string> chapter_href;
  std::optional<std::string> epub_cfi;
  std::optional<std::string> position_json;
  std::optional<std::string> color;
  std::optional<std::string> annotation;
};

// Runs the same trimming as highlight_body but keeps just the status, so both agree on what counts
// as an empty quote.
Status check_quote(const HighlightArgs& a) { return highlight_text(a.text_quote).status(); }

const jsonr::RecordShape<HighlightArgs>& highlight_shape() {
  using jsonr::Presence;
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<HighlightArgs>("struct CreateSourceHighlightArgs");
    s->field<&HighlightArgs::text_quote>("textQuote", Presence::kRequired)
        .then_check<&check_quote>()
        .field<&HighlightArgs::source_id>("sourceId", Presence::kRequired)
        .field<&HighlightArgs::page_number>("pageNumber", Presence::kOptional)
        .field<&HighlightArgs::chapter_href>("chapterHref", Presence::kOptional)
        .field<&HighlightArgs::epub_cfi>("epubCfi", Presence::kOptional)
        .field<&HighlightArgs::position_json>("positionJson", Presence::kOptional)
        .field<&HighlightArgs::color>("color", Presence::kOptional)
        .field<&HighlightArgs::annotation>("annotation", Presence::kOptional);
    return s;
  }();
  return *s;
}

Result<HighlightWithLocation> highlight_body(db::Database& db, const HighlightArgs& a) {
  NewLocation location;
  // Trimmed a second time because the check threw its result away. This trimmed text serves as
  // both the location's quote and the highlight's text.
  TAVRIN_ASSIGN_OR_RETURN(location.text_quote, highlight_text(a.text_quote));
  location.page_number = a.page_number;
  location.chapter_href = a.chapter_href;
  location.epub_cfi = a.epub_cfi;
  // The defaults here and below replace absent values only; an empty string that was sent is
  // passed on as it is.
  location.position_json = a.position_json.value_or("{}");
  return create_highlight_at_new_location(db, a.source_id, location, a.color.value_or("yellow"),
                                          a.annotation.value_or(""));
}

struct ReadingSessionArgs {
  std::string source_id;
  std::string started_at;
  std::optional<std::string> ended_at;
  // Absent becomes 0 in the operation below, and a negative value such as -5 is also stored as 0
  // by create_reading_session.
  std::optional<int64_t> duration_seconds;
  std::optional<std::string> start_position;
  std::optional<std::string> end_position;
};

const jsonr::RecordShape<ReadingSessionArgs>& reading_session_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<ReadingSessionArgs>("struct ReadingSessionArgs");
    s->field<&ReadingSessionArgs::source_id>("sourceId", jsonr::Presence::kRequired)
        .field<&ReadingSessionArgs::started_at>("startedAt", jsonr::Presence::kRequired)
        .field<&ReadingSessionArgs::ended_at>("endedAt", jsonr::Presence::kOptional)
        .field<&ReadingSessionArgs::duration_seconds>("durationSeconds", jsonr::Presence::kOptional)
        .field<&ReadingSessionArgs::start_position>("startPosition", jsonr::Presence::kOptional)
        .field<&ReadingSessionArgs::end_position>("endPosition", jsonr::Presence::kOptional);
    return s;
  }();
  return *s;
}

// Each entry pairs a shape, which turns the arguments into a struct, with the body that runs on
// that struct. A new command needs both, and its summary, in this table.
constexpr ops::OperationEntry kSourceCommandOperations[] = {
    ops::declare<&reading_session_shape, [](db::Database& db, const ReadingSessionArgs& a) {
      // The initializer is positional and must follow the member order of NewReadingSession. The
      // start and end positions have the same type, so swapping them would still compile and store
      // them the wrong way round.
      return create_reading_session(db, a.source_id,
                                    NewReadingSession{a.started_at, a.ended_at, a.duration_seconds.value_or(0),
                                                      a.start_position, a.end_position});
    }>({
        .name = "create_reading_session",
        .summary = "Record one period of reading a source.",
    }),
    ops::declare<&metadata_shape, &metadata_body>({
        .name = "update_source_metadata",
        .summary = "Set a source's title, author and year, and optionally its metadata and reading status.",
    }),
    ops::declare<&highlight_shape, &highlight_body>({
        .name = "create_source_highlight",
        .summary = "Mark a passage of a source: a new location and a raw highlight at it.",
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  r.add({.name = "get_source_file_bytes",
         .summary = "The bytes of a source's local file, as numbers 0 to 255.",
         .args = {"sourceId"},
         .read_only = true,
         .handler = handle_get_source_file_bytes});
  // Comes from the table above, apart from the first batch, because these argument structs and
  // bodies are local to this file.
  commands::add_operations(r, kSourceCommandOperations);
}

}  // namespace tavrin::sources

// Source and reading commands: the library list and details, a source's
// file, metadata and progress, highlights with their locations, block
// links, reading sessions and blocks made from highlights. Those read as
// plain arguments are declared in sources_ops.cc, or below where only the
// command reaches them. Changing the metadata and marking a passage check
// the title or the quote before reading the source id, and the file is
// answered as bytes: those keep their handlers.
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

// Trimmed of Unicode white space; blank or absent gives none.
std::optional<std::string> optional_trimmed(const json& args, std::string_view key) {
  auto value = args::optional_string(args, key);
  if (!value) return std::nullopt;
  std::string trimmed = trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Every byte as a number 0..255, read after the lock is released.
Result<commands::FileReply> handle_get_source_file_bytes(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "sourceId"));
  TAVRIN_ASSIGN_OR_RETURN(platform::FileReader file, open_source_file(ctx.db(), id));
  return commands::FileReply(std::move(file));
}

// The title is checked before the source id is read.
Result<json> handle_update_source_metadata(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto raw_title, args::require_string(args, "title"));
  std::string title = trim_unicode(raw_title);
  if (title.empty()) return Status::invalid_argument("Source title cannot be empty");
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "sourceId"));
  auto author = optional_trimmed(args, "author");
  auto year = optional_trimmed(args, "year");
  auto metadata_json = args::optional_string(args, "metadataJson");
  auto reading_status = args::optional_string(args, "readingStatus");
  return commands::reply(
      update_source_metadata(ctx.db(), id, title, author, year, metadata_json, reading_status, now_rfc3339()));
}

// The quote is checked before the source id is read.
Result<json> handle_create_source_highlight(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto quote, args::require_string(args, "textQuote"));
  NewLocation location;
  TAVRIN_ASSIGN_OR_RETURN(location.text_quote, highlight_text(quote));
  TAVRIN_ASSIGN_OR_RETURN(auto source_id, args::require_string(args, "sourceId"));
  location.page_number = args::optional_i32(args, "pageNumber");
  location.chapter_href = args::optional_string(args, "chapterHref");
  location.epub_cfi = args::optional_string(args, "epubCfi");
  location.position_json = args::optional_string(args, "positionJson").value_or("{}");
  std::string color = args::optional_string(args, "color").value_or("yellow");
  std::string annotation = args::optional_string(args, "annotation").value_or("");
  return commands::reply(create_highlight_at_new_location(ctx.db(), source_id, location, color, annotation));
}

struct ReadingSessionArgs {
  std::string source_id;
  std::string started_at;
  std::optional<std::string> ended_at;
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

constexpr ops::OperationEntry kSourceCommandOperations[] = {
    ops::declare<&reading_session_shape, [](db::Database& db, const ReadingSessionArgs& a) {
      return create_reading_session(db, a.source_id,
                                    NewReadingSession{a.started_at, a.ended_at, a.duration_seconds.value_or(0),
                                                      a.start_position, a.end_position});
    }>({
        .name = "create_reading_session",
        .summary = "Record one period of reading a source.",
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
  r.add({.name = "update_source_metadata",
         .summary = "Set a source's title, author and year, and optionally its metadata and reading status.",
         .args = {"title", "sourceId", "?author", "?year", "?metadataJson", "?readingStatus"},
         .handler = handle_update_source_metadata});
  r.add({.name = "create_source_highlight",
         .summary = "Mark a passage of a source: a new location and a raw highlight at it.",
         .args = {"textQuote", "sourceId", "?pageNumber:i32", "?chapterHref", "?epubCfi", "?positionJson", "?color",
                  "?annotation"},
         .handler = handle_create_source_highlight});
  commands::add_operations(r, kSourceCommandOperations);
}

}  // namespace tavrin::sources

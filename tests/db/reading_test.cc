// The reading library and annotations: a source's life (metadata,
// progress, locations, highlights, links, sessions, its file), blocks made
// from highlights, and comments and suggestions on blocks: creation,
// accepting (the edit rules, outdating, all-or-nothing), rejecting, bulk
// changes, orphans, counts and the filtered list.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "db/annotations/annotations.h"
#include "db/annotations/annotations_json.h"
#include "db/sources/sources.h"
#include "notes_fixture.h"

namespace tavrin::notes_test {
namespace {

using annotations::Annotation;
using annotations::AnnotationFilter;
using annotations::NewAnnotation;
using sources::NewLocation;
using testing::status_text;

// A date well before any clock time the library writes while the tests run. Seeding updated_at
// with it lets a later EXPECT_NE prove that a call refreshed the time, and an EXPECT_EQ prove that
// it did not. It also serves as the time argument where the value does not matter.
constexpr const char* kOld = "2020-01-01T00:00:00+00:00";

// The helpers that create rows return a value, so they can't use gtest's ASSERT macros, which need
// a void function. They report a failure with EXPECT and hand back an empty struct, so the test
// goes on and later checks may fail as a consequence. Read the first failure in the log first.
class ReadingTest : public NotesTest {
 protected:
  // The page is made through the fixture before the test body runs, so page_ already holds an id
  // when a test adds its first block. The page starts without blocks, and the position checks rely
  // on that.
  void SetUp() override { page_ = page("Reading notes"); }

  // Sources come from outside this area: seeded with SQL.
  void source(const std::string& id, const std::string& title, const std::string& updated_at = kOld,
              const std::string& extra_columns = "", const std::string& extra_values = "") {
    // The values are pasted into the statement without escaping, so a single quote in a title or
    // path would end the literal early. The extra columns and values must each begin with a comma
    // and match in number, for instance ", author" with ", 'Ann'". Text values in extra_values
    // bring their own quotes.
    sql("INSERT INTO sources (id, format, title, created_at, updated_at" + extra_columns + ") VALUES ('" + id +
        "', 'pdf', '" + title + "', '" + kOld + "', '" + updated_at + "'" + extra_values + ")");
  }
  // Goes through the library and not through SQL, so one call writes both a location and its
  // highlight. The text is passed only as the location's text_quote. The color is yellow
  // throughout, and omitted page and CFI values stay absent.
  sources::HighlightWithLocation highlight(const std::string& source_id, const std::string& text,
                                           std::optional<int32_t> page_number = std::nullopt,
                                           std::optional<std::string> epub_cfi = std::nullopt,
                                           const std::string& annotation = "") {
    NewLocation loc{.page_number = page_number, .epub_cfi = epub_cfi, .text_quote = text};
    auto h = sources::create_highlight_at_new_location(db(), source_id, loc, "yellow", annotation);
    EXPECT_TRUE(h.ok()) << h.status().message();
    return h.ok() ? *h : sources::HighlightWithLocation{};
  }
  Annotation annotate(NewAnnotation a) {
    auto r = annotations::create_annotation(db(), a);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : Annotation{};
  }
  // The arguments follow the order edit type, text to find, text to put in, then the range.
  // Leaving out both range ends makes an unranged suggestion, which matters in the accept tests
  // because only ranged annotations become outdated.
  Annotation suggestion(const std::string& block_id, std::optional<std::string> edit, std::optional<std::string> from,
                        std::optional<std::string> to, std::optional<int32_t> start = std::nullopt,
                        std::optional<int32_t> end = std::nullopt) {
    return annotate({.kind = "suggestion",
                     .block_id = block_id,
                     .edit_type = std::move(edit),
                     .original = std::move(from),
                     .suggested = std::move(to),
                     .range_start = start,
                     .range_end = end});
  }
  Annotation comment(const std::string& block_id, const std::string& text = "note") {
    return annotate({.kind = "comment", .block_id = block_id, .content = text});
  }
  // An Annotation held by a test is a copy from the moment it was created. Changes made later by
  // SQL, by an accept or by a bulk call show up only after reading the row again.
  Annotation reread(const std::string& id) {
    auto a = annotations::get_annotation_by_id(db(), id);
    EXPECT_TRUE(a.ok()) << a.status().message();
    return a.ok() ? *a : Annotation{};
  }
  // Deletes a block while foreign keys are off, leaving its annotations
  // behind as orphans (as files from older versions hold them).
  void orphan_block(const std::string& block_id) {
    sql("PRAGMA foreign_keys = OFF; DELETE FROM blocks WHERE id = '" + block_id + "'; PRAGMA foreign_keys = ON");
  }
  std::string page_;
};

// ---- Sources ----

TEST_F(ReadingTest, SourceListDetailsMetadataAndProgress) {
  ASSERT_OK(sources::list_sources(db()));
  EXPECT_TRUE(sources::list_sources(db())->empty());
  source("s1", "Older", "2021-01-01T00:00:00+00:00", ", author, year, metadata_json, reading_status, last_position",
         ", 'Ann', '1999', '{\"k\":1}', 'reading', 'p5'");
  source("s2", "Newer", "2022-01-01T00:00:00+00:00");
  auto list = sources::list_sources(db());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  // Both sources share the same created_at, so the order can only come from updated_at: 2022 for
  // s2 stands before 2021 for s1.
  EXPECT_EQ((*list)[0].id, "s2");

  EXPECT_EQ(status_text(sources::get_source_details(db(), "nope")), "Query returned no rows");
  auto details = sources::get_source_details(db(), "s2");
  ASSERT_OK(details);
  EXPECT_EQ(details->source.title, "Newer");
  EXPECT_TRUE(details->highlights.empty() && details->locations.empty() && details->links.empty() &&
              details->sessions.empty());

  // Absent author and year are written as absent and don't mean "keep": 'Ann' and '1999' are gone
  // afterwards. The metadata JSON, the reading status and the title's new value are checked
  // separately, so a change that also wiped the first two would show here.
  auto s = sources::update_source_metadata(db(), "s1", "Title only", std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt, "2023-01-01T00:00:00+00:00");
  ASSERT_OK(s);
  EXPECT_EQ(s->title, "Title only");
  EXPECT_FALSE(s->author.has_value());
  EXPECT_FALSE(s->year.has_value());
  EXPECT_EQ(s->metadata_json, "{\"k\":1}");
  EXPECT_EQ(s->reading_status, "reading");
  EXPECT_EQ(s->updated_at, "2023-01-01T00:00:00+00:00");
  // The update moved s1 from 2021 to 2023, past s2 at 2022, so it now leads the list.
  EXPECT_EQ(sources::list_sources(db())->front().id, "s1");
  EXPECT_EQ(status_text(sources::update_source_metadata(db(), "nope", "t", std::nullopt, std::nullopt, std::nullopt,
                                                        std::nullopt, kOld)),
            "Query returned no rows");

  struct Case {
    double given;
    std::optional<std::string> last_position;
    double stored;
    std::string position_after;
  };
  // The cases run in order on the same row, and each starts from what the one before left. 150 is
  // cut to 100 and the absent position keeps "p5"; -3 is raised to 0 and "p9" is stored; 42.5
  // passes unchanged and "p9" remains. Reordering the cases changes the expected positions.
  const Case cases[] = {{150, std::nullopt, 100, "p5"}, {-3, "p9", 0, "p9"}, {42.5, std::nullopt, 42.5, "p9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto p = sources::update_source_progress(db(), "s1", c.given, c.last_position, std::nullopt, kOld);
    ASSERT_OK(p);
    // Exact comparison of doubles is fine here, since 0, 42.5 and 100 can each be held without
    // rounding.
    EXPECT_EQ(p->progress, c.stored);
    EXPECT_EQ(p->last_position, c.position_after);
    // The status argument is absent in each case, and absent means "keep" for this call, so the
    // seeded 'reading' survives.
    EXPECT_EQ(p->reading_status, "reading");
  }
  EXPECT_EQ(status_text(sources::update_source_progress(db(), "nope", 1, std::nullopt, std::nullopt, kOld)),
            "Query returned no rows");
}

// One long life of a single source, where later counts depend on earlier steps: the links,
// sessions and highlights made on the way are added up in the details and then removed in stages.
// A row inserted in the middle changes the expected numbers further down.
TEST_F(ReadingTest, HighlightsLocationsLinksAndSessions) {
  source("s", "Book");
  auto first = highlight("s", "a passage", 12);
  EXPECT_EQ(first.location.text_quote, "a passage");
  // No position was given, so the location stores an empty JSON object and not an absent value.
  EXPECT_EQ(first.location.position_json, "{}");
  EXPECT_EQ(first.location.page_number, 12);
  EXPECT_EQ(first.highlight.location_id, first.location.id);
  EXPECT_EQ(first.highlight.status, "raw");
  EXPECT_EQ(first.highlight.color, "yellow");
  EXPECT_FALSE(first.highlight.block_id.has_value());
  // The location and the highlight carry the same creation time, and the highlight starts with
  // equal created and updated times. Reading the clock separately for each could make these checks
  // fail now and then.
  EXPECT_EQ(first.highlight.created_at, first.location.created_at);
  EXPECT_EQ(first.highlight.created_at, first.highlight.updated_at);

  // An unknown source creates neither a location nor a highlight.
  const int64_t locations = count("SELECT COUNT(*) FROM source_locations");
  // The error is the missing-row one, unlike create_reading_session further down, which reports a
  // foreign key failure for an unknown source. The location count is compared with its earlier
  // value and not with 0, because the first highlight has already left a location.
  EXPECT_EQ(status_text(sources::create_highlight_at_new_location(db(), "nope", {.text_quote = "x"}, "yellow", "")),
            "Query returned no rows");
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_locations"), locations);
  // Text made only of whitespace counts as empty and is refused. Otherwise the text is trimmed at
  // both ends, so "  quote \n" becomes "quote".
  EXPECT_EQ(status_text(sources::highlight_text("\n\t")), "Highlight text cannot be empty");
  EXPECT_EQ(*sources::highlight_text("  quote \n"), "quote");

  auto h = sources::update_source_highlight_status(db(), first.highlight.id, "processed", "2030-01-01T00:00:00+00:00");
  ASSERT_OK(h);
  EXPECT_EQ(h->status, "processed");
  EXPECT_EQ(h->updated_at, "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(sources::update_source_highlight_annotation(db(), first.highlight.id, "why", kOld)->annotation, "why");
  EXPECT_EQ(status_text(sources::update_source_highlight_status(db(), "nope", "raw", kOld)), "Query returned no rows");
  EXPECT_EQ(status_text(sources::update_source_highlight_annotation(db(), "nope", "a", kOld)),
            "Query returned no rows");

  // A block that does not exist leaves the highlight as it was.
  auto before = sources::get_source_highlight_by_id(db(), first.highlight.id);
  EXPECT_EQ(status_text(sources::set_source_highlight_block(db(), first.highlight.id, "no-block", "processed", kOld)),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(*sources::get_source_highlight_by_id(db(), first.highlight.id), *before);

  // Links: equal links with a highlight are one row; without a highlight
  // every call adds one; another relation type is another link.
  std::string b = block(page_, std::nullopt, "cites", 1.0);
  // The second call leaves out the location and passes a later time, yet it returns a link equal
  // to the first. The existing row therefore wins as it stands: its location is neither cleared
  // nor its time moved to 2031.
  auto l1 = sources::link_block_to_source(db(), "s", b, first.highlight.id, first.location.id, "quote", kOld);
  auto l2 = sources::link_block_to_source(db(), "s", b, first.highlight.id, std::nullopt, "quote",
                                          "2031-01-01T00:00:00+00:00");
  ASSERT_OK(l1);
  ASSERT_OK(l2);
  EXPECT_EQ(*l1, *l2);
  EXPECT_EQ(l2->location_id, first.location.id);
  // These two calls differ only in their time. With no highlight there is nothing to match on, so
  // two rows arise, and the lookup that follows must choose between them: it returns the February
  // one, the newest.
  auto plain1 =
      sources::link_block_to_source(db(), "s", b, std::nullopt, std::nullopt, "quote", "2024-01-01T00:00:00Z");
  auto plain2 =
      sources::link_block_to_source(db(), "s", b, std::nullopt, std::nullopt, "quote", "2024-02-01T00:00:00Z");
  ASSERT_OK(plain2);
  EXPECT_NE(plain1->id, plain2->id);
  EXPECT_EQ(sources::find_source_block_link(db(), "s", b, std::nullopt, "quote")->id, plain2->id);
  ASSERT_OK(sources::link_block_to_source(db(), "s", b, first.highlight.id, std::nullopt, "cites", kOld));
  // The sum is one shared "quote" link with the highlight, two plain links without it, and one
  // "cites" link with the highlight.
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_block_links"), 4);
  EXPECT_EQ(
      status_text(sources::link_block_to_source(db(), "s", "no-block", std::nullopt, std::nullopt, "quote", kOld)),
      "FOREIGN KEY constraint failed");
  // Newest first: plain2 from February 2024 leads plain1 from January and the two links stamped
  // with kOld. Had the repeated call stored its 2031 time, that link would stand here instead.
  EXPECT_EQ(sources::get_source_links_for_block(db(), b)->front().id, plain2->id);

  // Sessions: a negative duration is stored as 0; no end stays open;
  // newest start first.
  auto s1 =
      sources::create_reading_session(db(), "s", {.started_at = "2024-01-01T10:00:00+00:00", .duration_seconds = -10});
  auto s2 = sources::create_reading_session(db(), "s",
                                            {.started_at = "2024-01-02T10:00:00+00:00",
                                             .ended_at = "2024-01-02T11:00:00+00:00",
                                             .duration_seconds = 3600,
                                             .start_position = "p1",
                                             .end_position = "p9"});
  ASSERT_OK(s1);
  ASSERT_OK(s2);
  EXPECT_EQ(s1->duration_seconds, 0);
  EXPECT_FALSE(s1->ended_at.has_value());
  EXPECT_EQ(s2->duration_seconds, 3600);
  // An unknown source is stopped by the foreign key here, so this check needs enforcement to be on
  // for the connection.
  EXPECT_EQ(status_text(sources::create_reading_session(db(), "nope", {.started_at = kOld})),
            "FOREIGN KEY constraint failed");

  // A second highlight with its own location, placed by CFI and without a page. It brings both
  // totals to two, and it is still there when the first highlight has been deleted, so the
  // location delete below has something to take along.
  auto second = highlight("s", "another", std::nullopt, "epubcfi(/6/4)");
  auto details = sources::get_source_details(db(), "s");
  ASSERT_OK(details);
  ASSERT_EQ(details->highlights.size(), 2u);
  EXPECT_EQ(details->locations.size(), 2u);
  EXPECT_EQ(details->links.size(), 4u);
  ASSERT_EQ(details->sessions.size(), 2u);
  EXPECT_EQ(details->sessions[0].id, s2->id);

  // Deleting a linked highlight keeps its links without it; an unknown id
  // is no error; deleting a location takes its highlights; deleting the
  // source takes everything.
  ASSERT_OK(sources::delete_source_highlight(db(), first.highlight.id));
  ASSERT_OK(sources::delete_source_highlight(db(), "nope"));
  // Two links never had a highlight, and the two that pointed at the deleted one now hold NULL,
  // which makes four. No link was removed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_block_links WHERE highlight_id IS NULL"), 4);
  sql("DELETE FROM source_locations WHERE id = '" + second.location.id + "'");
  // The first highlight was deleted above, so the second was the only one left, and it went with
  // its location.
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_highlights"), 0);
  sql("DELETE FROM sources WHERE id = 's'");
  // Highlights are not in this list because their count was already 0 before the source was
  // deleted, so checking them here would prove nothing.
  for (const char* table : {"source_locations", "source_block_links", "reading_sessions"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0);
  }
}

// Builds one entry of each kind in the test directory and reads each through a source row. The
// refused kinds share the error of a missing file, so a caller can't tell from the text why a path
// was turned down.
TEST_F(ReadingTest, SourceFileIsServedOnlyFromARegularFile) {
  const auto dir = tdb_.dir();
  testing::write_file(dir / "book.txt", "abc");
  testing::write_file(dir / "empty.txt", "");
  std::filesystem::create_symlink(dir / "book.txt", dir / "link.txt");
  std::filesystem::create_symlink("/proc/self/status", dir / "status");
  std::filesystem::create_directory(dir / "folder");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // Code that opened the path without guarding against that would hang this test and not merely
  // fail it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::optional<std::string> path;
    std::string want;  // the bytes, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"regular file", (dir / "book.txt").string(), "abc", true},
      {"empty file", (dir / "empty.txt").string(), "", true},
      {"symlink to a regular file", (dir / "link.txt").string(), "abc", true},
      {"no path", std::nullopt, "Source has no local file path", false},
      {"missing file", (dir / "gone.txt").string(), "No such file or directory", false},
      {"directory", (dir / "folder").string(), "No such file or directory", false},
      {"fifo", (dir / "pipe").string(), "No such file or directory", false},
      // The system's files report as regular, yet are never served: the
      // process's environment among them holds its token. (Not read here
      // even on failure, so no log ever shows it.)
      {"process status", "/proc/self/status", "No such file or directory", false},
      {"symlink to it", (dir / "status").string(), "No such file or directory", false},
      {"device", "/dev/null", "No such file or directory", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "f" + std::to_string(n++);
    // Each case gets its own source, f0 to f9, because the id must be unique. A path goes in as a
    // quoted literal, while a case without one writes NULL, which leads to the "no local file
    // path" error and not to a failed open.
    source(id, "File", kOld, ", file_path", c.path ? ", '" + *c.path + "'" : ", NULL");
    auto bytes = sources::read_source_file(db(), id);
    EXPECT_EQ(bytes.ok(), c.ok);
    EXPECT_EQ(bytes.ok() ? *bytes : bytes.status().message(), c.want);
  }
  EXPECT_EQ(status_text(sources::read_source_file(db(), "nope")), "Query returned no rows");
}

// ---- Blocks made from highlights ----

TEST_F(ReadingTest, BlockFromHighlightContentAndPlace) {
  // The note page is set on the source because the requests below name neither a target page nor
  // an anchor. The block then lands on that page; a source without one is refused in the next
  // test.
  source("s", "Deep Work", kOld, ", note_page_id", ", '" + page_ + "'");
  struct Case {
    std::string name;
    std::optional<int32_t> page_number;
    std::optional<std::string> epub_cfi;
    std::string annotation;
    bool include_annotation;
    std::string want;
  };
  // The source line ends with the page number if there is one, otherwise with EPUB if there is a
  // CFI, otherwise with nothing. An annotation goes between quote and source, trimmed: "  my note
  // " becomes "my note". If it is blank or not asked for, its line is dropped altogether and
  // leaves no empty line.
  const Case cases[] = {
      {"page number", 12, std::nullopt, "", true, "  quoted text\n  Source: Deep Work p.12"},
      {"epub only", std::nullopt, "epubcfi(/6/2)", "", true, "  quoted text\n  Source: Deep Work EPUB"},
      {"page wins over epub", 3, "epubcfi(/6/2)", "", true, "  quoted text\n  Source: Deep Work p.3"},
      {"neither", std::nullopt, std::nullopt, "", true, "  quoted text\n  Source: Deep Work"},
      {"annotation", 1, std::nullopt, "  my note ", true, "  quoted text\n  my note\n  Source: Deep Work p.1"},
      {"annotation left out", 1, std::nullopt, "my note", false, "  quoted text\n  Source: Deep Work p.1"},
      {"blank annotation", 1, std::nullopt, " \n", true, "  quoted text\n  Source: Deep Work p.1"},
  };
  // The cases share one page, and each new block goes to its end. The first stands at 1.0, the
  // second at 2.0, and so on up to 7.0 for the seventh, so the expected position grows with the
  // loop.
  double want_pos = 1.0;  // the note page starts empty
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = highlight("s", "quoted text", c.page_number, c.epub_cfi, c.annotation);
    // The stored highlight text keeps its spaces: the content starts with it.
    sql("UPDATE source_highlights SET text = '  quoted text' WHERE id = '" + h.highlight.id + "'");
    auto made = sources::create_block_from_source_highlight(
        db(), {.highlight_id = h.highlight.id, .include_annotation = c.include_annotation});
    ASSERT_OK(made);
    EXPECT_EQ(made->block.content, c.want);
    EXPECT_EQ(made->block.page_id, page_);
    EXPECT_FALSE(made->block.parent_id.has_value());
    EXPECT_EQ(made->block.left_pos, want_pos);
    want_pos += 1.0;
    // The meta is compared as text, so the key order and the lack of spaces count too. The keys
    // stand in alphabetical order; a writer that kept insertion order or added spaces would fail
    // here although the data were the same.
    EXPECT_EQ(made->block.meta, "{\"source\":{\"highlightId\":\"" + h.highlight.id + "\",\"locationId\":\"" +
                                    h.location.id + "\",\"relationType\":\"quote\",\"sourceId\":\"s\"}}");
    EXPECT_EQ(made->highlight.status, "processed");
    EXPECT_EQ(made->highlight.block_id, made->block.id);
    EXPECT_EQ(made->link.block_id, made->block.id);
    EXPECT_EQ(made->link.highlight_id, h.highlight.id);
    EXPECT_EQ(made->link.location_id, h.location.id);
    // The request names no relation type, so this is the default. The next test passes "cites" and
    // expects it to be kept.
    EXPECT_EQ(made->link.relation_type, "quote");
  }
}

TEST_F(ReadingTest, BlockFromHighlightPositionsAnchorsAndFailures) {
  source("s", "Book");
  std::string target = page("Target");
  std::string top1 = block(target, std::nullopt, "one", 1.0);
  block(target, std::nullopt, "two", 4.5);
  // The child's position of 7.0 is deliberately higher than those of both top-level blocks. It
  // shows whether the end of a level is worked out among siblings or across the whole page.
  std::string child = block(target, top1, "child", 7.0);
  auto h = highlight("s", "  passage  ");

  auto top = sources::create_block_from_source_highlight(
      db(), {.highlight_id = h.highlight.id, .target_page_id = target, .relation_type = "cites"});
  ASSERT_OK(top);
  // The last top-level block is at 4.5, so the new one gets 4.5 + 1 = 5.5. Counting the child at
  // 7.0 would give 8.0.
  EXPECT_EQ(top->block.left_pos, 5.5);
  EXPECT_EQ(top->link.relation_type, "cites");
  auto under = sources::create_block_from_source_highlight(
      db(), {.highlight_id = h.highlight.id, .target_page_id = target, .parent_id = top1});
  ASSERT_OK(under);
  EXPECT_EQ(under->block.parent_id, top1);
  // Under top1 the only sibling is the child at 7.0, so the new block gets 8.0.
  EXPECT_EQ(under->block.left_pos, 8.0);

  // After an anchor: its page and parent, right after it, the quote
  // marked; target page and parent are ignored.
  auto after = sources::create_block_from_source_highlight(
      db(), {.highlight_id = h.highlight.id, .after_block_id = top1, .target_page_id = page_, .parent_id = child});
  ASSERT_OK(after);
  EXPECT_EQ(after->block.content, "==passage==");
  EXPECT_EQ(after->block.page_id, target);
  EXPECT_FALSE(after->block.parent_id.has_value());
  // Only the bounds are checked: the new block must sort between the anchor at 1.0 and its next
  // sibling at 4.5. How the gap is divided is left open.
  EXPECT_GT(after->block.left_pos, 1.0);
  EXPECT_LT(after->block.left_pos, 4.5);
  // Extracting again made new blocks and links; the highlight points at
  // the newest block.
  EXPECT_EQ(after->highlight.block_id, after->block.id);
  // The same source and highlight, but three different blocks, so no two links are equal and each
  // extraction adds one. Repeating a link is only folded into one row when the block is the same
  // as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_block_links"), 3);

  // These values are taken after the three successful extractions, so the failing requests below
  // are measured against a highlight that already has a block and links. An attempt that cleared
  // or replaced them would be noticed.
  const int64_t blocks_before = count("SELECT COUNT(*) FROM blocks");
  const int64_t links_before = count("SELECT COUNT(*) FROM source_block_links");
  auto highlight_before = sources::get_source_highlight_by_id(db(), h.highlight.id);
  struct Case {
    std::string name;
    sources::ExtractRequest request;
    std::string error;
  };
  // "No target page" depends on this test's source having no note page. In the last case the
  // target is page_ while top1 lives on the other page; both exist, so no foreign key would object
  // and the mismatch needs a check of its own.
  const Case cases[] = {
      {"unknown highlight", {.highlight_id = "nope"}, "Query returned no rows"},
      {"no target page", {.highlight_id = h.highlight.id}, "No target page available for extracted block"},
      {"unknown anchor", {.highlight_id = h.highlight.id, .after_block_id = "nope"}, "Query returned no rows"},
      {"unknown page", {.highlight_id = h.highlight.id, .target_page_id = "nope"}, "FOREIGN KEY constraint failed"},
      {"parent on another page",
       {.highlight_id = h.highlight.id, .target_page_id = page_, .parent_id = top1},
       "Parent block is on another page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_text(sources::create_block_from_source_highlight(db(), c.request)), c.error);
    EXPECT_EQ(count("SELECT COUNT(*) FROM blocks"), blocks_before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM source_block_links"), links_before);
    // The highlight is compared as a whole, so its status, times and block link must come through
    // a refused request unchanged, not just the number of rows.
    EXPECT_EQ(*sources::get_source_highlight_by_id(db(), h.highlight.id), *highlight_before);
  }
}

// ---- Annotations ----

TEST_F(ReadingTest, CreateAnnotationDefaultsAndRefusals) {
  std::string b = block(page_, std::nullopt, "text", 1.0);
  Annotation c = comment(b);
  EXPECT_EQ(c.status, "open");
  EXPECT_EQ(c.author, "me");
  EXPECT_FALSE(c.outdated);
  EXPECT_EQ(c.created_at, c.updated_at);
  // The starting status depends on the kind: a comment begins as "open", a suggestion as
  // "pending". Accepting relies on this, since it refuses a suggestion with another status.
  EXPECT_EQ(suggestion(b, "replace", "text", "word").status, "pending");
  Annotation reply = annotate({.kind = "comment", .block_id = b, .parent_id = c.id, .author = "ana", .batch_id = "b1"});
  EXPECT_EQ(reply.parent_id, c.id);
  EXPECT_EQ(reply.author, "ana");

  const int64_t before = count("SELECT COUNT(*) FROM annotations");
  struct Case {
    std::string name;
    NewAnnotation input;
    std::string error;
  };
  // The refusals come from the database's own constraints, and the message quotes the text of the
  // CHECK. Rewording a constraint in the schema, even without changing its meaning, therefore
  // breaks these cases. The range case has start 5 after end 2; equal ends would satisfy the
  // condition.
  const Case cases[] = {
      {"kind", {.kind = "note", .block_id = b}, "CHECK constraint failed: kind IN ('comment', 'suggestion')"},
      {"edit type",
       {.kind = "suggestion", .block_id = b, .edit_type = "rewrite"},
       "CHECK constraint failed: edit_type IS NULL OR edit_type IN ('replace', 'insert', 'delete')"},
      {"range order",
       {.kind = "comment", .block_id = b, .range_start = 5, .range_end = 2},
       "CHECK constraint failed: range_start IS NULL OR range_end IS NULL OR range_start <= range_end"},
      {"unknown block", {.kind = "comment", .block_id = "nope"}, "FOREIGN KEY constraint failed"},
      {"unknown parent", {.kind = "comment", .block_id = b, .parent_id = "nope"}, "FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_text(annotations::create_annotation(db(), c.input)), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations"), before);

  // Updates and deletion: unknown ids read nothing back; a reply goes with
  // its parent.
  EXPECT_EQ(annotations::update_annotation_content(db(), c.id, "edited")->content, "edited");
  // The status is not limited to known words, unlike kind and edit type: "whatever" is stored as
  // given. A mistyped status is therefore not caught at this level.
  EXPECT_EQ(annotations::update_annotation_status(db(), c.id, "whatever")->status, "whatever");
  EXPECT_EQ(status_text(annotations::update_annotation_status(db(), "nope", "x")), "Query returned no rows");
  EXPECT_EQ(status_text(annotations::update_annotation_content(db(), "nope", "x")), "Query returned no rows");
  // Deleting an unknown id succeeds, whereas updating one fails because the update reads the row
  // back.
  ASSERT_OK(annotations::delete_annotation(db(), "nope"));
  ASSERT_OK(annotations::delete_annotation(db(), c.id));
  EXPECT_EQ(status_text(annotations::get_annotation_by_id(db(), reply.id)), "Query returned no rows");
}

// A plain TEST without the fixture: the edit rules depend only on the text and the annotation's
// fields, so no database is opened.
TEST(ApplySuggestionTest, EditRules) {
  struct Case {
    std::string name;
    std::optional<std::string> edit, original, suggested;
    std::string content;
    std::string want;  // the new text, or the error
  };
  // Matches are taken from left to right and don't overlap: in "aaa" the first "aa" becomes "b"
  // and the single "a" stays, giving "ba". An empty text to find is an error for replace but
  // changes nothing for delete. Insert appends at the end and ignores the original. An absent
  // replacement counts as empty, so "a cat" becomes "a ".
  const Case cases[] = {
      {"replace every occurrence", "replace", "cat", "dog", "cat and cat", "dog and dog"},
      {"replace without overlap", "replace", "aa", "b", "aaa", "ba"},
      {"replace not found", "replace", "cow", "dog", "cat", "cat"},
      {"replace to nothing", "replace", "cat", std::nullopt, "a cat", "a "},
      {"replace empty original", "replace", "", "x", "cat", "Suggestion has no text to replace"},
      {"replace absent original", "replace", std::nullopt, "x", "cat", "Suggestion has no text to replace"},
      {"delete every occurrence", "delete", " very", std::nullopt, "a very very big cat", "a big cat"},
      {"delete empty original", "delete", "", std::nullopt, "cat", "cat"},
      {"insert appends", "insert", "ignored", "!", "cat", "cat!"},
      {"no edit type takes the suggestion", std::nullopt, std::nullopt, "new text", "old", "new text"},
      {"no edit type and no suggestion", std::nullopt, std::nullopt, std::nullopt, "old", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Annotation a{.kind = "suggestion", .edit_type = c.edit, .original = c.original, .suggested = c.suggested};
    auto got = annotations::apply_suggestion(c.content, a);
    EXPECT_EQ(got.ok() ? *got : got.status().message(), c.want);
  }
}

TEST_F(ReadingTest, AcceptOutdatesRangedAnnotationsAndCreatesLinkedPages) {
  std::string b = block(page_, std::nullopt, "the cat sat on the cat", 1.0);
  // The range 4 to 7 covers just the first "cat", yet both occurrences are replaced below. The
  // range does not limit the edit; it only makes the annotation one that a text change outdates.
  Annotation accepted = suggestion(b, "replace", "cat", "[[Dog Page]]", 4, 7);
  Annotation only_end = suggestion(b, "insert", std::nullopt, "x", std::nullopt, 3);
  Annotation with_start = comment(b);
  Annotation unranged = comment(b);
  // The comment helper takes no range, so the start is set by SQL, which leaves this row with a
  // start and no end. Together with only_end and unranged this gives the half-open and the missing
  // range. The old time is written so that a refresh can be seen.
  sql("UPDATE annotations SET range_start = 1, updated_at = '" + std::string(kOld) + "' WHERE id = '" + with_start.id +
      "'");
  sql("UPDATE annotations SET updated_at = '" + std::string(kOld) + "' WHERE id IN ('" + only_end.id + "', '" +
      unranged.id + "')");

  auto r = annotations::accept_annotation(db(), accepted.id);
  ASSERT_OK(r);
  EXPECT_EQ(r->block.content, "the [[Dog Page]] sat on the [[Dog Page]]");
  EXPECT_EQ(get(b).content, r->block.content);
  EXPECT_EQ(r->annotation.status, "accepted");
  // The accepted suggestion had a range of its own, so it is outdated by the very change it made.
  EXPECT_TRUE(r->annotation.outdated);
  // The title occurs twice in the new text, but only one page is made for it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE title = 'Dog Page'"), 1);
  // At least one link row must lead from the block to the new page. The number is left open,
  // because the block mentions the page twice.
  EXPECT_GE(count("SELECT COUNT(*) FROM links l JOIN pages p ON p.id = l.target_page_id WHERE p.title = 'Dog Page' "
                  "AND l.source_block_id = '" +
                  b + "'"),
            1);

  Annotation e = reread(only_end.id);  // outdated by the content update, time kept
  EXPECT_TRUE(e.outdated);
  EXPECT_EQ(e.updated_at, kOld);
  Annotation s = reread(with_start.id);  // outdated by the accept, time refreshed
  EXPECT_TRUE(s.outdated);
  EXPECT_NE(s.updated_at, kOld);
  // Without a start or an end there is no place in the text that could have moved, so this comment
  // is neither outdated nor given a new time.
  Annotation u = reread(unranged.id);
  EXPECT_FALSE(u.outdated);
  EXPECT_EQ(u.updated_at, kOld);

  // Text that does not occur is still written and still outdates.
  std::string b2 = block(page_, std::nullopt, "plain", 2.0);
  Annotation miss = suggestion(b2, "replace", "absent", "x");
  Annotation ranged = comment(b2);
  sql("UPDATE annotations SET range_end = 2 WHERE id = '" + ranged.id + "'");
  // The text stays "plain", so the content can't show whether the block was written. Setting the
  // time back first does: a value other than kOld afterwards proves the write.
  sql("UPDATE blocks SET updated_at = '" + std::string(kOld) + "' WHERE id = '" + b2 + "'");
  auto r2 = annotations::accept_annotation(db(), miss.id);
  ASSERT_OK(r2);
  EXPECT_EQ(r2->block.content, "plain");
  EXPECT_NE(r2->block.updated_at, kOld);
  EXPECT_TRUE(reread(ranged.id).outdated);

  // No edit type, no suggested text: unchanged text, still accepted.
  Annotation empty = suggestion(b2, std::nullopt, std::nullopt, std::nullopt);
  auto r3 = annotations::accept_annotation(db(), empty.id);
  ASSERT_OK(r3);
  EXPECT_EQ(r3->block.content, "plain");
  EXPECT_EQ(r3->annotation.status, "accepted");
}

// Puts one annotation in place for each way an accept can fail, then runs the failures in a row on
// the same data. Since nothing may change, each case finds the same state as the first, and the
// suggestion "good" must still be acceptable at the end.
TEST_F(ReadingTest, AcceptRefusalsAndFailuresChangeNothing) {
  std::string b = block(page_, std::nullopt, "some text", 1.0);
  Annotation c = comment(b);
  Annotation rejected = suggestion(b, "replace", "some", "any");
  ASSERT_OK(annotations::update_annotation_status(db(), rejected.id, "rejected"));
  // This suggestion and the next one have ranges on purpose. If a failed accept still outdated
  // annotations, they would be marked, and the count of outdated rows in the loop would no longer
  // be 0.
  Annotation no_original = suggestion(b, "replace", "", "x", 0, 1);
  Annotation good = suggestion(b, "replace", "some", "[[New Page]]", 0, 4);
  Annotation gone = suggestion(block(page_, std::nullopt, "doomed", 2.0), "insert", std::nullopt, "!");
  orphan_block(gone.block_id);

  // Any failure, also one after the text was written, keeps nothing.
  sql("CREATE TEMP TRIGGER fail_accept BEFORE UPDATE OF status ON annotations WHEN NEW.status = 'accepted' "
      "AND NEW.id = '" +
      good.id + "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  struct Case {
    std::string name;
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"unknown", "nope", "Query returned no rows"},
      {"comment", c.id, "annotation is not a suggestion"},
      {"not pending", rejected.id, "suggestion is not pending"},
      {"replace without original", no_original.id, "Suggestion has no text to replace"},
      {"block gone", gone.id, "Query returned no rows"},
      {"late failure", good.id, "injected failure"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(status_text(annotations::accept_annotation(db(), k.id)), k.error);
    // Autocommit is on only when no transaction is open. A failed accept that left one behind
    // would trap later statements in it.
    EXPECT_TRUE(db().autocommit());
    EXPECT_EQ(get(b).content, "some text");
    EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE outdated = 1"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE title = 'New Page'"), 0);
    EXPECT_EQ(reread(good.id).status, "pending");
  }
  sql("DROP TRIGGER fail_accept");
  // With the trigger gone the same suggestion goes through, so the failed attempt left it usable.
  // The second accept then finds it no longer pending and is refused, which keeps an edit from
  // being applied twice.
  ASSERT_OK(annotations::accept_annotation(db(), good.id));
  EXPECT_EQ(status_text(annotations::accept_annotation(db(), good.id)), "suggestion is not pending");
}

// The steps use up the same few annotations, so their order matters: the counts need the full set,
// the bulk delete then removes open, its reply and s1, and the failing update works with rejected
// and s2, which are left.
TEST_F(ReadingTest, BulkChangesOrphansAndCounts) {
  std::string b1 = block(page_, std::nullopt, "one", 1.0);
  std::string b2 = block(page_, std::nullopt, "two", 2.0);
  Annotation open = comment(b1);
  Annotation rejected = comment(b1);
  ASSERT_OK(annotations::update_annotation_status(db(), rejected.id, "rejected"));
  Annotation s1 = suggestion(b1, "insert", std::nullopt, "x");
  Annotation s2 = suggestion(b1, "insert", std::nullopt, "y");
  Annotation reply = annotate({.kind = "comment", .block_id = b1, .parent_id = open.id});

  // An empty list of ids gives an empty result and no error. The same holds for the other calls
  // that take a list of ids below.
  EXPECT_TRUE(annotations::get_annotation_counts(db(), {})->empty());
  auto counts = annotations::get_annotation_counts(db(), {b1, b2, "nope"});
  ASSERT_OK(counts);
  // b1 holds five annotations. The rejected comment is left out, which leaves two comments and two
  // suggestions, four unresolved in all. b2 exists but has no annotations, so it gets no entry,
  // just like the unknown id; a caller must read a missing entry as zero.
  ASSERT_EQ(counts->size(), 1u);
  EXPECT_EQ((*counts)[0].block_id, b1);
  EXPECT_EQ((*counts)[0].comment_count, 2);  // the reply is an open comment too
  EXPECT_EQ((*counts)[0].suggestion_count, 2);
  EXPECT_EQ((*counts)[0].unresolved_count, 4);

  // Many blocks at once: each list as the block's own read gives it;
  // blocks without annotations are absent.
  auto by_block = annotations::get_annotations_for_blocks(db(), {b1, b2, "nope", b1});
  ASSERT_OK(by_block);
  ASSERT_EQ(by_block->size(), 1u);
  EXPECT_EQ(by_block->at(b1), *annotations::get_annotations_for_block(db(), b1));
  EXPECT_TRUE(annotations::get_annotations_for_blocks(db(), {})->empty());

  // Without a new status there is nothing to change: the call succeeds, reports no ids and leaves
  // s1 pending.
  EXPECT_TRUE(annotations::bulk_update_annotations(db(), {s1.id}, std::nullopt)->empty());
  EXPECT_EQ(reread(s1.id).status, "pending");
  EXPECT_TRUE(annotations::bulk_update_annotations(db(), {}, "done")->empty());
  // The result names the ids that were found, in the order given. The unknown one is skipped,
  // while the repeated s1 appears twice, so the length is not the number of distinct rows.
  EXPECT_EQ(*annotations::bulk_update_annotations(db(), {s1.id, "nope", s2.id, s1.id}, "done"),
            (std::vector<std::string>{s1.id, s2.id, s1.id}));
  EXPECT_EQ(reread(s2.id).status, "done");
  EXPECT_EQ(reread(s1.id).updated_at, reread(s2.id).updated_at);  // one time for all

  // Deleting a parent takes its reply, so a later id of the reply is gone.
  EXPECT_EQ(*annotations::bulk_delete_annotations(db(), {open.id, reply.id, open.id, "nope", s1.id}),
            (std::vector<std::string>{open.id, s1.id}));
  EXPECT_TRUE(annotations::bulk_delete_annotations(db(), {})->empty());

  // A failing statement keeps nothing that the call changed before it.
  sql("CREATE TEMP TRIGGER fail_bulk BEFORE UPDATE ON annotations WHEN NEW.id = '" + s2.id +
      "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  // The order of the ids matters: rejected is updated first, and only then does the trigger stop
  // s2. Had s2 come first, an unchanged rejected would not show that the earlier update was
  // undone.
  EXPECT_EQ(status_text(annotations::bulk_update_annotations(db(), {rejected.id, s2.id}, "again")), "injected failure");
  EXPECT_EQ(reread(rejected.id).status, "rejected");
  sql("DROP TRIGGER fail_bulk");

  // A reply on a live block goes with its orphaned parent but is not counted.
  EXPECT_EQ(*annotations::delete_orphan_annotations(db()), 0u);
  // Together with orphan_parent this makes two annotations on b2 once the block is gone, hence the
  // expected 2. The reply sits on b1, which still exists, so it is no orphan itself and only
  // disappears because its parent does.
  comment(b2);
  Annotation orphan_parent = comment(b2);
  Annotation live_reply = annotate({.kind = "comment", .block_id = b1, .parent_id = orphan_parent.id});
  orphan_block(b2);
  EXPECT_EQ(*annotations::delete_orphan_annotations(db()), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE block_id = '" + b2 + "'"), 0);
  EXPECT_EQ(status_text(annotations::get_annotation_by_id(db(), live_reply.id)), "Query returned no rows");
}

// Reading a filter is lenient about values and strict only about syntax. Valid JSON that is not an
// object, and fields of the wrong type, fall back to the defaults; only text that can't be parsed
// gives an error.
TEST(AnnotationFilterTest, ParsesWithDefaults) {
  struct Case {
    std::string name;
    std::string text;
    AnnotationFilter want;
  };
  // Lists keep their string elements and drop the rest, so ["open", 3, "pending"] yields two
  // statuses. A flag must be a real boolean: "yes" is ignored. The limit 10000000000 is cut to
  // 4294967295, the largest 32-bit unsigned value, whereas negative and fractional numbers give
  // the default. A limit of 0 is kept as 0 and doesn't mean "no limit".
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"array", "[]", {}},
      {"number", "3", {}},
      {"string elements only",
       R"({"statuses": ["open", 3, "pending"], "kinds": "comment"})",
       {.statuses = {"open", "pending"}}},
      {"flags",
       R"({"includeOutdated": true, "includeOrphans": "yes", "onlyOrphans": true})",
       {.include_outdated = true, .only_orphans = true}},
      {"lists", R"({"blockIds": ["b"], "pageIds": ["p", null]})", {.block_ids = {"b"}, .page_ids = {"p"}}},
      {"huge limit", R"({"limit": 10000000000, "offset": 7})", {.limit = 4294967295u, .offset = 7}},
      {"negative limit", R"({"limit": -5, "offset": -1})", {}},
      {"fractional limit", R"({"limit": 20.5})", {}},
      {"zero limit", R"({"limit": 0})", {.limit = 0}},
  };
  // The filters are compared field by field. A new field in AnnotationFilter has to be added here
  // as well, or a wrong value in it would go unnoticed.
  auto same = [](const AnnotationFilter& a, const AnnotationFilter& b) {
    return a.statuses == b.statuses && a.kinds == b.kinds && a.include_outdated == b.include_outdated &&
           a.include_orphans == b.include_orphans && a.only_orphans == b.only_orphans && a.block_ids == b.block_ids &&
           a.page_ids == b.page_ids && a.limit == b.limit && a.offset == b.offset;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = annotations::parse_annotation_filter(c.text);
    ASSERT_OK(got);
    EXPECT_TRUE(same(*got, c.want));
  }
  EXPECT_EQ(status_text(annotations::parse_annotation_filter("{")),
            "Invalid filter JSON: EOF while parsing an object at line 1 column 1");
}

TEST_F(ReadingTest, ListAllAnnotationsFiltersPagesAndCounts) {
  std::string other = page("Other");
  std::string long_text;
  // Each character takes two bytes, so 250 characters are 500 bytes. This tells a preview cut by
  // characters from one cut by bytes, which plain ASCII text could not do.
  for (int i = 0; i < 250; ++i) long_text += "\xC3\xA9";  // 250 two-byte characters
  std::string b1 = block(page_, std::nullopt, long_text, 1.0);
  std::string b2 = block(other, std::nullopt, "short", 1.0);
  std::string doomed = block(other, std::nullopt, "doomed", 2.0);
  sql("INSERT INTO supertags (id, name, created_at) VALUES ('st', 'Topic', '" + std::string(kOld) + "')");
  tag_block(b1, "st");

  Annotation c1 = comment(b1);
  Annotation s1 = suggestion(b1, "insert", std::nullopt, "x");
  Annotation c2 = comment(b2);
  Annotation outdated = comment(b2);
  sql("UPDATE annotations SET outdated = 1 WHERE id = '" + outdated.id + "'");
  Annotation orphan_c = comment(doomed);
  Annotation orphan_s = suggestion(doomed, "insert", std::nullopt, "y");
  // The block is removed only after its annotations exist, since creating one on a missing block
  // is refused by the foreign key.
  orphan_block(doomed);
  // Distinct creation times give a fixed newest-first order.
  const std::vector<std::string> by_age = {c1.id, s1.id, c2.id, outdated.id, orphan_c.id, orphan_s.id};
  for (size_t i = 0; i < by_age.size(); ++i) {
    sql("UPDATE annotations SET created_at = '2024-01-0" + std::to_string(i + 1) + "T00:00:00+00:00' WHERE id = '" +
        by_age[i] + "'");
  }

  auto ids = [](const annotations::AnnotationListPage& p) {
    std::vector<std::string> out;
    for (const auto& item : p.items) out.push_back(item.id);
    return out;
  };
  struct Case {
    std::string name;
    AnnotationFilter filter;
    std::vector<std::string> want;
    uint32_t total;
    uint32_t orphans;
  };
  // The total counts the matches before paging: limit 1 with offset 1 returns just s1 out of c2,
  // s1, c1, and the total stays 3. The orphan count ignores whether orphans are listed and isn't
  // narrowed by block or page ids, but it does follow kind and status: "open" leaves only
  // orphan_c, as orphan_s is pending. only_orphans wins over include_orphans being false.
  const Case cases[] = {
      {"defaults", {}, {c2.id, s1.id, c1.id}, 3, 2},
      {"outdated too", {.include_outdated = true}, {outdated.id, c2.id, s1.id, c1.id}, 4, 2},
      {"orphans too", {.include_orphans = true}, {orphan_s.id, orphan_c.id, c2.id, s1.id, c1.id}, 5, 2},
      {"only orphans", {.include_orphans = false, .only_orphans = true}, {orphan_s.id, orphan_c.id}, 2, 2},
      {"kinds", {.kinds = {"suggestion"}}, {s1.id}, 1, 1},
      {"statuses", {.statuses = {"open"}, .only_orphans = true}, {orphan_c.id}, 1, 1},
      {"block ids", {.block_ids = {b2}, .page_ids = {}}, {c2.id}, 1, 2},
      {"page ids", {.page_ids = {page_}}, {s1.id, c1.id}, 2, 2},
      {"paging", {.limit = 1, .offset = 1}, {s1.id}, 3, 2},
      {"limit 0", {.limit = 0}, {}, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = annotations::list_all_annotations(db(), c.filter);
    ASSERT_OK(got);
    EXPECT_EQ(ids(*got), c.want);
    EXPECT_EQ(got->total, c.total);
    EXPECT_EQ(got->orphan_count, c.orphans);
  }

  // Outdated annotations are still left out, so the list holds five items: two on the deleted
  // block, two on b1 and one on b2. The branches below tell them apart by block.
  auto all = annotations::list_all_annotations(db(), {.include_orphans = true});
  ASSERT_OK(all);
  for (const auto& item : all->items) {
    SCOPED_TRACE(item.id);
    if (item.block_id == doomed) {
      EXPECT_TRUE(item.is_orphan);
      // These values come from the block and its page. With the block gone they are absent and not
      // empty strings, and the orphan still appears in the list.
      EXPECT_FALSE(item.block_content_preview || item.page_id || item.page_name);
      EXPECT_TRUE(item.block_supertag_ids.empty());
    } else if (item.block_id == b1) {
      EXPECT_FALSE(item.is_orphan);
      std::string want_preview;
      // The preview keeps the first 200 of the 250 characters, which is 400 bytes. A cut at 200
      // bytes would leave only 100 characters.
      for (int i = 0; i < 200; ++i) want_preview += "\xC3\xA9";
      EXPECT_EQ(item.block_content_preview, want_preview);
      EXPECT_EQ(item.page_id, page_);
      EXPECT_EQ(item.page_name, "Reading notes");
      EXPECT_EQ(item.block_supertag_ids, std::vector<std::string>{"st"});
    } else {
      EXPECT_EQ(item.block_content_preview, "short");
      EXPECT_EQ(item.page_name, "Other");
      EXPECT_TRUE(item.block_supertag_ids.empty());
    }
  }
  // The list item is written flat: the annotation's keys beside its own.
  json j = all->items.front();
  // The first item is orphan_s, the newest. The exact number of keys makes this check fail when a
  // field is added to the annotation or to the list item, so the number has to change along with
  // them.
  EXPECT_EQ(j.size(), 21u);
  EXPECT_TRUE(j.contains("kind") && j.contains("isOrphan") && j.contains("blockSupertagIds"));
}

}  // namespace
}  // namespace tavrin::notes_test

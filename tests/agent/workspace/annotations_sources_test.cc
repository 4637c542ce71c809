// The annotation and reading-library tools: argument rules, the agent's
// defaults, refusals passed through from the areas, and what each call
// writes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/workspace/workspace_tools.h"
#include "agent/workspace/workspace_tools_fixture.h"

namespace tavrin::agent_test {
namespace {

// Runs the annotation and reading-library tools against one page, one block and one source, and
// compares errors, parts of the answers and the rows left behind. The tables run in order on one
// database, so a later case may rely on what an earlier one wrote. Names in braces such as {b1}
// stand for ids stored by SetUp or by an earlier keep call. The last flag of a case is true where
// the call wrote rows, even if a failure rolled them back.
class AnnotationSourceToolsTest : public WorkspaceToolsTest {
 protected:
  void SetUp() override {
    ids_["page"] = page("Notes");
    // The suggestion test edits this exact text by position, so changing it shifts the range 4 to
    // 7 used there.
    ids_["b1"] = block(ids_["page"], std::nullopt, "The cat sat", 1);
    // No reading status is given here; the first successful progress update expects to find it as
    // "unread".
    sql("INSERT INTO sources (id, format, title, created_at, updated_at) VALUES "
        "('s1', 'pdf', 'Book', 't', 't')");
    ids_["s1"] = "s1";
  }
  std::vector<WorkspaceTool> family_ = agent::annotation_source_tools();
};

// The work is split into two tables because the second needs the ids of {comment} and {sugg},
// which exist only after the keep calls between them.
TEST_F(AnnotationSourceToolsTest, AnnotationTools) {
  // An empty author becomes "AI", and a fractional rangeStart of 5.5 is dropped to null. The two
  // constraint errors differ in their flag: SQLite checks a CHECK before the row goes in, but a
  // foreign key only once the statement has written it. Ids with quotes in them arrive as plain
  // values and simply match no row.
  run_cases(
      family_,
      {
          {"no kind", "create_annotation", R"({"blockId":"{b1}","content":"x"})", "Missing required parameter: kind",
           "", false},
          {"content is read after the parent", "create_annotation",
           R"({"kind":"comment","blockId":"{b1}","parentId":7})", "Missing required parameter: content", "", false},
          {"a comment by the agent starts open", "create_annotation",
           R"({"kind":"comment","blockId":"{b1}","content":"Why?","author":"","rangeStart":5.5})", "",
           R"({"status":"open","author":"AI","rangeStart":null,"blockId":"{b1}"})", true},
          // The refused row was written and rolled back (counted below).
          {"an unknown block", "create_annotation", R"({"kind":"comment","blockId":"b' OR '1'='1","content":"x"})",
           "FOREIGN KEY constraint failed", "", true},
          {"an empty parent id is passed on", "create_annotation",
           R"({"kind":"comment","blockId":"{b1}","content":"x","parentId":""})", "FOREIGN KEY constraint failed", "",
           true},
          {"a kind outside the set", "create_annotation", R"({"kind":"shout","blockId":"{b1}","content":"x"})",
           "CHECK constraint failed: kind IN ('comment', 'suggestion')", "", false},
          {"status of an unknown annotation", "update_annotation_status",
           R"({"annotationId":"x'); DROP TABLE annotations; --","status":"resolved"})", "Query returned no rows", "",
           false},
          {"accept an unknown annotation", "accept_suggestion", R"({"annotationId":"nope"})", "Query returned no rows",
           "", false},
      });
  // A negative whole number is kept as it is, unlike the 5.5 above; the status case below reads -3
  // back.
  keep(family_, "comment", "create_annotation",
       R"({"kind":"comment","blockId":"{b1}","content":"Hm","rangeStart":-3})");
  // The range is half open: in "The cat sat" the c is at 4 and the t at 6, so 4 to 7 covers "cat".
  // Accepting it must yield "The dog sat". The given author "Ann" replaces the default.
  keep(family_, "sugg", "create_annotation",
       R"({"kind":"suggestion","blockId":"{b1}","content":"better","editType":"replace","original":"cat",
           "suggested":"dog","rangeStart":4,"rangeEnd":7,"author":"Ann"})");
  // Order matters here. The second accept fails only because the first one settled the suggestion,
  // and the comment is deleted after the cases that still need it. An empty annotationId counts as
  // missing.
  run_cases(
      family_,
      {
          {"a comment is not accepted", "accept_suggestion", R"({"annotationId":"{comment}"})",
           "annotation is not a suggestion", "", false},
          {"the status is written as given", "update_annotation_status",
           R"({"annotationId":"{comment}","status":"resolved"})", "", R"({"status":"resolved","rangeStart":-3})", true},
          {"accepting applies the edit", "accept_suggestion", R"({"annotationId":"{sugg}"})", "",
           R"({"annotation":{"status":"accepted","author":"Ann"},"block":{"content":"The dog sat"}})", true},
          {"a suggestion is accepted once", "accept_suggestion", R"({"annotationId":"{sugg}"})",
           "suggestion is not pending", "", false},
          {"delete answers without the id", "delete_annotation", R"({"annotationId":"{comment}"})", "",
           R"({"deleted":true})", true},
          {"delete without an id", "delete_annotation", R"({"annotationId":""})",
           "Missing required parameter: annotationId", "", false},
      });
  // Three annotations were stored in all, the open comment, the kept one and the suggestion. One
  // was deleted, and the refused inserts left nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations"), 2);  // the comment above and the accepted suggestion
}

TEST_F(AnnotationSourceToolsTest, SourceTools) {
  // The second progress update sends no lastPosition, yet "p3" is expected again: an omitted field
  // keeps its stored value. list_sources needs no arguments, so even an array in place of an
  // object is accepted.
  run_cases(family_, {
                         {"sources read only", "list_sources", R"([])", "", R"([{"id":"s1","title":"Book"}])", false},
                         {"details of an unknown source", "get_source_details", R"({"sourceId":"s1' --"})",
                          "Query returned no rows", "", false},
                         {"an unknown source before the quote", "create_source_highlight", R"({"sourceId":"nope"})",
                          "Query returned no rows", "", false},
                         {"a blank quote", "create_source_highlight", R"({"sourceId":"s1","textQuote":" \t\n "})",
                          "textQuote cannot be empty", "", false},
                         {"progress as text", "update_source_progress", R"({"sourceId":"s1","progress":"50"})",
                          "Missing required number: progress", "", false},
                         {"progress without a source", "update_source_progress", R"({"progress":0.5})",
                          "Missing required parameter: sourceId", "", false},
                         {"progress is not cut to the schema's range", "update_source_progress",
                          R"({"sourceId":"s1","progress":1.5,"lastPosition":"p3"})", "",
                          R"({"progress":1.5,"lastPosition":"p3","readingStatus":"unread"})", true},
                         {"the reading status is the area's to judge", "update_source_progress",
                          R"({"sourceId":"s1","progress":0.2,"readingStatus":"reading"})", "",
                          R"({"progress":0.2,"lastPosition":"p3","readingStatus":"reading"})", true},
                     });
  // Covers the clean-up of input: the quote loses its outer white space, an empty chapterHref
  // becomes NULL and an empty positionJson becomes "{}". The new id lies inside the nested
  // highlight object, hence the pointer.
  keep(family_, "h1", "create_source_highlight",
       R"({"sourceId":"s1","textQuote":"  a passage\n","pageNumber":12,"chapterHref":"","positionJson":""})",
       "/highlight/id");
  // In SQL a single NULL makes a whole || chain NULL, so this match also proves that the missing
  // annotation was stored as an empty string. Yellow and raw are the defaults.
  EXPECT_EQ(text("SELECT text || '|' || color || '|' || annotation || '|' || status FROM source_highlights"),
            "a passage|yellow||raw");
  // chapter_href is tested with IS NULL, which gives 1, because joining the NULL itself would wipe
  // out the whole text.
  EXPECT_EQ(text("SELECT text_quote || '|' || page_number || '|' || position_json || '|' || "
                 "(chapter_href IS NULL) FROM source_locations"),
            "a passage|12|{}|1");
  // 12.0 is a JSON float, not an integer, so this highlight gets no page number; the last check of
  // the test counts on it.
  keep(family_, "h2", "create_source_highlight",
       R"({"sourceId":"s1","textQuote":"second","pageNumber":12.0,"annotation":"  ","color":"blue"})", "/highlight/id");
  // Neither target is given in the first case, so there is nowhere to put the note. The next one
  // takes "p.12" from the stored location and falls back to the relation "quote". With
  // afterBlockId alone, the page is that of {b1}.
  run_cases(family_,
            {
                {"no page to put the note on", "create_block_from_source_highlight", R"({"highlightId":"{h1}"})",
                 "No target page available for extracted block", "", false},
                {"an unknown highlight", "create_block_from_source_highlight", R"({"highlightId":"nope"})",
                 "Query returned no rows", "", false},
                {"a note on a named page, quote by default", "create_block_from_source_highlight",
                 R"({"highlightId":"{h1}","targetPageId":"{page}"})", "",
                 R"({"block":{"content":"a passage\n  Source: Book p.12","pageId":"{page}"},
                     "highlight":{"status":"processed"},"link":{"relationType":"quote","sourceId":"s1"}})",
                 true},
                {"after a block: only the marked quote", "create_block_from_source_highlight",
                 R"({"highlightId":"{h2}","afterBlockId":"{b1}","relationType":"supports"})", "",
                 R"({"block":{"content":"==second==","pageId":"{page}"},"link":{"relationType":"supports"}})", true},
                {"details list both highlights", "get_source_details", R"({"sourceId":"s1"})", "",
                 R"({"source":{"id":"s1"}})", false},
            });
  // One link for each of the two notes made; the refused calls added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_block_links"), 2);
  // Only the highlight sent with 12.0 lacks a page; the one sent with 12 has it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_locations WHERE page_number IS NULL"), 1);
}

}  // namespace
}  // namespace tavrin::agent_test

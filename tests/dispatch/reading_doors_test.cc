// The annotation and reading-library operations through each of their
// doors: what every door takes for an empty text, a value of the wrong
// type and a missing member, and the defaults each door fills in.
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "doors_fixture.h"

namespace tavrin::doors_test {
namespace {

// One row of each kind the cases need: block b1 on page p1, highlight h1 in source s1 at location
// l1, and annotation a1 on b1. Parents are inserted before the rows that point to them, as foreign
// keys are enforced; one case below expects exactly that error. Ids are fixed, so cases write them
// out directly. Columns left out take the schema's defaults, which is where the readingStatus
// "unread" in the first answers comes from. A new required column in one of these tables needs a
// value here too.
constexpr std::string_view kSeed = R"sql(
INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p1', 'Notes', 't', 't');
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  VALUES ('b1', 'p1', 1, 'The cat sat', 't', 't');
INSERT INTO sources (id, format, title, created_at, updated_at) VALUES ('s1', 'pdf', 'Book', 't', 't');
INSERT INTO source_locations (id, source_id, text_quote, created_at) VALUES ('l1', 's1', 'a passage', 't');
INSERT INTO source_highlights (id, source_id, location_id, text, created_at, updated_at)
  VALUES ('h1', 's1', 'l1', 'a passage', 't', 't');
INSERT INTO annotations (id, kind, block_id, content, created_at, updated_at)
  VALUES ('a1', 'comment', 'b1', 'Hm', 't', 't');
)sql";

// Gives each test the seeded library above. Cases within one test share its rows and see what
// earlier cases changed, while changes do not carry over to the next test, which starts from the
// seed again.
class ReadingDoorsTest : public DoorsTest {
 protected:
  // Only the annotation and source tools are passed to the base; a case for a tool of another
  // group would need its list added here.
  ReadingDoorsTest() : DoorsTest(agent::annotation_source_tools()) {}

  void SetUp() override {
    // Has to run before the seed, which needs an open database with its tables in place.
    DoorsTest::SetUp();
    // The whole seed goes through one exec call. Should a statement fail, the ASSERT fails the
    // set-up and gtest skips the test body, so no case runs on a half-filled database.
    ASSERT_OK(db().exec(kSeed));
  }
};

// Commands and actions keep an empty text; the tool takes it for absent
// except where an empty id is meant (a parent).
TEST_F(ReadingDoorsTest, SourceOperations) {
  // Rows run in order on the same source. The command stores position p1, and the tool's next call
  // sends an empty position and still finds p1; the command's empty text then overwrites it with
  // "". A readingStatus of 3 is ignored rather than refused, so the status stays "unread". For the
  // highlight, an empty afterBlockId is looked up by the command and finds no row, while an empty
  // parentId reaches the database and breaks the foreign key. Only the last row creates a block,
  // with includeAnnotation null counting as not false and the empty relationType kept as given.
  run_cases({
      {"a text source id is read first", kCommand, "update_source_progress", R"({"sourceId":7,"progress":"1"})",
       "Missing string argument: sourceId", ""},
      {"progress of the wrong type", kCommand, "update_source_progress", R"({"sourceId":"s1","progress":"1"})",
       "Missing number argument: progress", ""},
      {"progress with a position", kCommand, "update_source_progress",
       R"({"sourceId":"s1","progress":10,"lastPosition":"p1","readingStatus":3})", "",
       R"({"progress":10.0,"lastPosition":"p1","readingStatus":"unread"})"},
      {"the tool leaves an empty position alone", kTool, "update_source_progress",
       R"({"sourceId":"s1","progress":0.5,"lastPosition":"","readingStatus":""})", "",
       R"({"progress":0.5,"lastPosition":"p1","readingStatus":"unread"})"},
      {"the command stores an empty position", kCommand, "update_source_progress",
       R"({"sourceId":"s1","progress":20,"lastPosition":""})", "", R"({"progress":20.0,"lastPosition":""})"},
      {"the action reads every member at the top", kAction, "sources.updateProgress",
       R"({"sourceId":"s1","progress":30,"lastPosition":"p2","readingStatus":"reading"})", "",
       R"({"data":{"progress":30.0,"lastPosition":"p2","readingStatus":"reading"},
           "changed":[{"type":"sources","id":"s1"}],"deleted":[]})"},
      {"the action stores an empty position", kAction, "sources.updateProgress",
       R"({"sourceId":"s1","progress":30,"lastPosition":""})", "", R"({"data":{"lastPosition":""}})"},
      {"the action names the missing progress", kAction, "sources.updateProgress", R"({"sourceId":"s1"})",
       "Missing action input: progress", ""},
      {"an empty source id is looked up by the action", kAction, "sources.updateProgress",
       R"({"sourceId":"","progress":1})", "Query returned no rows", ""},
      {"an empty source id is missing to the tool", kTool, "update_source_progress", R"({"sourceId":"","progress":1})",
       "Missing required parameter: sourceId", ""},
      {"an empty source id is looked up by the command", kCommand, "get_source_details", R"({"sourceId":""})",
       "Query returned no rows", ""},
      {"an empty source id is missing to the tool", kTool, "get_source_details", R"({"sourceId":""})",
       "Missing required parameter: sourceId", ""},
      {"the list takes any arguments", kCommand, "list_sources", R"("x")", "", R"([{"id":"s1"}])"},
      {"the command looks up an empty block to follow", kCommand, "create_block_from_source_highlight",
       R"({"highlightId":"h1","afterBlockId":""})", "Query returned no rows", ""},
      {"the tool drops an empty block and page", kTool, "create_block_from_source_highlight",
       R"({"highlightId":"h1","afterBlockId":"","targetPageId":""})", "No target page available for extracted block",
       ""},
      {"the tool passes an empty parent on", kTool, "create_block_from_source_highlight",
       R"({"highlightId":"h1","targetPageId":"p1","parentId":""})", "FOREIGN KEY constraint failed", ""},
      {"the command keeps the annotation unless told false", kCommand, "create_block_from_source_highlight",
       R"({"highlightId":"h1","targetPageId":"p1","includeAnnotation":null,"relationType":""})", "",
       R"({"link":{"relationType":""},"highlight":{"status":"processed"}})"},
  });
}

// A highlight's changes: its command and its action read the same keys, in
// the same order, each in its own words; the action names the highlight.
TEST_F(ReadingDoorsTest, HighlightChanges) {
  // The deletion stands last because the earlier rows need h1 to exist. A note of 5 is refused as
  // missing, since a value of the wrong type counts as no text, while a note of "" is a valid text
  // and is stored. In the action's answers the highlight's id appears under changed or deleted,
  // taken from its highlightId argument; the deletion itself has null as its data.
  run_cases({
      {"the command reads the highlight first", kCommand, "update_source_highlight_status", R"({"status":"x"})",
       "Missing string argument: highlightId", ""},
      {"the action then needs the status", kAction, "sources.updateHighlightStatus", R"({"highlightId":"h1"})",
       "Missing action input: status", ""},
      {"the note is a text", kCommand, "update_source_highlight_annotation",
       R"({"highlightId":"h1","annotation":5})", "Missing string argument: annotation", ""},
      {"the action keeps an empty note", kAction, "sources.updateHighlightAnnotation",
       R"({"highlightId":"h1","annotation":""})", "",
       R"({"data":{"id":"h1","annotation":""},"changed":[{"type":"source_highlights","id":"h1"}]})"},
      {"the action names the deleted highlight", kAction, "sources.deleteHighlight", R"({"highlightId":"h1"})", "",
       R"({"data":null,"deleted":[{"type":"source_highlights","id":"h1"}]})"},
  });
}

// Covers creating, restatusing and deleting annotations, with the weight on optional members: a
// door may keep an empty text, drop it or pass it on to the database, and the same input can
// succeed at one door and fail at another. An empty editType, for example, trips the CHECK
// constraint through the command but becomes null through the tool.
TEST_F(ReadingDoorsTest, AnnotationOperations) {
  // Bounds are where the doors differ in arithmetic. The tool keeps the low 32 bits: 4294967297 is
  // 2^32 + 1 and gives 1, and -4294967295 is 1 - 2^32 and gives 1 as well. The command refuses
  // -2147483649, one below the smallest 32-bit value, yet reads a bound sent as the text "4" as
  // null. The row with parentId 5 fails on content, which shows that the parent was passed over
  // without an error. Deleting the empty id leaves a1 alone, so the last row can still delete it.
  run_cases({
      {"the kind is read first", kCommand, "create_annotation", R"({"blockId":"b1"})", "Missing string argument: kind",
       ""},
      {"a parent of another type is none", kCommand, "create_annotation",
       R"({"kind":"comment","blockId":"b1","parentId":5})", "Missing string argument: content", ""},
      {"the command keeps empty texts", kCommand, "create_annotation",
       R"({"kind":"comment","blockId":"b1","content":"","author":"","original":"","batchId":"",
           "rangeStart":"4","rangeEnd":-5})",
       "", R"({"author":"","original":"","batchId":"","rangeStart":null,"rangeEnd":-5})"},
      {"the command passes an empty edit type on", kCommand, "create_annotation",
       R"({"kind":"comment","blockId":"b1","content":"x","editType":""})",
       "CHECK constraint failed: edit_type IS NULL OR edit_type IN ('replace', 'insert', 'delete')", ""},
      {"the tool drops empty texts", kTool, "create_annotation",
       R"({"kind":"comment","blockId":"b1","content":"x","editType":"","batchId":"","original":""})", "",
       R"({"author":"AI","editType":null,"batchId":null,"original":null})"},
      {"the tool keeps the low 32 bits of a bound", kTool, "create_annotation",
       R"({"kind":"comment","blockId":"b1","content":"x","rangeStart":4294967297,"rangeEnd":-4294967295})", "",
       R"({"rangeStart":1,"rangeEnd":1})"},
      {"the command refuses a bound past 32 bits", kCommand, "create_annotation",
       R"({"kind":"comment","blockId":"b1","content":"x","rangeEnd":-2147483649})",
       "rangeEnd is out of the 32-bit range", ""},
      {"the status command reads `id`", kCommand, "update_annotation_status", R"({"id":"a1"})",
       "Missing string argument: status", ""},
      {"an empty id is looked up", kCommand, "update_annotation_status", R"({"id":"","status":"x"})",
       "Query returned no rows", ""},
      {"the action sets any status text", kAction, "annotations.updateStatus", R"({"id":"a1","status":""})", "",
       R"({"data":{"status":""},"changed":[{"type":"annotations","id":"a1"}],"deleted":[]})"},
      {"the action names the missing id", kAction, "annotations.updateStatus", R"({"status":"open"})",
       "Missing action input: id", ""},
      {"a deletion by a numeric id", kCommand, "delete_annotation", R"({"id":7})", "Missing string argument: id", ""},
      {"the action reports an empty id deleted", kAction, "annotations.delete", R"({"id":""})", "",
       R"({"data":null,"changed":[{"type":"annotations","id":""}],
           "deleted":[{"type":"annotations","id":""}]})"},
      {"the command deletes", kCommand, "delete_annotation", R"({"id":"a1"})", "", "null"},
  });
}

// The commands and actions name an annotation `id`, the tools
// `annotationId`: a door given the other door's key finds nothing.
TEST_F(ReadingDoorsTest, EachDoorNamesTheAnnotationByItsOwnKey) {
  // Most rows expect a refusal that names the key the door wanted, so a1 survives them and the
  // final row can delete it. The one write before that sets its status to "resolved". The status
  // tool checks annotationId before status, and takes an empty status for a missing one, unlike
  // the action in the test above, which stores it. Among the commands here reject_annotation is
  // the exception: it reads annotationId, as the tools do. The delete tool answers just that it
  // deleted, so a caller has to remember which id it sent.
  run_cases({
      {"the status tool does not read `id`", kTool, "update_annotation_status", R"({"id":"a1","status":"open"})",
       "Missing required parameter: annotationId", ""},
      {"the status tool reads the annotation first", kTool, "update_annotation_status", R"({"status":"open"})",
       "Missing required parameter: annotationId", ""},
      {"the status tool then needs the status", kTool, "update_annotation_status", R"({"annotationId":"a1"})",
       "Missing required parameter: status", ""},
      {"the status tool drops an empty status", kTool, "update_annotation_status",
       R"({"annotationId":"a1","status":""})", "Missing required parameter: status", ""},
      {"the status tool writes", kTool, "update_annotation_status", R"({"annotationId":"a1","status":"resolved"})",
       "", R"({"id":"a1","status":"resolved"})"},
      {"the status command does not read `annotationId`", kCommand, "update_annotation_status",
       R"({"annotationId":"a1","status":"open"})", "Missing string argument: id", ""},
      {"the content action needs the content", kAction, "annotations.updateContent", R"({"id":"a1"})",
       "Missing action input: content", ""},
      {"the content command reads `id`", kCommand, "update_annotation_content",
       R"({"annotationId":"a1","content":"x"})", "Missing string argument: id", ""},
      {"the delete tool does not read `id`", kTool, "delete_annotation", R"({"id":"a1"})",
       "Missing required parameter: annotationId", ""},
      {"the reject command reads `annotationId`", kCommand, "reject_annotation", R"({"id":"a1"})",
       "Missing string argument: annotationId", ""},
      {"the accept tool drops an empty id", kTool, "accept_suggestion", R"({"annotationId":""})",
       "Missing required parameter: annotationId", ""},
      {"the delete tool answers without the id", kTool, "delete_annotation", R"({"annotationId":"a1"})", "",
       R"({"deleted":true})"},
  });
}

}  // namespace
}  // namespace tavrin::doors_test

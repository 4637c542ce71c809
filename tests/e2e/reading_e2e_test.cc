// End-to-end: the reading library, annotations and semantic relations over
// HTTP against the real binary: a source's life from highlight to block,
// its file, suggestions accepted and rejected, the filtered list, typed
// relations and their graph, with the argument defaults and error texts
// that clients see.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "db/database.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// Fixture whose tests share the static server_ and one database, reached through commands except
// where sql() writes rows straight into the file. Each test builds one story in which later steps
// rely on earlier ones: ids from one reply feed the next command, and the final counts depend on
// what was made, refused or deleted before. Steps can therefore not be reordered freely, and a new
// record may change a count further down.
class ReadingE2eTest : public SharedServerTest {
 protected:
  static json data(std::string_view cmd, const json& args) { return server_->data(cmd, args); }
  static std::string error(std::string_view cmd, const json& args) { return server_->error(cmd, args); }
  static std::string new_page(const std::string& title) { return data("create_page", {{"title", title}})["id"]; }
  static std::string new_block(const std::string& page_id, const std::string& content, double pos = 1.0) {
    return data("create_block", {{"pageId", page_id}, {"content", content}, {"leftPos", pos}})["id"];
  }
  // Sources come from outside the command set: written into the server's
  // file from this process.
  static void sql(const std::string& text) {
    auto db = db::Database::open(server_->data_dir() / "tavrin.db");
    // The assertion leaves only this helper, not the calling test, which goes on after a failed
    // write. The connection lasts for one call and is closed on return.
    ASSERT_TRUE(db.ok()) << db.status().message();
    Status st = (*db)->exec(text);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // Collecting into a set makes comparisons blind to order and to repeated ids.
  static std::set<std::string> ids(const json& list) {
    std::set<std::string> out;
    for (const json& item : list) out.insert(item["id"].get<std::string>());
    return out;
  }
};

TEST_F(ReadingE2eTest, ASourceFromHighlightToBlock) {
  TempDir files;
  write_file(files.path() / "book.txt", "abc");
  std::filesystem::create_directory(files.path() / "folder");
  const std::string notes = new_page("Book notes");
  // The first source has a file and a note page, the second neither. The path and page id are
  // pasted into the statement as text.
  sql("INSERT INTO sources (id, format, title, file_path, note_page_id, created_at, updated_at) VALUES "
      "('src-1', 'pdf', 'Deep Work', '" +
      (files.path() / "book.txt").string() + "', '" + notes +
      "', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'), "
      "('src-2', 'epub', 'Other', NULL, NULL, '2024-01-01T00:00:00+00:00', '2023-01-01T00:00:00+00:00')");

  // The file holds "abc", and its bytes come back as a JSON array of numbers.
  EXPECT_EQ(data("get_source_file_bytes", {{"sourceId", "src-1"}}), json::array({97, 98, 99}));
  EXPECT_EQ(error("get_source_file_bytes", {{"sourceId", "src-2"}}), "Source has no local file path");
  // A folder exists under this path, yet the answer is the same as for a missing file.
  sql("UPDATE sources SET file_path = '" + (files.path() / "folder").string() + "' WHERE id = 'src-2'");
  EXPECT_EQ(error("get_source_file_bytes", {{"sourceId", "src-2"}}), "No such file or directory");
  EXPECT_EQ(error("get_source_file_bytes", {{"sourceId", "nope"}}), "Query returned no rows");

  // No sourceId is given, and still the title is what is reported: it is trimmed and checked
  // before the source is looked for.
  EXPECT_EQ(error("update_source_metadata", {{"title", "   "}}), "Source title cannot be empty");
  // Text is trimmed, and a value that is blank after that is stored as null: the author
  // disappears, while " 2016 " becomes "2016" and stays a string.
  json s = data("update_source_metadata",
                {{"sourceId", "src-1"}, {"title", " Deep Work "}, {"author", "  "}, {"year", " 2016 "}});
  EXPECT_EQ(s["title"], "Deep Work");
  EXPECT_TRUE(s["author"].is_null());
  EXPECT_EQ(s["year"], "2016");
  EXPECT_EQ(s["readingStatus"], "unread");
  EXPECT_EQ(s["metadataJson"], "{}");
  // A number written as a string is refused, not converted.
  EXPECT_EQ(error("update_source_progress", {{"sourceId", "src-1"}, {"progress", "50"}}),
            "Missing number argument: progress");
  s = data("update_source_progress", {{"sourceId", "src-1"}, {"progress", 50}, {"readingStatus", "reading"}});
  EXPECT_EQ(s["progress"], 50.0);
  EXPECT_EQ(s["readingStatus"], "reading");
  // The source just changed leads the list; src-2 was inserted with the older updated_at.
  EXPECT_EQ(data("list_sources", json::object())[0]["id"], "src-1");

  EXPECT_EQ(error("create_source_highlight", {{"textQuote", "\n\t"}, {"sourceId", "src-1"}}),
            "Highlight text cannot be empty");
  EXPECT_EQ(error("create_source_highlight", {{"textQuote", "x"}, {"sourceId", "nope"}}), "Query returned no rows");
  // One call creates both a location and a highlight. Both carry the trimmed quote and the same
  // creation time.
  json made =
      data("create_source_highlight", {{"textQuote", " a passage "}, {"sourceId", "src-1"}, {"pageNumber", 12}});
  EXPECT_EQ(made["location"]["textQuote"], "a passage");
  EXPECT_EQ(made["location"]["positionJson"], "{}");
  EXPECT_EQ(made["location"]["pageNumber"], 12);
  EXPECT_EQ(made["highlight"]["text"], "a passage");
  EXPECT_EQ(made["highlight"]["color"], "yellow");
  EXPECT_EQ(made["highlight"]["status"], "raw");
  EXPECT_EQ(made["highlight"]["annotation"], "");
  EXPECT_EQ(made["highlight"]["createdAt"], made["location"]["createdAt"]);
  const std::string highlight = made["highlight"]["id"];
  // Must come before the extractions below, whose text includes this annotation.
  data("update_source_highlight_annotation", {{"highlightId", highlight}, {"annotation", "why it matters"}});

  // "false" as a string counts as true: the annotation line is kept.
  json block = data("create_block_from_source_highlight", {{"highlightId", highlight}, {"includeAnnotation", "false"}});
  // The content is the quote, then the annotation and the source line, each indented by two
  // spaces. The page suffix comes from the highlight's pageNumber, 12.
  EXPECT_EQ(block["block"]["content"], "a passage\n  why it matters\n  Source: Deep Work p.12");
  // No target page was named, so the block goes to the source's note page, where it takes position
  // 1.0; the next one follows at 2.0.
  EXPECT_EQ(block["block"]["pageId"], notes);
  EXPECT_EQ(block["block"]["leftPos"], 1.0);
  EXPECT_EQ(block["highlight"]["status"], "processed");
  EXPECT_EQ(block["highlight"]["blockId"], block["block"]["id"]);
  EXPECT_EQ(block["link"]["relationType"], "quote");
  // A real boolean false does drop the annotation line. A highlight already processed can be
  // extracted again.
  json plain = data("create_block_from_source_highlight", {{"highlightId", highlight}, {"includeAnnotation", false}});
  EXPECT_EQ(plain["block"]["content"], "a passage\n  Source: Deep Work p.12");
  EXPECT_EQ(plain["block"]["leftPos"], 2.0);
  EXPECT_EQ(data("get_source_links_for_block", {{"blockId", block["block"]["id"]}}).size(), 1u);

  // A failing extraction keeps nothing.
  EXPECT_EQ(error("create_block_from_source_highlight", {{"highlightId", highlight}, {"targetPageId", "nope"}}),
            "FOREIGN KEY constraint failed");
  // Two links remain, one for each extraction that succeeded. The highlight points to the later
  // block, since the second extraction replaced the first block id.
  json details = data("get_source_details", {{"sourceId", "src-1"}});
  EXPECT_EQ(details["links"].size(), 2u);
  EXPECT_EQ(details["highlights"][0]["blockId"], plain["block"]["id"]);
  EXPECT_EQ(details["locations"].size(), 1u);

  // A negative duration is raised to 0 instead of being refused, and a session without an end
  // keeps endedAt null.
  json session = data("create_reading_session",
                      {{"sourceId", "src-1"}, {"startedAt", "2024-01-01T10:00:00+00:00"}, {"durationSeconds", -10}});
  EXPECT_EQ(session["durationSeconds"], 0);
  EXPECT_TRUE(session["endedAt"].is_null());
  EXPECT_EQ(data("get_source_details", {{"sourceId", "src-1"}})["sessions"].size(), 1u);
  EXPECT_EQ(data("delete_source_highlight", {{"highlightId", highlight}}), nullptr);
  // The link outlives its highlight and only loses the reference to it, so the block keeps its tie
  // to the source.
  EXPECT_EQ(data("get_source_details", {{"sourceId", "src-1"}})["links"][0]["highlightId"], nullptr);
  EXPECT_EQ(error("get_source_details", {{"sourceId", "nope"}}), "Query returned no rows");
}

TEST_F(ReadingE2eTest, SuggestionsAcceptedRejectedAndListed) {
  const std::string page = new_page("Draft");
  // The word "cat" occurs twice on purpose, at 4 and at 19, so that accepting the suggestion shows
  // which occurrences change.
  const std::string b = new_block(page, "the cat sat on the cat");
  json c = data("create_annotation", {{"kind", "comment"}, {"blockId", b}, {"content", "nice"}});
  EXPECT_EQ(c["author"], "me");
  EXPECT_EQ(c["status"], "open");
  EXPECT_EQ(c["outdated"], false);
  EXPECT_TRUE(c["rangeStart"].is_null());
  // The range 4 to 7 covers the first "cat" only, with the end exclusive.
  json s = data("create_annotation", {{"kind", "suggestion"},
                                      {"blockId", b},
                                      {"content", ""},
                                      {"editType", "replace"},
                                      {"original", "cat"},
                                      {"suggested", "dog"},
                                      {"rangeStart", 4},
                                      {"rangeEnd", 7}});
  EXPECT_EQ(s["status"], "pending");
  // 4294967296 is 2 to the power 32, which would wrap to 0 in a 32-bit field. It is refused
  // instead.
  EXPECT_EQ(
      error("create_annotation", {{"kind", "comment"}, {"blockId", b}, {"content", ""}, {"rangeStart", 4294967296LL}}),
      "rangeStart is out of the 32-bit range");
  EXPECT_EQ(error("create_annotation", {{"kind", "note"}, {"blockId", b}, {"content", ""}}),
            "CHECK constraint failed: kind IN ('comment', 'suggestion')");

  EXPECT_EQ(error("accept_annotation", {{"annotationId", c["id"]}}), "annotation is not a suggestion");
  json accepted = data("accept_annotation", {{"annotationId", s["id"]}});
  // Both occurrences are replaced although the range named one: the edit goes by the original
  // text.
  EXPECT_EQ(accepted["block"]["content"], "the dog sat on the dog");
  EXPECT_EQ(accepted["annotation"]["status"], "accepted");
  EXPECT_EQ(accepted["annotation"]["outdated"], true);
  // An accepted suggestion cannot be applied a second time.
  EXPECT_EQ(error("accept_annotation", {{"annotationId", s["id"]}}), "suggestion is not pending");
  // A replacement without an original text can be created, and only accepting it fails. The block
  // stays as it was and the suggestion can still be rejected below.
  json empty_replace =
      data("create_annotation", {{"kind", "suggestion"}, {"blockId", b}, {"content", ""}, {"editType", "replace"}});
  EXPECT_EQ(error("accept_annotation", {{"annotationId", empty_replace["id"]}}), "Suggestion has no text to replace");
  EXPECT_EQ(data("get_block", {{"id", b}})["content"], "the dog sat on the dog");

  EXPECT_EQ(error("reject_annotation", {{"id", empty_replace["id"]}}), "Missing string argument: annotationId");
  EXPECT_EQ(data("reject_annotation", {{"annotationId", empty_replace["id"]}})["status"], "rejected");
  // These commands name the same thing differently: accept and reject take annotationId, the
  // update commands take id. The wrong name reads as a missing argument.
  EXPECT_EQ(error("update_annotation_status", {{"annotationId", c["id"]}, {"status", "x"}}),
            "Missing string argument: id");
  EXPECT_EQ(data("update_annotation_content", {{"id", c["id"]}, {"content", "edited"}})["content"], "edited");
  EXPECT_EQ(error("update_annotation_status", {{"id", "nope"}, {"status", "x"}}), "Query returned no rows");

  json counts = data("get_annotation_counts", {{"blockIds", json::array({b, "nope"})}});
  ASSERT_EQ(counts.size(), 1u);
  // The unknown block gets no row at all. The accepted and the rejected suggestion no longer
  // count, which leaves the open comment as the one unresolved item.
  EXPECT_EQ(counts[0], json({{"blockId", b}, {"commentCount", 1}, {"suggestionCount", 0}, {"unresolvedCount", 1}}));
  EXPECT_EQ(data("get_annotation_counts", {{"blockIds", json::array()}}), json::array());
  EXPECT_EQ(data("get_annotations_for_block", {{"blockId", b}}).size(), 3u);

  // The filter travels as JSON text.
  json page1 = data("list_all_annotations", {{"filter", "{\"blockIds\": [\"" + b + "\"], \"includeOutdated\": true}"}});
  // Three items: the comment, the accepted suggestion, which is outdated by now, and the rejected
  // one.
  EXPECT_EQ(page1["total"], 3);
  EXPECT_EQ(page1["orphanCount"], 0);
  EXPECT_EQ(page1["items"][0]["pageName"], "Draft");
  EXPECT_EQ(page1["items"][0]["blockContentPreview"], "the dog sat on the dog");
  // An empty array is taken like an empty filter, so both list the same number of items.
  EXPECT_EQ(data("list_all_annotations", {{"filter", "[]"}})["items"].size(),
            data("list_all_annotations", {{"filter", "{}"}})["items"].size());
  EXPECT_EQ(error("list_all_annotations", {{"filter", "{"}}),
            "Invalid filter JSON: EOF while parsing an object at line 1 column 1");
  // The filter has to be a string holding JSON; the object itself is refused.
  EXPECT_EQ(error("list_all_annotations", {{"filter", json::object()}}), "Missing string argument: filter");

  // Without anything to set, no annotation is changed and the list of changed ids is empty. In the
  // next call the unknown id is skipped without an error.
  EXPECT_EQ(data("bulk_update_annotations", {{"annotationIds", json::array({c["id"]})}}), json::array());
  EXPECT_EQ(data("bulk_update_annotations", {{"annotationIds", json::array({c["id"], "nope"})}, {"setStatus", "done"}}),
            json::array({c["id"]}));
  EXPECT_EQ(error("bulk_delete_annotations", {{"annotationIds", "x"}}), "Missing array argument: annotationIds");
  EXPECT_EQ(error("bulk_delete_annotations", {{"annotationIds", json::array({1})}}),
            "Invalid string array item: annotationIds");
  // The same id given twice is reported once.
  EXPECT_EQ(data("bulk_delete_annotations", {{"annotationIds", json::array({c["id"], c["id"]})}}),
            json::array({c["id"]}));
  EXPECT_EQ(data("delete_orphan_annotations", json::object()), 0);
  EXPECT_EQ(data("delete_annotation", {{"id", "nope"}}), nullptr);
}

TEST_F(ReadingE2eTest, RelationsTypesAndTheGraph) {
  const std::string page = new_page("Argument");
  // The three blocks form a chain: A supports B and B is derived from C. A link from A to C is
  // added later by promotion.
  const std::string a = new_block(page, "A", 1), b = new_block(page, "B", 2), c = new_block(page, "C", 3);

  EXPECT_EQ(data("list_semantic_relation_types", json::object()).size(), 6u);
  // The number 1 does not pass for a boolean.
  EXPECT_EQ(error("create_semantic_relation_type",
                  {{"name", "cites"}, {"forwardLabel", "cites"}, {"inverseLabel", "cited by"}, {"isSymmetric", 1}}),
            "Missing bool argument: isSymmetric");
  json type =
      data("create_semantic_relation_type",
           {{"name", "cites"}, {"forwardLabel", "cites"}, {"inverseLabel", "cited by"}, {"isSymmetric", false}});
  EXPECT_EQ(type["color"], "#64748b");
  EXPECT_EQ(type["icon"], "link");
  EXPECT_EQ(type["isBuiltin"], false);
  EXPECT_EQ(data("update_semantic_relation_type",
                 {{"id", "nope"}, {"name", "x"}, {"forwardLabel", "x"}, {"inverseLabel", "x"}, {"isSymmetric", true}}),
            nullptr);
  // A built-in type cannot be deleted: the answer is false and "supports" stays usable below,
  // while the custom type is removed.
  EXPECT_EQ(data("delete_semantic_relation_type", {{"id", "supports"}}), false);
  EXPECT_EQ(data("delete_semantic_relation_type", {{"id", type["id"]}}), true);

  json ab = data("create_semantic_relation",
                 {{"sourceBlockId", a}, {"targetBlockId", b}, {"relationTypeId", "supports"}, {"confidence", 1}});
  EXPECT_EQ(ab["origin"], "manual");
  EXPECT_EQ(ab["confidence"], 1.0);
  EXPECT_EQ(ab["relationName"], "supports");
  EXPECT_EQ(ab["sourceContent"], "A");
  EXPECT_EQ(
      error("create_semantic_relation", {{"sourceBlockId", a}, {"targetBlockId", a}, {"relationTypeId", "supports"}}),
      "CHECK constraint failed: source_block_id <> target_block_id");
  EXPECT_EQ(error("create_semantic_relation", {{"sourceBlockId", a}, {"targetBlockId", b}, {"relationTypeId", "nope"}}),
            "FOREIGN KEY constraint failed");
  json bc = data(
      "create_semantic_relation",
      {{"sourceBlockId", b}, {"targetBlockId", c}, {"relationTypeId", "derived_from"}, {"description", "because"}});
  // An update without a description clears the old "because": omitted text is emptied, not kept.
  json updated = data("update_semantic_relation", {{"id", bc["id"]}, {"relationTypeId", "derived_from"}});
  EXPECT_EQ(updated["description"], "");
  EXPECT_EQ(data("update_semantic_relation", {{"id", "nope"}, {"relationTypeId", "supports"}}), nullptr);

  // The direction is matched by case. "Incoming" is not recognised and returns both relations of
  // B; "incoming" returns only the one from A.
  EXPECT_EQ(data("get_semantic_relations", {{"blockId", b}, {"direction", "Incoming"}}).size(), 2u);
  EXPECT_EQ(ids(data("get_semantic_relations", {{"blockId", b}, {"direction", "incoming"}})),
            std::set<std::string>{ab["id"]});
  EXPECT_EQ(data("get_page_semantic_relations", {{"pageId", page}, {"limit", 1}}).size(), 1u);
  // maxDepth 2.0 is not a count: the default depth 2 applies.
  EXPECT_EQ(data("get_semantic_relation_graph", {{"blockId", a}, {"maxDepth", 2.0}}).size(), 2u);
  // Depth counts steps from A: one step finds A to B, two steps add B to C, and zero steps find
  // nothing.
  EXPECT_EQ(data("get_semantic_relation_graph", {{"blockId", a}, {"maxDepth", 1}}).size(), 1u);
  EXPECT_EQ(data("get_semantic_relation_graph", {{"blockId", a}, {"maxDepth", 0}}), json::array());

  // Promotion needs an existing reference in the source block. A does not mention C yet, so there
  // is no row to promote.
  EXPECT_EQ(
      error("promote_block_reference", {{"sourceBlockId", a}, {"targetBlockId", c}, {"relationTypeId", "supports"}}),
      "Query returned no rows");
  // Writing C's id in double parentheses into A creates the reference, and the same promotion then
  // succeeds.
  data("update_block", {{"id", a}, {"content", "see ((" + c + "))"}});
  EXPECT_EQ(data("promote_block_reference",
                 {{"sourceBlockId", a}, {"targetBlockId", c}, {"relationTypeId", "supports"}})["origin"],
            "promoted_ref");

  json issues = data("diagnose_semantic_relations", {{"blockId", a}});
  // By now A supports both B and C, but no relation leads into A. The single finding concerns A
  // itself and names no related block.
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0]["kind"], "unsupported");
  EXPECT_EQ(issues[0]["relatedBlockId"], nullptr);
  // The answer tells whether a relation was removed; an unknown id gives false instead of an
  // error.
  EXPECT_EQ(data("delete_semantic_relation", {{"id", "nope"}}), false);
  EXPECT_EQ(data("delete_semantic_relation", {{"id", ab["id"]}}), true);
}

}  // namespace
}  // namespace tavrin::testing

// End-to-end: an outline workspace built and used over HTTP against the
// real binary: pages and journals, a nested outline, moves across pages,
// renames that rewrite link texts, backlinks, search, deletion and the
// error texts of bad arguments.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// The helpers are static, so they reach the fixture's server through static state, and the
// captureless lambda in the search test can call data() too.
class NotesE2eTest : public SharedServerTest {
 protected:
  static json data(std::string_view cmd, const json& args) { return server_->data(cmd, args); }
  static std::string error(std::string_view cmd, const json& args) { return server_->error(cmd, args); }
  // A reply without a string id makes the JSON-to-string conversion throw, so a test stops here
  // instead of going on with an empty id.
  static std::string new_page(const std::string& title) { return data("create_page", {{"title", title}})["id"]; }
  static std::string new_block(const std::string& page_id, const json& parent, const std::string& content, double pos) {
    json args = {{"pageId", page_id}, {"content", content}, {"leftPos", pos}};
    // A null parent leaves the key out altogether, so top-level blocks are created with parentId
    // absent, not with an explicit JSON null.
    if (!parent.is_null()) args["parentId"] = parent;
    return data("create_block", args)["id"];
  }
  // Keeps the order of the reply, so comparing the result with a vector checks the server's
  // ordering as well as the texts.
  static std::vector<std::string> contents(const json& blocks) {
    std::vector<std::string> out;
    for (const json& b : blocks) out.push_back(b["content"]);
    return out;
  }
};

TEST_F(NotesE2eTest, PagesAndJournals) {
  json page = data("create_page", {{"title", "Garden"}});
  EXPECT_EQ(page["title"], "Garden");
  EXPECT_EQ(page["icon"], "");
  EXPECT_EQ(page["isJournal"], false);
  EXPECT_TRUE(page["parentId"].is_null());
  EXPECT_EQ(page["sortOrder"], 0.0);
  // Compares whole objects, so any field that differs between the create reply and a later read
  // fails here.
  EXPECT_EQ(data("get_page", {{"id", page["id"]}}), page);

  json journal = data("get_page", {{"id", "journal:2024-03-01"}});  // created on first read
  EXPECT_EQ(journal["title"], "2024-03-01");
  EXPECT_EQ(journal["icon"], "\xF0\x9F\x93\x85");
  EXPECT_EQ(journal["isJournal"], true);
  // The same page is reached by bare date here and by "journal:" plus the date above; whole-object
  // equality shows that no second page was made.
  EXPECT_EQ(data("ensure_journal", {{"date", "2024-03-01"}}), journal);
  EXPECT_EQ(error("get_page", {{"id", "no-such-page"}}), "Page not found");

  EXPECT_EQ(data("ensure_page", {{"id", "stpage:tag1"}, {"title", "Tag page"}})["id"], "stpage:tag1");
  // For an id that already exists, ensure_page returns the stored page and ignores the new title.
  EXPECT_EQ(data("ensure_page", {{"id", "stpage:tag1"}, {"title", "Other"}})["title"], "Tag page");

  new_block("journal:2024-03-01", nullptr, "journal note", 1.0);
  // This second journal stays without blocks, which lets the next check show that
  // get_journal_dates leaves out a journal page with nothing in it.
  ASSERT_NE(data("ensure_journal", {{"date", "2024-03-02"}}), nullptr);
  EXPECT_EQ(data("get_journal_dates", json::object()), json::array({"2024-03-01"}));
  EXPECT_EQ(contents(data("get_journal_blocks", {{"fromDate", "2024-02-01"}, {"toDate", "2024-03-31"}})),
            std::vector<std::string>({"journal note"}));
  // A range whose start lies after its end gives an empty list, not an error.
  EXPECT_EQ(data("get_journal_blocks", {{"fromDate", "2024-03-10"}, {"toDate", "2024-03-01"}}), json::array());

  // The flag guards against an empty list: the checks inside the loop would pass without running
  // if list_pages returned nothing.
  bool listed = false;
  for (const json& p : data("list_pages", json::object())) {
    EXPECT_NE(p["id"], "journal:2024-03-01");
    EXPECT_NE(p["id"], "stpage:tag1");
    EXPECT_FALSE(p.contains("createdAt"));
    listed = listed || p["id"] == page["id"];
  }
  EXPECT_TRUE(listed);
  // The stpage: page is hidden from list_pages but is still found by title here.
  EXPECT_EQ(data("find_page_by_title_including_special", {{"title", "Tag page"}})["id"], "stpage:tag1");
  // A title that matches nothing answers null, unlike get_page, which answers an unknown id with
  // an error.
  EXPECT_EQ(data("find_page_by_title_including_special", {{"title", "nobody"}}), nullptr);
  // "arde" sits in the middle of "Garden", so this needs a substring match; a prefix or whole-word
  // search would miss it.
  EXPECT_EQ(data("search_pages", {{"query", "arde"}})[0]["id"], page["id"]);

  std::string child = new_page("Shed");
  EXPECT_EQ(data("update_page_position", {{"id", child}, {"parentId", page["id"]}, {"sortOrder", 2.5}}), nullptr);
  // Shed was just placed under Garden, so putting Garden under Shed would close a loop.
  EXPECT_EQ(error("move_page", {{"id", page["id"]}, {"parentId", child}}),
            "Cannot move a page under itself or one of its descendants");
  // An explicit null parentId lifts the page to the top level. No sortOrder is sent, and the 2.5
  // set earlier must survive the move.
  EXPECT_EQ(data("move_page", {{"id", child}, {"parentId", nullptr}}), nullptr);
  json moved = data("get_page", {{"id", child}});
  EXPECT_TRUE(moved["parentId"].is_null());
  EXPECT_EQ(moved["sortOrder"], 2.5);
  EXPECT_EQ(data("delete_page", {{"id", child}}), nullptr);
  EXPECT_EQ(error("get_page", {{"id", child}}), "Page not found");
  // Deleting a page that is already gone succeeds, so a repeated delete is harmless.
  EXPECT_EQ(data("delete_page", {{"id", child}}), nullptr);
}

// Builds a three-level outline, reorders it with fractional positions,
// moves a subtree to another page, and deletes it.
TEST_F(NotesE2eTest, OutlineLifecycle) {
  std::string home = new_page("Home");
  std::string away = new_page("Away");
  std::string root = new_block(home, nullptr, "root", 1.0);
  std::string second = new_block(home, nullptr, "second", 2.0);
  std::string child = new_block(home, root, "child", 1.1);
  std::string grandchild = new_block(home, child, "grandchild", 1.2);
  std::string sibling = new_block(home, root, "sibling", 2.5);
  // Created last, but 1.5 falls between root at 1.0 and second at 2.0, so it takes its place
  // without renumbering its neighbours.
  std::string between = new_block(home, nullptr, "between", 1.5);

  json b = data("get_block", {{"id", grandchild}});
  EXPECT_EQ(b["parentId"], child);
  EXPECT_EQ(b["pageId"], home);
  // meta travels as a string holding JSON text, not as a nested object.
  EXPECT_EQ(b["meta"], "{}");
  EXPECT_EQ(b["supertagIds"], json::array());
  EXPECT_FALSE(b.contains("fieldValues"));
  EXPECT_EQ(b.begin().key(), "collapsed");  // sorted keys

  // The page list is flat and sorted by leftPos, not walked as a tree: 1.0, 1.1, 1.2, 1.5, 2.0,
  // 2.5. That is why sibling, a child of root at 2.5, comes after the top-level second.
  EXPECT_EQ(contents(data("get_page_blocks", {{"pageId", home}})),
            std::vector<std::string>({"root", "child", "grandchild", "between", "second", "sibling"}));
  EXPECT_EQ(contents(data("get_block_subtree", {{"rootBlockId", root}})),
            std::vector<std::string>({"root", "child", "grandchild", "sibling"}));
  // The subtree command takes its root under either name, rootBlockId or id.
  EXPECT_EQ(contents(data("get_block_subtree", {{"id", child}})), std::vector<std::string>({"child", "grandchild"}));
  // The reply follows the order of the ids asked for, not leftPos (sibling at 2.5 precedes root at
  // 1.0), and an unknown id is skipped without an error.
  EXPECT_EQ(contents(data("get_blocks_by_ids", {{"ids", {sibling, "missing", root}}})),
            std::vector<std::string>({"sibling", "root"}));

  // The tree rules hold over HTTP, and a refused move changes nothing.
  std::string elsewhere = new_block(away, nullptr, "elsewhere", 0.5);
  // grandchild hangs under child, which hangs under root, so the check has to look further than
  // direct children.
  EXPECT_EQ(error("move_block", {{"id", root}, {"newParentId", grandchild}, {"newLeftPos", 1.0}}),
            "Cannot move a block under itself or one of its descendants");
  // No newPageId is given, so a parent on the other page is refused. The later move to the same
  // parent passes because it names the page as well.
  EXPECT_EQ(error("move_block", {{"id", root}, {"newParentId", elsewhere}, {"newLeftPos", 1.0}}),
            "Parent block is on another page");
  EXPECT_EQ(error("create_block", {{"pageId", home}, {"parentId", elsewhere}}), "Parent block is on another page");
  EXPECT_EQ(data("get_block", {{"id", root}})["parentId"], nullptr);

  // Within the page: the child's subtree under `second`.
  EXPECT_EQ(data("move_block", {{"id", child}, {"newParentId", second}, {"newLeftPos", 1.0}}), nullptr);
  // child now sits at 1.0, below second's 2.0, yet second is listed first: a subtree starts with
  // its root whatever the positions are.
  EXPECT_EQ(contents(data("get_block_subtree", {{"rootBlockId", second}})),
            std::vector<std::string>({"second", "child", "grandchild"}));

  // To another page, under `elsewhere`: the whole subtree follows.
  EXPECT_EQ(data("move_block", {{"id", child}, {"newParentId", elsewhere}, {"newLeftPos", 1.0}, {"newPageId", away}}),
            nullptr);
  EXPECT_EQ(contents(data("get_page_blocks", {{"pageId", away}})),
            std::vector<std::string>({"elsewhere", "child", "grandchild"}));
  // The move named child alone; its descendant's pageId must change with it, or the two pages
  // would disagree about who owns the block.
  EXPECT_EQ(data("get_block", {{"id", grandchild}})["pageId"], away);
  EXPECT_EQ(contents(data("get_page_blocks", {{"pageId", home}})),
            std::vector<std::string>({"root", "between", "second", "sibling"}));

  EXPECT_EQ(data("update_block", {{"id", grandchild}, {"heading", 2}, {"collapsed", true}, {"meta", "{\"x\":1}"}}),
            nullptr);
  json edited = data("get_block", {{"id", grandchild}});
  EXPECT_EQ(edited["heading"], 2);
  EXPECT_EQ(edited["collapsed"], true);
  EXPECT_EQ(edited["meta"], "{\"x\":1}");
  // The log line is matched as text, row count and id included, so rewording it on the server
  // breaks this test.
  EXPECT_NE(server_->stderr_text().find("#[DEBUG] update_block meta affected 1 rows for id " + grandchild),
            std::string::npos);
  // The update above set collapsed to true, so one toggle must bring it back to false.
  EXPECT_EQ(data("toggle_collapse", {{"id", grandchild}}), nullptr);
  EXPECT_EQ(data("get_block", {{"id", grandchild}})["collapsed"], false);

  // Deleting the subtree's root takes the subtree; restoring brings it back.
  json subtree = data("get_block_subtree", {{"rootBlockId", child}});
  EXPECT_EQ(data("delete_block", {{"id", child}}), nullptr);
  EXPECT_EQ(error("get_block", {{"id", grandchild}}), "Query returned no rows");
  EXPECT_EQ(data("delete_block", {{"id", child}}), nullptr);
  // The snapshot has to be taken before the delete. It is passed back unchanged, so restore_blocks
  // must accept the very form that get_block_subtree returns, and the comparison below covers all
  // its fields and the order of the blocks.
  EXPECT_EQ(data("restore_blocks", {{"blocksToRestore", subtree}}), nullptr);
  EXPECT_EQ(data("get_block_subtree", {{"rootBlockId", child}}), subtree);
}

TEST_F(NotesE2eTest, RenameRewritesLinksAndBacklinksFollow) {
  std::string alpha = new_page("Alpha");
  std::string notes = new_page("Reading");
  std::string target = new_block(alpha, nullptr, "alpha content", 1.0);
  // Two bracket styles name the same page in one block. The rename must rewrite both, while the
  // block counts as a single backlink source.
  std::string wiki = new_block(notes, nullptr, "see [[Alpha]] and 【【Alpha】】", 1.0);
  std::string mention = new_block(notes, nullptr, "ask @[Alpha]", 2.0);
  std::string ref = new_block(notes, nullptr, "quote ((" + target + "))", 3.0);
  std::string fresh = new_block(notes, nullptr, "todo [[Brand New Page]]", 4.0);
  // Saving a block that links to an unknown title creates that page; a null here would mean it was
  // not made.
  EXPECT_NE(data("find_page_by_title_including_special", {{"title", "Brand New Page"}}), nullptr);

  std::vector<std::string> sources;
  for (const json& b : data("get_backlinks", {{"pageId", alpha}})) sources.push_back(b["sourceBlockId"]);
  // Both lists are sorted because ids carry no order the test could predict; the order of the
  // backlinks is left unchecked.
  std::sort(sources.begin(), sources.end());
  std::vector<std::string> want = {wiki, mention};  // block references count for the block, not the page
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sources, want);
  json to_block = data("get_block_backlinks", {{"blockId", target}});
  ASSERT_EQ(to_block.size(), 1u);
  EXPECT_EQ(to_block[0]["sourceBlockId"], ref);
  EXPECT_EQ(to_block[0]["linkType"], "block_ref");
  EXPECT_EQ(to_block[0]["sourcePageTitle"], "Reading");

  EXPECT_EQ(data("update_page", {{"id", alpha}, {"title", "Beta"}}), nullptr);
  EXPECT_EQ(data("get_block", {{"id", wiki}})["content"], "see [[Beta]] and 【【Beta】】");
  EXPECT_EQ(data("get_block", {{"id", mention}})["content"], "ask @[Beta]");
  // A block reference holds the block's id, not a title, so the rename leaves this text alone.
  EXPECT_EQ(data("get_block", {{"id", ref}})["content"], "quote ((" + target + "))");
  // The links must still point at the page after the texts were rewritten: wiki and mention, as
  // before.
  EXPECT_EQ(data("get_backlinks", {{"pageId", alpha}}).size(), 2u);
  EXPECT_EQ(error("update_page", {{"id", "missing"}, {"title", "X"}}), "Query returned no rows");

  // The links come from the content passed in, not from the block's stored text, and the reply
  // lists the page created for the unknown title.
  json created =
      data("resolve_block_links", {{"blockId", fresh}, {"content", "[[Also New]]"}, {"createMissing", true}});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["title"], "Also New");
  // The string "true" is not a boolean and does not switch creation on, so the unknown title
  // "Third" yields an empty list.
  EXPECT_EQ(data("resolve_block_links", {{"blockId", fresh}, {"content", "[[Third]]"}, {"createMissing", "true"}}),
            json::array());

  // Three ids go in and two rows come out: the unknown id is dropped, but the repeated one is
  // answered twice.
  json relation = data("resolve_relation_blocks", {{"blockIds", {ref, "missing", ref}}});
  ASSERT_EQ(relation.size(), 2u);
  EXPECT_EQ(relation[0],
            json({{"content", "quote ((" + target + "))"}, {"id", ref}, {"pageId", notes}, {"pageTitle", "Reading"}}));
}

TEST_F(NotesE2eTest, SearchWithLongAndShortTerms) {
  std::string p = new_page("Search space");
  new_block(p, nullptr, "quarterly draft #2 for review", 1.0);
  new_block(p, nullptr, "quarterly summary", 2.0);
  new_block(p, nullptr, "an ox in the field", 3.0);
  // Sorts the hits so that the checks do not depend on ranking. It also expects each hit to lie on
  // this test's page, so a matching block elsewhere in the database would fail here.
  auto hits = [](const std::string& q) {
    std::vector<std::string> out;
    for (const json& h : data("search_all", {{"query", q}})) {
      EXPECT_EQ(h["pageTitle"], "Search space");
      out.push_back(h["content"]);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(hits("quarterly"), std::vector<std::string>({"quarterly draft #2 for review", "quarterly summary"}));
  // Matching ignores case and needs both words: "quarterly summary" has the first but not
  // "review", so it drops out.
  EXPECT_EQ(hits("QUARTERLY review"), std::vector<std::string>({"quarterly draft #2 for review"}));
  EXPECT_EQ(hits("draft #2"), std::vector<std::string>({"quarterly draft #2 for review"}));
  // Two-letter terms must be found too, as must the "#2" above, so short words may not be
  // discarded from a query.
  EXPECT_EQ(hits("ox"), std::vector<std::string>({"an ox in the field"}));
  // A query of punctuation alone gives no hits and no error.
  EXPECT_TRUE(hits("???").empty());
  json hit = data("search_all", {{"query", "summary"}})[0];
  EXPECT_EQ(hit["snippet"], "quarterly summary");
  // Pins the number of fields in a hit, so adding one to the reply means changing this test.
  EXPECT_EQ(hit.size(), 5u);
}

TEST_F(NotesE2eTest, BadArgumentsGetTheirTexts) {
  std::string p = new_page("Errors");
  // A real block lets the cases that use its id get past the lookup and fail on the argument or
  // rule they are about.
  std::string b = new_block(p, nullptr, "x", 1.0);
  struct Case {
    const char* cmd;
    json args;
    std::string error;
  };
  // Some cases also fix which fault is reported first. A field value without fieldDefId is named
  // although pageId and content are missing too, and an explicit null in blocksToRestore is used
  // in preference to a valid blocks_to_restore. The NUL case gives its length of 3, since a plain
  // C string would end after "a".
  const Case cases[] = {
      {"get_block", json::object(), "Missing string argument: id"},
      {"get_block", {{"id", 5}}, "Missing string argument: id"},
      {"get_block", {{"id", "nope"}}, "Query returned no rows"},
      {"get_page", {{"id", nullptr}}, "Missing string argument: id"},
      {"create_page", json::object(), "Missing string argument: title"},
      {"ensure_page", {{"id", "x"}}, "Missing string argument: title"},
      {"update_page_position", {{"id", p}, {"sortOrder", "1"}}, "Missing number argument: sortOrder"},
      {"get_blocks_by_ids", json::object(), "Missing array argument: ids"},
      {"get_blocks_by_ids", {{"ids", {"a", 1}}}, "Invalid string array item: ids"},
      {"get_block_subtree", json::object(), "Missing string argument: id"},
      {"create_block", {{"content", "x"}}, "Missing string argument: pageId"},
      {"create_block", {{"pageId", "no-page"}}, "FOREIGN KEY constraint failed"},
      {"create_block", {{"pageId", p}, {"content", std::string("a\0b", 3)}}, "Block content contains a NUL character"},
      {"create_block_with_meta", {{"fieldValues", json::array({json{{"value", "v"}}})}}, "Missing fieldDefId"},
      {"create_block_with_meta", {{"pageId", p}}, "Missing string argument: content"},
      {"update_block", {{"id", "nope"}, {"content", "x"}}, "Query returned no rows"},
      {"move_block", {{"id", b}}, "Missing number argument: newLeftPos"},
      {"move_block",
       {{"id", b}, {"newLeftPos", 1}, {"newParentId", b}},
       "Cannot move a block under itself or one of its descendants"},
      {"move_block", {{"id", "nope"}, {"newLeftPos", 1}, {"newPageId", p}}, "Query returned no rows"},
      {"restore_blocks", json::object(), "Missing argument: blocksToRestore"},
      {"restore_blocks",
       {{"blocksToRestore", nullptr}, {"blocks_to_restore", json::array()}},
       "invalid type: null, expected a sequence"},
      {"restore_blocks", {{"blocks_to_restore", json::array({json{{"id", "r"}}})}}, "missing field `pageId`"},
      {"resolve_block_links", {{"blockId", b}}, "Missing string argument: content"},
      {"get_backlinks", json::object(), "Missing string argument: pageId"},
      {"get_block_backlinks", json::object(), "Missing string argument: blockId"},
      {"resolve_relation_blocks", {{"blockIds", "x"}}, "Missing array argument: blockIds"},
      {"search_all", json::object(), "Missing string argument: query"},
      {"search_pages", {{"query", 1}}, "Missing string argument: query"},
      {"get_blocks_by_tag", json::object(), "Missing string argument: tagId"},
      {"get_journal_blocks", {{"fromDate", "2024-01-01"}}, "Missing string argument: toDate"},
      {"ensure_journal", json::object(), "Missing string argument: date"},
      {"find_page_by_title_including_special", json::object(), "Missing string argument: title"},
  };
  for (const Case& c : cases) {
    // The cases share one EXPECT line, so the trace is what tells which command and arguments
    // failed.
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    EXPECT_EQ(error(c.cmd, c.args), c.error);
  }
  // Nothing of the refused commands stayed behind.
  EXPECT_EQ(contents(data("get_page_blocks", {{"pageId", p}})), std::vector<std::string>({"x"}));
  // Sent as raw text because the JSON library throws when it serialises invalid UTF-8, so this
  // body could not go through the table above.
  HttpReply raw = server_->command_text("create_block", "{\"pageId\":\"" + p + "\",\"content\":\"bad \xFF\"}");
  EXPECT_EQ(raw.status, 400);
  // Some error message must be present, but its wording is left open.
  EXPECT_NE(raw.body_json().value("error", ""), "") << raw.body;
  EXPECT_EQ(data("list_tags", json::object()), json::array());
  // An unknown tag id gives an empty list, whereas leaving tagId out is an error in the table
  // above.
  EXPECT_EQ(data("get_blocks_by_tag", {{"tagId", "any"}}), json::array());
}

TEST_F(NotesE2eTest, DefaultsOfLooseArguments) {
  std::string p = new_page("Loose");
  // leftPos is a string here and is not parsed: the block gets the default 1.0 instead of 2. The
  // required sortOrder, in contrast, is refused when sent as a string.
  json b = data("create_block", {{"pageId", p}, {"leftPos", "2"}});
  EXPECT_EQ(b["leftPos"], 1.0);
  EXPECT_EQ(b["content"], "");
  EXPECT_EQ(b["meta"], "{}");
  // Neither value has the expected type: 1 is not a boolean and 2.0 is not an integer. Both are
  // ignored and the command still succeeds, so the reads below find false and 0.
  EXPECT_EQ(data("update_block", {{"id", b["id"]}, {"collapsed", 1}, {"heading", 2.0}}), nullptr);
  json same = data("get_block", {{"id", b["id"]}});
  EXPECT_EQ(same["collapsed"], false);
  EXPECT_EQ(same["heading"], 0);
  // 4294967298 is 2^32 + 2, so cutting it to 32 bits leaves the 2 read back below.
  EXPECT_EQ(data("update_block", {{"id", b["id"]}, {"heading", 4294967298LL}}), nullptr);  // low 32 bits
  EXPECT_EQ(data("get_block", {{"id", b["id"]}})["heading"], 2);
}

}  // namespace
}  // namespace tavrin::testing

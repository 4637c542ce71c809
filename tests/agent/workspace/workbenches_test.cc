// The workbench tools and their thinking layer: the agent's defaults and
// actor, the bounded context, the paged reader and its stale cursor, the
// thought filters, and what each call writes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/workspace/workspace_tools.h"
#include "agent/workspace/workspace_tools_fixture.h"

namespace tavrin::agent_test {
namespace {

// Seeds a page with two blocks and a workbench called Launch, then works through two tool lists:
// one for workbenches, their items, notes and readers, the other for the thoughts tied to the
// items. Most later calls need ids that an earlier call returned, so keep stores them in ids_ and
// the arguments name them in braces. Tables check single answers and refusals, while run is used
// where a test has to look into an answer itself, as with the cursor of the paged reader.
class WorkbenchToolsTest : public WorkspaceToolsTest {
 protected:
  void SetUp() override {
    ids_["page"] = page("Plan");
    ids_["b1"] = block(ids_["page"], std::nullopt, "first", 1);
    ids_["b2"] = block(ids_["page"], std::nullopt, "second", 2);
    // Every test finds this workbench under {wb}. It is created through the tool and not by SQL,
    // so its defaults and its first events are those the agent would get.
    keep(wb_, "wb", "create_workbench", R"({"title":"Launch","goal":"ship"})");
  }
  Result<json> run(const std::vector<WorkspaceTool>& family, std::string_view tool, const std::string& args) {
    // Placeholders are filled in before the text is parsed, so an id ends up inside a JSON string
    // and must not contain a quote or a backslash. The result goes back unchecked, and the caller
    // has to test it before reading the answer.
    return call(family, tool, json::parse(expand(args)));
  }
  // The thought tools form a list of their own, so a call must be given the list that holds its
  // tool: wb_ for workbenches, items and notes, th_ for thoughts, markers and their relations.
  std::vector<WorkspaceTool> wb_ = agent::workbench_tools();
  std::vector<WorkspaceTool> th_ = agent::workbench_thought_tools();
};

TEST_F(WorkbenchToolsTest, WorkbenchItemAndNoteTools) {
  // Refusals come from different layers, and their texts show which. An empty title counts as
  // missing, a blank one is refused by the workbench rules, an unknown target type is refused by
  // name, and a status or lane outside its set reaches the database and returns its CHECK text. A
  // flag given as a number is ignored, but the rest of that update still applies, so nextAction
  // changes while allowMutations stays true. An empty role takes the default, reference. The same
  // target can be filed only once per workbench.
  run_cases(
      wb_, {
               {"an empty title is a missing one", "create_workbench", R"({"title":""})",
                "Missing required parameter: title", "", false},
               {"a blank title", "create_workbench", R"({"title":"  "})", "Workbench title cannot be empty", "", false},
               {"a temporary workbench by the agent", "create_workbench", R"({"title":"Scratch","isTemporary":true})",
                "", R"({"isTemporary":true,"goal":""})", true},
               {"a status outside the set", "update_workbench", R"({"workbenchId":"{wb}","status":"asleep"})",
                "CHECK constraint failed: status IN ('active', 'paused', 'completed', 'archived')", "", false},
               {"a flag given as a number is left alone", "update_workbench",
                R"({"workbenchId":"{wb}","allowMutations":1,"nextAction":"write"})", "",
                R"({"allowMutations":true,"nextAction":"write"})", true},
               {"update an unknown workbench", "update_workbench", R"({"workbenchId":"w' OR 1=1 --"})",
                "Query returned no rows", "", false},
               {"a target type outside the set", "add_workbench_item",
                R"({"workbenchId":"{wb}","targetType":"planet","targetId":"x"})",
                "Unsupported workbench target type: planet", "", false},
               {"a target that does not exist", "add_workbench_item",
                R"({"workbenchId":"{wb}","targetType":"block","targetId":"nope"})", "block target not found: nope", "",
                false},
               {"an item with the defaults, added by the agent", "add_workbench_item",
                R"({"workbenchId":"{wb}","targetType":"block","targetId":"{b1}","role":""})", "",
                R"({"role":"reference","lane":"context","scope":"exact","note":"","source":"ai"})", true},
               {"a target already on the workbench", "add_workbench_item",
                R"({"workbenchId":"{wb}","targetType":"block","targetId":"{b1}"})",
                "UNIQUE constraint failed: workbench_items.workbench_id, workbench_items.target_type, "
                "workbench_items.target_id",
                "", false},
               {"a lane outside the set", "add_workbench_item",
                R"({"workbenchId":"{wb}","targetType":"page","targetId":"{page}","lane":"attic"})",
                "CHECK constraint failed: lane IN ('focus', 'context', 'decisions', 'outputs', 'parking')", "", false},
           });
  // This item on {wb} is the one that later cases focus and edit. It points to the page because
  // {b1} is already on the workbench.
  auto item = run(wb_, "add_workbench_item", R"({"workbenchId":"{wb}","targetType":"page","targetId":"{page}"})");
  ASSERT_TRUE(item.ok()) << item.status().message();
  ids_["item"] = (*item)["id"].get<std::string>();
  keep(wb_, "other", "create_workbench", R"({"title":"Other"})");
  // The page is already on {wb}, but a target has to be unique only within its own workbench, so
  // it can be filed here too. The item serves as the foreign one that {wb} must refuse.
  keep(wb_, "foreign", "add_workbench_item", R"({"workbenchId":"{other}","targetType":"page","targetId":"{page}"})");
  keep(wb_, "old", "create_workbench", R"({"title":"Old"})");
  // Archiving is done by an ordinary status update. It hides Old from the plain list and gives the
  // next table something to show on request.
  ASSERT_TRUE(run(wb_, "update_workbench", R"({"workbenchId":"{old}","status":"archived"})").ok());
  // Launch was created before Scratch but is expected ahead of it; items were added to Launch
  // after Scratch was made. An empty object in an expected list stands for an entry whose content
  // is not checked. For the focus, null clears it, while an empty text is looked up as an id and
  // not found. The item {foreign} is refused both as focus and as the item of a note, and it must
  // exist for that, so its removal comes after those cases.
  run_cases(
      wb_, {
               {"archived ones are left out unless asked with true", "list_workbenches", R"({"includeArchived":"yes"})",
                "", R"([{"title":"Other"},{"title":"Launch"},{"title":"Scratch"}])", false},
               {"archived ones on request", "list_workbenches", R"({"includeArchived":true})", "",
                R"([{"title":"Old","status":"archived"},{},{},{}])", false},
               {"a text flag leaves pinned alone", "update_workbench_item",
                R"({"itemId":"{item}","pinned":1,"position":2.5,"state":"in_progress"})", "",
                R"({"pinned":false,"position":2.5,"state":"in_progress"})", true},
               {"focus on another workbench's item", "set_workbench_focus",
                R"({"workbenchId":"{wb}","itemId":"{foreign}"})", "Item does not belong to workbench", "", false},
               {"focus on an empty id", "set_workbench_focus", R"({"workbenchId":"{wb}","itemId":""})",
                "Query returned no rows", "", false},
               {"focus on an item", "set_workbench_focus", R"({"workbenchId":"{wb}","itemId":"{item}"})", "",
                R"({"activeItemId":"{item}"})", true},
               {"no item clears the focus", "set_workbench_focus", R"({"workbenchId":"{wb}","itemId":null})", "",
                R"({"activeItemId":null})", true},
               {"a note type outside the set", "record_workbench_note",
                R"({"workbenchId":"{wb}","noteType":"rant","content":"x"})",
                "CHECK constraint failed: note_type IN ('todo', 'question', 'decision', 'note')", "", false},
               {"a note tied to another workbench's item", "record_workbench_note",
                R"({"workbenchId":"{wb}","itemId":"{foreign}","noteType":"todo","content":"x"})",
                "Item does not belong to workbench", "", false},
               {"a blank note", "record_workbench_note", R"({"workbenchId":"{wb}","noteType":"todo","content":" "})",
                "Workbench note cannot be empty", "", false},
               {"remove keeps the target", "remove_workbench_item", R"({"itemId":"{foreign}"})", "",
                R"({"removed":true,"itemId":"{foreign}","underlyingObjectRetained":true})", true},
               {"remove an unknown item", "remove_workbench_item", R"({"itemId":"nope"})", "Query returned no rows", "",
                false},
           });
  keep(wb_, "note", "record_workbench_note", R"({"workbenchId":"{wb}","noteType":"decision","content":"Go"})");
  // Only the status is given, and the content Go must come back unchanged, so an update leaves
  // alone what it does not name. The set of statuses for notes differs from that for workbenches,
  // which is why done is refused.
  run_cases(wb_,
            {
                {"resolve a note", "update_workbench_note", R"({"noteId":"{note}","status":"resolved"})", "",
                 R"({"status":"resolved","content":"Go"})", true},
                {"a note status outside the set", "update_workbench_note", R"({"noteId":"{note}","status":"done"})",
                 "CHECK constraint failed: status IN ('open', 'resolved', 'dismissed')", "", false},
            });
  // Removing {foreign} took away the item only. The page it pointed to must still exist, as the
  // answer's underlyingObjectRetained says.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id = '" + ids_["page"] + "'"), 1);
  // Counts the events by any other actor, so one write that was not recorded under the agent would
  // break the test, whichever call caused it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_events WHERE actor_type <> 'ai'"), 0);
}

TEST_F(WorkbenchToolsTest, ContextKeepsTheFocusAndCountsWhatItReturns) {
  // Each pass needs a new page, as a workbench refuses the same target twice. The key p is
  // overwritten every time, so {p} means the page just made, while the items stay reachable as i0
  // to i3.
  for (int i = 0; i < 4; ++i) {
    ids_["p"] = page("P" + std::to_string(i));
    keep(wb_, "i" + std::to_string(i), "add_workbench_item",
         R"({"workbenchId":"{wb}","targetType":"page","targetId":"{p}"})");
  }
  keep(wb_, "n", "record_workbench_note", R"({"workbenchId":"{wb}","noteType":"todo","content":"a"})");
  // The focus goes to the last item and the pin to {i2}, so neither matches the order in which the
  // items were added. The expected lists below can then tell focus, pin and plain order apart.
  ASSERT_TRUE(run(wb_, "set_workbench_focus", R"({"workbenchId":"{wb}","itemId":"{i3}"})").ok());
  ASSERT_TRUE(run(wb_, "update_workbench_item", R"({"itemId":"{i2}","pinned":true})").ok());
  // The focus item is returned even if maxItems is 0, and the summary counts it: 1 of 4 items
  // returned, 3 omitted. With room for 2, the focus {i3} comes first and the pinned {i2} second.
  // With room for all, nothing has to be chosen and the store's order applies, which starts with
  // the pinned item and not with the focus. A negative number of recent events gives none, like 0.
  run_cases(wb_, {
                     {"unknown workbench", "get_workbench_context", R"({"workbenchId":"nope"})",
                      "Query returned no rows", "", false},
                     {"maxItems 0 gives the focus item", "get_workbench_context",
                      R"({"workbenchId":"{wb}","maxItems":0,"includeRecentEvents":0})", "",
                      R"({"items":[{"id":"{i3}"}],"recentEvents":[],"contextSummary":{"totalItems":4,
                          "returnedItems":1,"omittedItems":3,"openNotes":1,"staleReferences":0,
                          "deletedReferences":0}})",
                      false},
                     {"focus, then pinned", "get_workbench_context",
                      R"({"workbenchId":"{wb}","maxItems":2,"includeRecentEvents":-4})", "",
                      R"({"items":[{"id":"{i3}"},{"id":"{i2}"}],"recentEvents":[]})", false},
                     {"all fit: the store's order", "get_workbench_context",
                      R"({"workbenchId":"{wb}","maxItems":100,"includeRecentEvents":2})", "",
                      R"({"items":[{"id":"{i2}"},{},{},{}],"recentEvents":[{},{}],
                          "contextSummary":{"omittedItems":0}})",
                      false},
                 });
}

TEST_F(WorkbenchToolsTest, ReadWorkbenchPagesUntilCompleteAndRefusesStaleCursors) {
  keep(wb_, "empty", "create_workbench", R"({"title":"Empty"})");
  // An empty workbench is complete on its first page, with empty lists for notes and thoughts and
  // no next cursor. The cursor 5 has no bar to part offset from snapshot, so it is refused as
  // malformed.
  run_cases(wb_, {
                     {"no items: complete at once", "read_workbench", R"({"workbenchId":"{empty}"})", "",
                      R"({"items":[],"totalItems":0,"returnedItems":0,"complete":true,"nextCursor":null,
                          "notes":[],"thoughts":[]})",
                      false},
                     {"a cursor without a bar", "read_workbench", R"({"workbenchId":"{empty}","cursor":"5"})",
                      "Invalid read_workbench cursor", "", false},
                 });
  // Three items with a page size of 2 give one full page and a rest of one. Blocks and a page are
  // mixed so that the first page shows both kinds of content.
  keep(wb_, "i1", "add_workbench_item", R"({"workbenchId":"{wb}","targetType":"block","targetId":"{b1}"})");
  keep(wb_, "i2", "add_workbench_item", R"({"workbenchId":"{wb}","targetType":"page","targetId":"{page}"})");
  keep(wb_, "i3", "add_workbench_item", R"({"workbenchId":"{wb}","targetType":"block","targetId":"{b2}"})");
  auto first = run(wb_, "read_workbench", R"({"workbenchId":"{wb}","pageSize":2})");
  ASSERT_TRUE(first.ok()) << first.status().message();
  // A block target brings its subtree, in which the block itself has level 0, while a page target
  // brings the blocks of the page. On a mismatch the whole answer is printed, since the check
  // itself gives only true or false.
  EXPECT_TRUE(holds(*first, json::parse(expand(R"({"offset":0,"returnedItems":2,"totalItems":3,"complete":false,
      "items":[{"item":{"id":"{i1}"},"content":{"subtree":[{"id":"{b1}","level":0}]}},
               {"item":{"id":"{i2}"},"content":{"blocks":[{"id":"{b1}"},{"id":"{b2}"}]}}]})"))))
      << first->dump();
  // The next cursor is a text only while items remain. On the last page it is null, and reading it
  // as a string would throw.
  const std::string cursor = (*first)["nextCursor"].get<std::string>();
  const std::string snapshot = (*first)["snapshot"].get<std::string>();
  // The cursor is the offset of the next item, a bar and the snapshot. The first page began at 0
  // and returned 2 items, so the offset is 2. The cases below build their own cursors from {snap}
  // and depend on this form.
  ASSERT_EQ(cursor, "2|" + snapshot);
  ids_["cursor"] = cursor;
  ids_["snap"] = snapshot;
  // Reading does not change the snapshot, so one cursor works through the whole table. Only the
  // first page carries notes and recent events; later ones give null for them. An offset past the
  // end is no error but an empty, complete page, and a leading plus sign is accepted, so +99 is
  // read as 99. A cursor that is not a text counts as none, and a page size of 0 is raised to 1.
  run_cases(wb_,
            {
                {"the second page", "read_workbench", R"({"workbenchId":"{wb}","pageSize":2,"cursor":"{cursor}"})", "",
                 R"({"offset":2,"returnedItems":1,"complete":true,"nextCursor":null,"notes":null,
                          "recentEvents":null,"items":[{"item":{"id":"{i3}"}}]})",
                 false},
                {"an offset past the end", "read_workbench", R"({"workbenchId":"{wb}","cursor":"+99|{snap}"})", "",
                 R"({"offset":99,"returnedItems":0,"complete":true,"items":[]})", false},
                {"an offset that is no number", "read_workbench", R"({"workbenchId":"{wb}","cursor":"abc|{snap}"})",
                 "Invalid read_workbench cursor", "", false},
                {"a cursor that is no string reads from the start", "read_workbench",
                 R"({"workbenchId":"{wb}","cursor":5,"pageSize":0})", "", R"({"offset":0,"returnedItems":1})", false},
            });
  // Any change of the workbench makes the old cursor stale, a malformed
  // offset included.
  ASSERT_TRUE(run(wb_, "update_workbench", R"({"workbenchId":"{wb}","summary":"moved on"})").ok());
  // The snapshot is compared before the offset is parsed. The same abc cursor that was called
  // invalid in the table above is now called stale, because the update changed the snapshot. The
  // caller is thus told to start again and not to repair the cursor.
  run_cases(wb_,
            {
                {"stale cursor", "read_workbench", R"({"workbenchId":"{wb}","cursor":"{cursor}"})",
                 "Workbench changed while reading; restart read_workbench without cursor", "", false},
                {"stale cursor with a bad offset", "read_workbench", R"({"workbenchId":"{wb}","cursor":"abc|{snap}"})",
                 "Workbench changed while reading; restart read_workbench without cursor", "", false},
            });
}

// Each target type brings the content of its own area.
TEST_F(WorkbenchToolsTest, ReadWorkbenchGivesEachTargetItsContent) {
  // The targets are inserted by SQL because only the reader is tested here. They must exist before
  // they are filed, since adding an item whose target is not found is refused.
  sql("INSERT INTO sources (id, format, title, created_at, updated_at) VALUES ('s1', 'pdf', 'Book', 't', 't')");
  // The config is deliberately no JSON, while the query is. The reader must answer null for that
  // one member and still return the rest of the view. No scope id is set, which the answer shows
  // as null.
  sql("INSERT INTO saved_views (id, name, query_ast, config, created_at, updated_at) VALUES "
      "('v1', 'Open', '{\"op\":\"and\"}', 'not json', 't', 't')");
  sql("INSERT INTO annotations (id, kind, status, block_id, content, created_at, updated_at) VALUES "
      "('n1', 'comment', 'open', '" +
      ids_["b1"] + "', 'hm', 't', 't')");
  sql("INSERT INTO whiteboards (id, page_id, scene_json, created_at, updated_at) VALUES "
      "('w1', '" +
      ids_["page"] + "', '[]', 't', 't')");
  // Each type occurs once in the list, so the type alone is enough to find an entry again in the
  // answer.
  struct Target {
    const char* type;
    const char* id;
    const char* content;
  };
  const Target targets[] = {
      {"source", "s1", R"({"source":{"id":"s1"},"highlights":[]})"},
      {"saved_view", "v1", R"({"id":"v1","scopeId":null,"pinned":false,"queryAst":{"op":"and"},"config":null})"},
      {"annotation", "n1", R"({"id":"n1","content":"hm"})"},
      {"whiteboard", "w1", R"({"id":"w1","scene_json":"[]"})"},
  };
  for (const auto& t : targets) {
    // The arguments are built as JSON and turned into text because run takes text, which it
    // expands and parses again.
    json args = {{"workbenchId", ids_["wb"]}, {"targetType", t.type}, {"targetId", t.id}};
    auto r = run(wb_, "add_workbench_item", args.dump());
    ASSERT_TRUE(r.ok()) << t.type << ": " << r.status().message();
  }
  // A page size of 25 leaves room for all four items, so one read covers every target and no
  // cursor is needed.
  auto page = run(wb_, "read_workbench", R"({"workbenchId":"{wb}","pageSize":25})");
  ASSERT_TRUE(page.ok()) << page.status().message();
  ASSERT_EQ((*page)["items"].size(), 4u) << page->dump();
  for (const auto& t : targets) {
    SCOPED_TRACE(t.type);
    bool found = false;
    for (const auto& entry : (*page)["items"]) {
      // Entries are matched by target type and not by position, so the test does not depend on the
      // order in which the reader returns them.
      if (entry["item"]["targetType"] != t.type) continue;
      found = true;
      EXPECT_TRUE(holds(entry["content"], json::parse(t.content))) << entry["content"].dump();
    }
    // Without this check a type missing from the answer would pass unnoticed, as the loop would
    // then compare nothing.
    EXPECT_TRUE(found);
  }
  // A target deleted after it was filed makes the page fail.
  sql("DELETE FROM annotations WHERE id = 'n1'");
  // The other three targets still exist, yet the read gives no partial page: one target that
  // cannot be loaded fails the call as a whole.
  run_case(wb_, {"a deleted target", "read_workbench", R"({"workbenchId":"{wb}","pageSize":25})",
                 "Query returned no rows", "", false});
}

TEST_F(WorkbenchToolsTest, ThoughtTools) {
  keep(wb_, "i1", "add_workbench_item", R"({"workbenchId":"{wb}","targetType":"block","targetId":"{b1}"})");
  keep(wb_, "i2", "add_workbench_item", R"({"workbenchId":"{wb}","targetType":"block","targetId":"{b2}"})");
  keep(wb_, "other", "create_workbench", R"({"title":"Other"})");
  keep(wb_, "i9", "add_workbench_item", R"({"workbenchId":"{other}","targetType":"page","targetId":"{page}"})");
  // No call creates a thought. Each item has a profile whose id is thought:item: followed by the
  // item's id, so the ids can be derived here. {t1} and {t2} share a workbench, and {t9} belongs
  // to the other one.
  ids_["t1"] = "thought:item:" + ids_["i1"];
  ids_["t2"] = "thought:item:" + ids_["i2"];
  ids_["t9"] = "thought:item:" + ids_["i9"];
  // A thought's markers and links may only point to thoughts of the same workbench, which is why
  // {t9} is refused in both places. The line break inside the expected CHECK text is part of the
  // constraint as the database reports it and must match exactly. Metadata given as null stays
  // null, unlike metadata left out, which the review marker below shows as an empty object. Only
  // {t1} is given a content type, and the filter on idea in the next table relies on that.
  run_cases(th_,
            {
                {"a thinking state outside the set", "update_workbench_thought",
                 R"({"profileId":"{t1}","thinkingState":"dreaming"})",
                 "CHECK constraint failed: thinking_state IN ('capturing', 'needs_clarification',\n    "
                 "'exploring', 'hypothesizing', 'validating', 'weighing', 'judged', 'decided', 'distilled')",
                 "", false},
                {"classify a thought", "update_workbench_thought",
                 R"({"profileId":"{t1}","contentType":"idea","confidence":"high","detail":{"k":1}})", "",
                 R"({"contentType":"idea","confidence":"high","detail":{"k":1},"thinkingState":"capturing"})", true},
                {"an unknown profile", "update_workbench_thought", R"({"profileId":"t' OR 1=1 --"})",
                 "Query returned no rows", "", false},
                {"a marker type outside the set", "add_workbench_thought_marker",
                 R"({"profileId":"{t1}","markerType":"sleepy"})",
                 "CHECK constraint failed: marker_type IN ('blocked', 'shelved', 'overturned', 'conflicted', "
                 "'review_due')",
                 "", false},
                {"a related thought of another workbench", "add_workbench_thought_marker",
                 R"({"profileId":"{t1}","markerType":"blocked","relatedProfileId":"{t9}"})",
                 "Related thought must belong to the same workbench", "", false},
                {"null metadata stays null", "add_workbench_thought_marker",
                 R"({"profileId":"{t2}","markerType":"blocked","metadata":null})", "",
                 R"({"markerType":"blocked","metadata":null,"status":"active"})", true},
                {"a review needs its time", "schedule_workbench_review", R"({"profileId":"{t1}"})",
                 "Missing required parameter: remindAt", "", false},
                {"link across workbenches", "link_workbench_thoughts",
                 R"({"sourceProfileId":"{t1}","targetProfileId":"{t9}","relationType":"supports"})",
                 "Thought relations must stay inside one workbench", "", false},
                {"unlink an unknown relation", "unlink_workbench_thoughts", R"({"relationId":"nope"})",
                 "Query returned no rows", "", false},
            });
  // The review is itself a marker, of the type review_due, so its id is used below by the tools
  // for markers as well as by the one that cancels reviews.
  keep(th_, "review", "schedule_workbench_review", R"({"profileId":"{t1}","remindAt":"2030-01-01T09:00:00Z"})");
  keep(th_, "rel", "link_workbench_thoughts",
       R"({"sourceProfileId":"{t1}","targetProfileId":"{t2}","relationType":"supports"})");
  // A marker type narrows both lists: {t2} has only a blocked marker, so review_due leaves {t1}
  // with its review, and shelved leaves nothing. The relation is still listed although its other
  // end, {t2}, is filtered out. A confidence given as a number is ignored as a filter. Cancelling
  // sets the marker to dismissed, and reopening it then clears resolvedAt, so these two cases must
  // keep their order. The unlink comes last because the first case expects the relation.
  run_cases(th_,
            {
                {"the review marker", "list_workbench_thoughts", R"({"workbenchId":"{wb}","markerType":"review_due"})",
                 "", R"({"thoughts":[{"id":"{t1}"}],"markers":[{"id":"{review}","reason":"","subtype":"",
                     "resumeCondition":"","metadata":{}}],"relations":[{"id":"{rel}"}]})",
                 false},
                {"a content type drops thoughts without one", "list_workbench_thoughts",
                 R"({"workbenchId":"{wb}","contentType":"idea","confidence":7})", "", R"({"thoughts":[{"id":"{t1}"}]})",
                 false},
                {"a marker type no marker has", "list_workbench_thoughts",
                 R"({"workbenchId":"{wb}","markerType":"shelved"})", "", R"({"thoughts":[],"markers":[]})", false},
                {"an unknown workbench has nothing", "list_workbench_thoughts", R"({"workbenchId":"nope"})", "",
                 R"({"thoughts":[],"markers":[],"relations":[]})", false},
                {"cancel dismisses", "cancel_workbench_review", R"({"markerId":"{review}"})", "",
                 R"({"status":"dismissed"})", true},
                {"reopen", "resolve_workbench_thought_marker", R"({"markerId":"{review}","status":"active"})", "",
                 R"({"status":"active","resolvedAt":null})", true},
                {"a marker status outside the set", "resolve_workbench_thought_marker",
                 R"({"markerId":"{review}","status":"open"})",
                 "CHECK constraint failed: status IN ('active', 'resolved', 'dismissed')", "", false},
                {"unlink keeps both thoughts", "unlink_workbench_thoughts", R"({"relationId":"{rel}"})", "",
                 R"({"removed":true})", true},
            });
  // Both profiles of {wb} must outlive the unlinking, which removes only the relation. The count
  // is limited to this workbench, so {t9} is not part of it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_thought_profiles WHERE workbench_id = '" + ids_["wb"] + "'"), 2);
}

}  // namespace
}  // namespace tavrin::agent_test

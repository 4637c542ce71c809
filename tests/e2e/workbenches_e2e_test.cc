// End-to-end: a workbench kept over HTTP against the real binary: the nested
// `input` convention, items with live previews, focus, notes, memory, thoughts
// with markers and relations, the details bundle and event log, a page
// created straight into a workbench, and the texts of bad requests.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// Sends workbench commands to the server behind the static server_ and compares the JSON data or
// the error text that comes back. The first test takes one workbench from creation to deletion;
// its steps feed on ids and state left by earlier ones, so their order matters. The second makes
// pages directly inside a workbench and looks for leftovers of refused calls. The third runs a
// table of bad requests and compares the event log before and after. Each test creates its own
// workbenches and reads logs and bundles by workbench id.
class WorkbenchesE2eTest : public SharedServerTest {
 protected:
  // Static, like error below, because new_workbench and event_types are static and call it without
  // a fixture object.
  static json data(std::string_view cmd, const json& args) { return server_->data(cmd, args); }
  static std::string error(std::string_view cmd, const json& args) { return server_->error(cmd, args); }
  // The id is converted from JSON to std::string on return, which throws if the reply holds no
  // string there.
  static std::string new_workbench(const std::string& title) {
    return data("create_workbench", {{"input", {{"title", title}}}})["id"];
  }
  // Keeps the order of the reply, so two results can be compared as a whole. It asks for 200
  // events at most; a test that logs more than that needs a higher limit here.
  static std::vector<std::string> event_types(const std::string& id) {
    std::vector<std::string> out;
    for (const json& e : data("list_workbench_events", {{"workbenchId", id}, {"limit", 200}})) {
      out.push_back(e["eventType"]);
    }
    return out;
  }
};

TEST_F(WorkbenchesE2eTest, AWorkbenchsLife) {
  // The padded title pins the trimming: "  Launch  " comes back as "Launch".
  json w = data("create_workbench", {{"input", {{"title", "  Launch  "}, {"goal", "ship"}, {"isTemporary", "yes"}}}});
  const std::string id = w["id"];
  EXPECT_EQ(w["title"], "Launch");
  EXPECT_EQ(w["isTemporary"], false);  // only a JSON boolean counts
  EXPECT_TRUE(w["archivedAt"].is_null());

  // One update mixes good and bad fields: " draft " is trimmed and stored, the real boolean false
  // is taken, and the number 5 as a title is passed over without failing the call, so "Launch"
  // stays.
  json updated =
      data("update_workbench",
           {{"workbenchId", id},
            {"input", {{"nextAction", " draft "}, {"allowMutations", false}, {"title", 5}, {"status", "paused"}}}});
  EXPECT_EQ(updated["nextAction"], "draft");
  EXPECT_EQ(updated["allowMutations"], false);
  EXPECT_EQ(updated["title"], "Launch");
  // The log is read newest first, so a limit of 1 yields the event of the update just made.
  json e = data("list_workbench_events", {{"workbenchId", id}, {"limit", 1}})[0];
  // The status change shows as the pair previousStatus and status, not in changedFields. That list
  // carries Chinese display labels, here "next action" and "AI permissions", and has no entry for
  // the ignored title.
  EXPECT_EQ(e["payload"], json({{"title", "Launch"},
                                {"previousStatus", "active"},
                                {"status", "paused"},
                                {"changedFields", {"下一步动作", "AI 权限"}}}));
  EXPECT_TRUE(e["actorId"].is_null());
  EXPECT_EQ(e["actorType"], "user");
  // An empty input object is a valid update that leaves the stored next action alone; leaving out
  // input altogether is refused, as the table in the last test shows.
  EXPECT_EQ(data("update_workbench", {{"workbenchId", id}, {"input", json::object()}})["nextAction"], "draft");

  // Items: defaults, a live preview, the focus.
  json page = data("create_page", {{"title", "Spec"}});
  // Only the target is given, so role, lane, scope, note and source below are the server's
  // defaults.
  json item =
      data("add_workbench_item", {{"workbenchId", id}, {"input", {{"targetType", "page"}, {"targetId", page["id"]}}}});
  EXPECT_EQ(item["role"], "reference");
  EXPECT_EQ(item["lane"], "context");
  EXPECT_EQ(item["scope"], "exact");
  EXPECT_EQ(item["note"], "");
  EXPECT_EQ(item["source"], "user");
  // Checks the JSON type itself. Comparing with 3.0 further down would not do that, since
  // nlohmann::json holds an integer 3 and a float 3.0 to be equal.
  EXPECT_TRUE(item["position"].is_number_float());
  EXPECT_EQ(item["target"]["title"], "Spec");
  EXPECT_EQ(item["target"]["exists"], true);
  // The whole number 3 is accepted as a position, while the string "true" does not pin the item.
  json moved = data("update_workbench_item",
                    {{"itemId", item["id"]}, {"input", {{"position", 3}, {"pinned", "true"}, {"lane", "focus"}}}});
  EXPECT_EQ(moved["position"], 3.0);
  EXPECT_EQ(moved["pinned"], false);
  EXPECT_EQ(data("set_workbench_focus", {{"workbenchId", id}, {"itemId", item["id"]}})["activeItemId"], item["id"]);
  // An itemId that is not a string counts as no item: the call succeeds and clears the focus set
  // just before.
  EXPECT_TRUE(data("set_workbench_focus", {{"workbenchId", id}, {"itemId", 7}})["activeItemId"].is_null());
  EXPECT_EQ(data("mark_workbench_item_seen", {{"itemId", item["id"]}})["target"]["changedSinceLastSeen"], false);

  // Notes, memory, thoughts.
  json note = data("create_workbench_note",
                   {{"workbenchId", id}, {"itemId", item["id"]}, {"noteType", "decision"}, {"content", " go "}});
  EXPECT_EQ(note["content"], "go");
  EXPECT_EQ(note["position"], 1.0);
  EXPECT_EQ(data("update_workbench_note", {{"noteId", note["id"]}, {"status", "resolved"}})["status"], "resolved");
  json memory =
      data("create_workbench_memory_entry", {{"workbenchId", id}, {"entryType", "stage_summary"}, {"content", "half"}});
  EXPECT_EQ(memory["content"], "half");
  EXPECT_EQ(data("update_workbench_memory_entry", {{"entryId", memory["id"]}, {"content", "most"}})["content"], "most");
  // Profile ids are composed here from a fixed prefix and the id of the item or note; no command
  // in this test creates a profile first. The get call is needed to have a std::string to append
  // to the prefix.
  const std::string item_profile = "thought:item:" + item["id"].get<std::string>();
  const std::string note_profile = "thought:note:" + note["id"].get<std::string>();
  // The doubled braces around "why" make detail an object with one key; single braces would make
  // it an array of two strings.
  json thought = data("update_workbench_thought",
                      {{"profileId", item_profile},
                       {"input", {{"thinkingState", "weighing"}, {"confidence", 3}, {"detail", {{"why", "cost"}}}}}});
  EXPECT_EQ(thought["thinkingState"], "weighing");
  EXPECT_TRUE(thought["confidence"].is_null());  // a number is no label
  EXPECT_EQ(thought["detail"], json({{"why", "cost"}}));
  // An explicit null clears the detail stored by the previous update.
  EXPECT_TRUE(
      data("update_workbench_thought", {{"profileId", item_profile}, {"input", {{"detail", nullptr}}}})["detail"]
          .is_null());
  // Metadata is left out here and reads back as an empty object, whereas the next marker sends
  // null and gets null back. The remindAt text "soon" is accepted although it is no date.
  json marker = data("create_workbench_thought_marker",
                     {{"profileId", item_profile}, {"input", {{"markerType", "review_due"}, {"remindAt", "soon"}}}});
  EXPECT_EQ(marker["metadata"], json::object());
  EXPECT_EQ(marker["status"], "active");
  EXPECT_TRUE(
      data("create_workbench_thought_marker",
           {{"profileId", note_profile}, {"input", {{"markerType", "blocked"}, {"metadata", nullptr}}}})["metadata"]
          .is_null());
  EXPECT_EQ(data("resolve_workbench_thought_marker", {{"markerId", marker["id"]}, {"status", "dismissed"}})["status"],
            "dismissed");
  json relation =
      data("create_workbench_thought_relation",
           {{"input",
             {{"sourceProfileId", note_profile}, {"targetProfileId", item_profile}, {"relationType", "basis_for"}}}});
  EXPECT_EQ(relation["description"], "");

  // The bundle holds everything; only the events are limited.
  json details = data("get_workbench_details", {{"workbenchId", id}, {"eventLimit", 2.5}});
  EXPECT_EQ(details["workbench"]["id"], id);
  EXPECT_EQ(details["items"].size(), 1u);
  EXPECT_EQ(details["notes"].size(), 1u);
  // The update with an empty input added no entry of its own, or there would be three.
  EXPECT_EQ(details["memoryEntries"].size(), 2u);  // the next action of the update, the summary
  EXPECT_EQ(details["thoughts"].size(), 2u);
  // The dismissed marker is still counted: resolving changes its status and does not take it out
  // of the bundle.
  EXPECT_EQ(details["thoughtMarkers"].size(), 2u);
  EXPECT_EQ(details["thoughtRelations"].size(), 1u);
  // The limit of 2.5 is not cut down to 2: the bundle still carries as many events as the full
  // log.
  EXPECT_EQ(details["recentEvents"].size(), event_types(id).size());
  EXPECT_EQ(details["recentEvents"][0]["eventType"], "thought_relation_added");
  EXPECT_TRUE(details["recentEvents"][0]["payload"].is_object());
  // Limits below one are raised to one, both here with 0 and in the event list with -1, so neither
  // gives an empty result nor an error.
  EXPECT_EQ(data("get_workbench_details", {{"workbenchId", id}, {"eventLimit", 0}})["recentEvents"].size(), 1u);
  EXPECT_EQ(data("list_workbench_events", {{"workbenchId", id}, {"limit", -1}}).size(), 1u);
  // Listing events of an unknown workbench yields an empty array, unlike get_workbench_details,
  // which fails for one.
  EXPECT_EQ(data("list_workbench_events", {{"workbenchId", "nobody"}}), json::array());

  // The target goes: its item reads as a deleted object.
  EXPECT_EQ(data("delete_page", {{"id", page["id"]}}), nullptr);
  // Fetched again because item and details are copies taken while the page still existed.
  json gone = data("get_workbench_details", {{"workbenchId", id}})["items"][0]["target"];
  EXPECT_EQ(gone["title"], "已删除的对象");
  EXPECT_EQ(gone["exists"], false);
  EXPECT_TRUE(gone["updatedAt"].is_null());

  // The relation, memory entry and note go before the item, so no delete depends on a row that an
  // earlier one might have taken along. Unknown ids are errors for these commands, so a row
  // already gone would fail its step.
  EXPECT_EQ(data("delete_workbench_thought_relation", {{"relationId", relation["id"]}}), nullptr);
  EXPECT_EQ(data("delete_workbench_memory_entry", {{"entryId", memory["id"]}}), nullptr);
  EXPECT_EQ(data("delete_workbench_note", {{"noteId", note["id"]}}), nullptr);
  EXPECT_EQ(data("remove_workbench_item", {{"itemId", item["id"]}}), nullptr);
  EXPECT_EQ(data("update_workbench", {{"workbenchId", id}, {"input", {{"status", "archived"}}}})["status"], "archived");
  bool listed = false;
  // The flag is not reset between the two loops: the second one starts from the value the first
  // one left, so its check tells something only while the first expectation holds.
  for (const json& x : data("list_workbenches", json::object())) listed = listed || x["id"] == id;
  EXPECT_FALSE(listed);
  for (const json& x : data("list_workbenches", {{"includeArchived", true}})) listed = listed || x["id"] == id;
  EXPECT_TRUE(listed);
  EXPECT_EQ(data("delete_workbench", {{"workbenchId", id}}), nullptr);
  EXPECT_EQ(error("get_workbench_details", {{"workbenchId", id}}), "Query returned no rows");
  // The deleted workbench's events can no longer be listed, and the reply is the same empty array
  // as for an id that never existed.
  EXPECT_EQ(data("list_workbench_events", {{"workbenchId", id}}), json::array());
}

TEST_F(WorkbenchesE2eTest, PageCreatedInAWorkbench) {
  const std::string id = new_workbench("Writing");
  // No lane is given, so the item lands in "outputs" with the role "output", where
  // add_workbench_item defaults to "context" and "reference".
  json made = data("create_page_in_workbench", {{"title", "Chapter one"}, {"workbenchId", id}});
  EXPECT_EQ(made["page"]["title"], "Chapter one");
  EXPECT_EQ(made["item"]["targetId"], made["page"]["id"]);
  EXPECT_EQ(made["item"]["lane"], "outputs");
  EXPECT_EQ(made["item"]["role"], "output");
  EXPECT_EQ(
      data("create_page_in_workbench", {{"title", "Notes"}, {"workbenchId", id}, {"lane", "parking"}})["item"]["lane"],
      "parking");

  // Nothing of a refused call stays: no page without its item.
  EXPECT_EQ(error("create_page_in_workbench", {{"title", "Orphan"}, {"workbenchId", "nobody"}}),
            "Query returned no rows");
  // Only the first 30 characters are compared, up to and including the space after "lane", because
  // SQLite goes on with the text of the constraint. A shorter message would simply compare
  // unequal.
  EXPECT_EQ(
      error("create_page_in_workbench", {{"title", "Orphan"}, {"workbenchId", id}, {"lane", "attic"}}).substr(0, 30),
      "CHECK constraint failed: lane ");
  // Both refused calls used the title "Orphan", so one lookup covers them. It holds only while no
  // other test on the same server creates a page with that title.
  EXPECT_EQ(data("find_page_by_title_including_special", {{"title", "Orphan"}}), nullptr);
  EXPECT_EQ(error("create_page_in_workbench", {{"workbenchId", id}}), "Missing string argument: title");
}

TEST_F(WorkbenchesE2eTest, BadRequestsGetTheirTexts) {
  const std::string id = new_workbench("Checks");
  // A second workbench supplies an item and a thought profile that exist but belong elsewhere, for
  // the rows that cross from one workbench to the other.
  const std::string other = new_workbench("Elsewhere");
  json page = data("create_page", {{"title", "Target"}});
  // The same page is added to both workbenches, which is allowed; each add gives an item with its
  // own id.
  json item =
      data("add_workbench_item", {{"workbenchId", id}, {"input", {{"targetType", "page"}, {"targetId", page["id"]}}}});
  json foreign = data("add_workbench_item",
                      {{"workbenchId", other}, {"input", {{"targetType", "page"}, {"targetId", page["id"]}}}});
  const std::string profile = "thought:item:" + item["id"].get<std::string>();
  const std::string foreign_profile = "thought:item:" + foreign["id"].get<std::string>();
  // Some rows break two rules at once and so pin which check comes first. An add_workbench_item
  // call with no arguments reports the missing input, not the missing workbenchId, and a memory
  // entry update with an unknown id and blank content reports the content.
  struct Case {
    const char* cmd;
    json args;
    // Compared in full, so a change to a server message, or to a constraint text that SQLite
    // quotes, has to be made here too.
    std::string want;
  } cases[] = {
      {"create_workbench", {{"title", "top level"}}, "Missing argument: input"},
      {"create_workbench", {{"input", "a string"}}, "Missing string field: title"},
      {"create_workbench", {{"input", {{"title", " "}}}}, "Workbench title cannot be empty"},
      {"update_workbench", {{"workbenchId", id}}, "Missing argument: input"},
      {"update_workbench", {{"input", json::object()}}, "Missing string argument: workbenchId"},
      {"update_workbench", {{"workbenchId", "nobody"}, {"input", json::object()}}, "Query returned no rows"},
      {"delete_workbench", {{"workbenchId", "nobody"}}, "Workbench not found"},
      {"add_workbench_item", json::object(), "Missing argument: input"},
      {"add_workbench_item", {{"input", json::object()}}, "Missing string argument: workbenchId"},
      {"add_workbench_item", {{"workbenchId", id}, {"input", {{"targetId", "x"}}}}, "Missing string field: targetType"},
      {"add_workbench_item",
       {{"workbenchId", id}, {"input", {{"targetType", "note"}, {"targetId", "x"}}}},
       "Unsupported workbench target type: note"},
      {"add_workbench_item",
       {{"workbenchId", id}, {"input", {{"targetType", "source"}, {"targetId", "x"}}}},
       "source target not found: x"},
      {"add_workbench_item",
       {{"workbenchId", "nobody"}, {"input", {{"targetType", "page"}, {"targetId", page["id"]}}}},
       "Query returned no rows"},
      {"update_workbench_item", {{"itemId", "nobody"}, {"input", json::object()}}, "Query returned no rows"},
      {"remove_workbench_item", {{"itemId", "nobody"}}, "Query returned no rows"},
      {"set_workbench_focus", {{"workbenchId", id}, {"itemId", foreign["id"]}}, "Item does not belong to workbench"},
      {"create_workbench_note",
       {{"workbenchId", id}, {"itemId", foreign["id"]}, {"noteType", "todo"}, {"content", "x"}},
       "Item does not belong to workbench"},
      {"create_workbench_note", {{"workbenchId", id}, {"content", "x"}}, "Missing string argument: noteType"},
      {"update_workbench_note", {{"noteId", "nobody"}}, "Query returned no rows"},
      {"create_workbench_memory_entry",
       {{"workbenchId", id}, {"entryType", "summary"}, {"content", "x"}},
       "Invalid workbench memory entry type"},
      {"update_workbench_memory_entry",
       {{"entryId", "nobody"}, {"content", " "}},
       "Workbench memory entry cannot be empty"},
      {"update_workbench_thought", {{"profileId", profile}}, "Missing argument: input"},
      {"update_workbench_thought", {{"input", json::object()}}, "Missing string argument: profileId"},
      {"create_workbench_thought_marker",
       {{"profileId", profile}, {"input", json::object()}},
       "Missing string field: markerType"},
      {"create_workbench_thought_marker",
       {{"profileId", profile}, {"input", {{"markerType", "blocked"}, {"relatedProfileId", foreign_profile}}}},
       "Related thought must belong to the same workbench"},
      {"resolve_workbench_thought_marker", {{"markerId", "nobody"}}, "Missing string argument: status"},
      {"create_workbench_thought_relation",
       {{"input", {{"sourceProfileId", profile}, {"relationType", "supports"}}}},
       "Missing string field: targetProfileId"},
      {"create_workbench_thought_relation",
       {{"input", {{"sourceProfileId", profile}, {"targetProfileId", foreign_profile}, {"relationType", "supports"}}}},
       "Thought relations must stay inside one workbench"},
      {"create_workbench_thought_relation",
       {{"input", {{"sourceProfileId", profile}, {"targetProfileId", profile}, {"relationType", "supports"}}}},
       "CHECK constraint failed: source_profile_id <> target_profile_id"},
      {"delete_workbench_thought_relation", {{"relationId", "nobody"}}, "Query returned no rows"},
      {"get_workbench_details", json::object(), "Missing string argument: workbenchId"},
  };
  // Taken after the setup, so the event of adding the item is already in it and any difference
  // later comes from the table.
  const auto before = event_types(id);
  for (const Case& c : cases) {
    // All rows share one expectation, so the trace is what names the command and arguments of a
    // failing one.
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    EXPECT_EQ(error(c.cmd, c.args), c.want);
  }
  // A refused request must leave no event in this workbench; the log of the other one is not
  // compared.
  EXPECT_EQ(event_types(id), before);
  // The table tries two notes on this workbench, one with a foreign item and one without a
  // noteType; neither may be stored.
  EXPECT_EQ(data("get_workbench_details", {{"workbenchId", id}})["notes"], json::array());
}

}  // namespace
}  // namespace tavrin::testing

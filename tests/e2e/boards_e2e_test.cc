// End-to-end: boards and layouts over HTTP against the real binary:
// dashboards with their views, whiteboard scenes and their references,
// markdown projections, prose joins and editor modes, the mindmap state,
// and the error texts of bad input, each of which changes nothing.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// Runs the board and layout commands as a client would: each test makes its own pages and blocks,
// stores a board, projection, layout or mindmap on them, and reads it back through a separate
// command. The ids returned by one call feed the next, so the steps within a test depend on their
// order. Bad input is sent after good data has been stored, and reading that data again shows
// whether a refused call left a trace. The static helpers use the server_ shared by the tests, so
// checks on global lists allow for other entries.
class BoardsE2eTest : public SharedServerTest {
 protected:
  static json data(std::string_view cmd, const json& args) { return server_->data(cmd, args); }
  static std::string error(std::string_view cmd, const json& args) { return server_->error(cmd, args); }
  // The id is converted from json to a string, which throws if the reply has no string there, so a
  // failed creation stops the test at this point.
  static std::string new_page(const std::string& title) { return data("create_page", {{"title", title}})["id"]; }
  static std::string new_block(const std::string& page_id, const std::string& content) {
    return data("create_block", {{"pageId", page_id}, {"content", content}})["id"];
  }
};

TEST_F(BoardsE2eTest, DashboardWithViews) {
  // The reply is a pair in fixed order: the page made for the dashboard first, then the dashboard
  // that points to it.
  json created = data("create_dashboard", {{"title", "Weekly"}});
  ASSERT_TRUE(created.is_array());
  ASSERT_EQ(created.size(), 2u);
  const json page = created[0];
  const json dashboard = created[1];
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  EXPECT_EQ(page["id"].get<std::string>().rfind("dashpage:", 0), 0u);
  EXPECT_EQ(page["title"], "Weekly");
  EXPECT_EQ(dashboard["pageId"], page["id"]);
  // The page behind a dashboard is kept out of the ordinary page list, although it is a page with
  // an id and a title of its own.
  for (const json& p : data("list_pages", json::object())) EXPECT_NE(p["id"], page["id"]);
  bool listed = false;
  for (const json& d : data("list_dashboards", json::object())) {
    if (d["id"] == dashboard["id"]) {
      listed = true;
      EXPECT_EQ(d["pageTitle"], "Weekly");
    }
  }
  EXPECT_TRUE(listed);

  const json id = dashboard["id"];
  // config travels as a string holding JSON text, not as a nested object, and comes back as the
  // same string.
  json first = data("create_dashboard_view", {{"dashboardId", id}, {"name", "Tasks"}, {"config", "{\"q\":1}"}});
  json second = data("create_dashboard_view", {{"dashboardId", id}, {"name", "Notes"}, {"config", "{}"}});
  EXPECT_EQ(first["sortOrder"], 1);
  EXPECT_EQ(second["sortOrder"], 2);
  EXPECT_EQ(first["config"], "{\"q\":1}");
  // Only config is sent, so the update is partial. The second view is later compared whole to show
  // that it was not touched.
  EXPECT_EQ(data("update_dashboard_view", {{"id", first["id"]}, {"config", "{\"q\":2}"}}), nullptr);
  json views = data("load_dashboard_views", {{"dashboardId", id}});
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0]["config"], "{\"q\":2}");
  EXPECT_EQ(views[1], second);

  // The arguments are well formed here, and it is the foreign key that refuses the unknown
  // dashboard.
  EXPECT_EQ(error("create_dashboard_view", {{"dashboardId", "no-such"}, {"name", "x"}, {"config", "{}"}}),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(error("create_dashboard_view", {{"dashboardId", id}, {"name", "x"}}), "Missing string argument: config");
  EXPECT_EQ(error("create_dashboard", {{"title", 5}}), "Missing string argument: title");
  EXPECT_EQ(data("load_dashboard_views", {{"dashboardId", id}}).size(), 2u);

  EXPECT_EQ(data("delete_dashboard_view", {{"id", first["id"]}}), nullptr);
  // Numbers are not taken from the count of views: one view with sortOrder 2 is left, yet the new
  // one gets 3, not 2. The refused creations above used up no number either.
  EXPECT_EQ(data("create_dashboard_view", {{"dashboardId", id}, {"name", "Again"}, {"config", "{}"}})["sortOrder"], 3);
  EXPECT_EQ(data("delete_dashboard", {{"id", id}}), nullptr);
  // Deleting the dashboard takes its remaining views with it, and asking for the views of a
  // deleted dashboard gives an empty list rather than an error.
  EXPECT_EQ(data("load_dashboard_views", {{"dashboardId", id}}), json::array());
  EXPECT_EQ(data("delete_dashboard", {{"id", "no-such"}}), nullptr);
}

TEST_F(BoardsE2eTest, WhiteboardSceneWithReferences) {
  const std::string p = new_page("Sketch");
  const std::string target = new_page("Target");
  const std::string b1 = new_block(target, "first");
  const std::string b2 = new_block(target, "second");
  json board = data("create_whiteboard", {{"id", "wb-e2e"}, {"pageId", p}});
  EXPECT_EQ(board["id"], "wb-e2e");
  EXPECT_EQ(board["scene_json"], "[]");
  // A page has at most one whiteboard. Creating another returns the existing wb-e2e and ignores
  // the id wb-other, so callers must use the id from the reply.
  EXPECT_EQ(data("create_whiteboard", {{"id", "wb-other"}, {"pageId", p}})["id"], "wb-e2e");
  EXPECT_EQ(data("get_whiteboard_by_page_id", {{"pageId", target}}), nullptr);

  // The scene refers to its targets in three link forms: a block in double parentheses, a block
  // URL and a page URL.
  json scene = json::array({{{"type", "embeddable"}, {"id", "e1"}, {"link", "((block:" + b1 + "))"}},
                            {{"type", "embeddable"}, {"id", "e2"}, {"link", "tavrin://block/" + b2}},
                            {{"type", "embeddable"}, {"id", "e3"}, {"link", "tavrin://page/" + target}}});
  EXPECT_EQ(data("save_whiteboard_scene", {{"id", "wb-e2e"}, {"sceneJson", scene.dump()}}), nullptr);
  EXPECT_EQ(data("get_whiteboard_by_page_id", {{"pageId", p}})["scene_json"], scene.dump());
  // Saved again with some removed; then text that is not JSON.
  scene.erase(1);
  // Index 1 was the element e2, so the scene now holds e1 and e3. It is also wrapped in an object
  // under elements, which is accepted just like the bare array used before.
  EXPECT_EQ(data("save_whiteboard_scene", {{"id", "wb-e2e"}, {"sceneJson", json({{"elements", scene}}).dump()}}),
            nullptr);
  // Text that cannot be parsed is still stored and returned unchanged, so readers of scene_json
  // must be ready for invalid JSON.
  EXPECT_EQ(data("save_whiteboard_scene", {{"id", "wb-e2e"}, {"sceneJson", "{oops"}}), nullptr);
  EXPECT_EQ(data("get_whiteboard_by_page_id", {{"pageId", p}})["scene_json"], "{oops");

  for (const json& w : data("list_whiteboards", json::object())) EXPECT_EQ(w["scene_json"], "");
  EXPECT_EQ(error("save_whiteboard_scene", {{"id", "no-such"}, {"sceneJson", "[]"}}), "Query returned no rows");
  EXPECT_EQ(error("save_whiteboard_scene", {{"id", "wb-e2e"}}), "Missing string argument: sceneJson");
  EXPECT_EQ(error("create_whiteboard", {{"id", "wb-x"}, {"pageId", "no-such-page"}}), "FOREIGN KEY constraint failed");
  EXPECT_EQ(data("delete_whiteboard", {{"id", "wb-e2e"}}), nullptr);
  // Deleting a whiteboard twice is an error, unlike deleting an unknown dashboard, which returns
  // null.
  EXPECT_EQ(error("delete_whiteboard", {{"id", "wb-e2e"}}), "Query returned no rows");
  // The page outlives its whiteboard.
  EXPECT_EQ(data("get_page", {{"id", p}})["id"], p);
}

TEST_F(BoardsE2eTest, MarkdownProjections) {
  const std::string p = new_page("Essay");
  new_block(p, "paragraph one");
  // An attached projection has no page of its own, hence the null. Asking again returns the same
  // record instead of making a second one.
  json attached = data("get_or_create_markdown_projection", {{"sourcePageId", p}});
  EXPECT_EQ(attached["projectionPageId"], nullptr);
  EXPECT_EQ(data("get_or_create_markdown_projection", {{"sourcePageId", p}}), attached);

  const std::string s = new_page("Standalone essay");
  json standalone = data("create_standalone_projection", {{"sourcePageId", s}});
  // In the standalone form the source page itself serves as the projection page, which decides
  // what deletion removes further down.
  EXPECT_EQ(standalone["projectionPageId"], s);
  json updated = data("update_markdown_projection_source", {{"projectionId", standalone["id"]}, {"source", "# Hi"}});
  EXPECT_EQ(updated["source"], "# Hi");
  EXPECT_EQ(data("get_markdown_projection", {{"projectionId", standalone["id"]}}), updated);
  json list = data("list_markdown_projections", json::object());
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0]["id"], standalone["id"]);
  EXPECT_EQ(list[0]["pageTitle"], "Standalone essay");
  // The list leaves out attached projections, so a client reaches those through their source page.
  for (const json& e : list) EXPECT_NE(e["id"], attached["id"]);

  // The attached projection goes alone; the standalone one takes its page.
  EXPECT_EQ(data("delete_markdown_projection", {{"id", attached["id"]}}), nullptr);
  // The block count shows that the source page and its content survive the deletion of the
  // attached projection.
  EXPECT_EQ(data("get_page_blocks", {{"pageId", p}}).size(), 1u);
  EXPECT_EQ(data("delete_markdown_projection", {{"id", standalone["id"]}}), nullptr);
  EXPECT_EQ(error("get_page", {{"id", s}}), "Page not found");

  EXPECT_EQ(error("get_markdown_projection", {{"projectionId", "no-such"}}), "Query returned no rows");
  EXPECT_EQ(error("update_markdown_projection_source", {{"projectionId", "no-such"}, {"source", ""}}),
            "Query returned no rows");
  EXPECT_EQ(error("delete_markdown_projection", {{"id", "no-such"}}), "Query returned no rows");
  EXPECT_EQ(error("get_or_create_markdown_projection", {{"sourcePageId", "no-such-page"}}),
            "FOREIGN KEY constraint failed");
  // This command exists but is refused over HTTP whatever its arguments, so the empty object is
  // enough.
  EXPECT_EQ(error("open_projection_window", json::object()),
            "open_projection_window is only available in the desktop runtime");
}

TEST_F(BoardsE2eTest, ProseJoinsAndEditorModes) {
  const std::string p = new_page("Prose page");
  const std::string b = new_block(p, "sentence");
  json first = data("upsert_block_layout", {{"joinBefore", "newline"}, {"pageId", p}, {"blockId", b}});
  // Repeating the call for the same page and block must update the stored row. The unchanged id
  // and the single entry in the page's layouts prove that no second row was added.
  json second = data("upsert_block_layout", {{"joinBefore", "newline"}, {"pageId", p}, {"blockId", b}});
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["joinBefore"], "newline");
  EXPECT_EQ(data("get_page_layouts", {{"pageId", p}}), json::array({second}));

  json none = data("get_page_editor_view_config", {{"pageId", p}});
  // A page without a stored mode reads as outline, so callers get a usable record instead of null.
  EXPECT_EQ(none, json({{"createdAt", ""}, {"id", ""}, {"mode", "outline"}, {"pageId", p}, {"updatedAt", ""}}));
  EXPECT_EQ(data("get_page_editor_view_config", {{"pageId", p}}), none);  // nothing stored
  json prose = data("set_page_editor_view_mode", {{"mode", "prose"}, {"pageId", p}});
  EXPECT_EQ(prose["mode"], "prose");
  EXPECT_EQ(data("get_page_editor_view_config", {{"pageId", p}}), prose);
  // mindmap is a valid argument but is stored as outline. The id stays that of the prose record,
  // so the mode change rewrites that row.
  json mindmap = data("set_page_editor_view_mode", {{"mode", "mindmap"}, {"pageId", p}});
  EXPECT_EQ(mindmap["mode"], "outline");
  EXPECT_EQ(mindmap["id"], prose["id"]);
  EXPECT_EQ(data("get_page_editor_view_config", {{"pageId", p}})["mode"], "outline");

  struct Case {
    const char* name;
    const char* command;
    json args;
    const char* want;
  };
  // The first two cases leave out pageId as well, yet the complaint is about mode, which shows
  // that mode is checked first. Variant names are case sensitive: Space is refused where space is
  // accepted.
  const Case cases[] = {
      {"mode absent, pageId too", "set_page_editor_view_mode", json::object(), "Missing argument: mode"},
      {"mode grid",
       "set_page_editor_view_mode",
       {{"mode", "grid"}},
       "unknown variant `grid`, expected one of `outline`, `prose`, `mindmap`"},
      {"mode a number",
       "set_page_editor_view_mode",
       {{"mode", 3}, {"pageId", p}},
       "invalid type: integer `3`, expected string or map"},
      {"mode null",
       "set_page_editor_view_mode",
       {{"mode", nullptr}, {"pageId", p}},
       "invalid type: null, expected string or map"},
      {"mode without page", "set_page_editor_view_mode", {{"mode", "prose"}}, "Missing string argument: pageId"},
      {"join absent", "upsert_block_layout", {{"pageId", p}, {"blockId", b}}, "Missing argument: joinBefore"},
      {"join Space",
       "upsert_block_layout",
       {{"joinBefore", "Space"}, {"pageId", p}, {"blockId", b}},
       "unknown variant `Space`, expected one of `space`, `newline`, `paragraph`"},
      {"join for an unknown block",
       "upsert_block_layout",
       {{"joinBefore", "space"}, {"pageId", p}, {"blockId", "no-such"}},
       "FOREIGN KEY constraint failed"},
      {"mode for an unknown page",
       "set_page_editor_view_mode",
       {{"mode", "prose"}, {"pageId", "no-such"}},
       "FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error(c.command, c.args), c.want);
  }
  // The last mode stored before the cases was outline, so a refused prose or grid must not show up
  // here.
  EXPECT_EQ(data("get_page_editor_view_config", {{"pageId", p}})["mode"], "outline");
  EXPECT_EQ(data("get_page_layouts", {{"pageId", p}}), json::array({second}));
}

TEST_F(BoardsE2eTest, MindmapState) {
  const std::string p = new_page("Mind");
  const std::string a = new_block(p, "a");
  const std::string b = new_block(p, "b");
  // A position may be an object with named fields or an array in the order blockId, x, y. Here a
  // gets (10, 20) from the object and b gets (1.5, -3) from the array.
  EXPECT_EQ(data("save_mindmap_positions",
                 {{"pageId", p},
                  {"positions", json::array({{{"blockId", a}, {"x", 10}, {"y", 20}}, json::array({b, 1.5, -3})})}}),
            nullptr);
  json layouts = data("get_mindmap_layouts", {{"pageId", p}});
  ASSERT_EQ(layouts.size(), 2u);
  // The entries are matched by block id because their order is not part of the check. Numbers
  // compare by value, so 10 sent as an integer equals 10.0.
  for (const json& l : layouts) {
    if (l["blockId"] == a) EXPECT_EQ(l["x"], 10.0);
    if (l["blockId"] == b) EXPECT_EQ(l["y"], -3.0);
  }

  struct Case {
    const char* name;
    const char* command;
    json args;
    const char* want;
  };
  // Two cases put a valid position of 0, 0 for block a ahead of a bad one. Saving must be all or
  // nothing: if the valid part were kept, a would move from (10, 20) to (0, 0) and the comparison
  // after the loop would fail. The viewport cases show that the array form needs all 6 elements,
  // and that locked takes a real boolean, not 0.
  const Case cases[] = {
      {"positions absent, pageId too", "save_mindmap_positions", json::object(), "Missing argument: positions"},
      {"positions an object",
       "save_mindmap_positions",
       {{"positions", json::object()}, {"pageId", p}},
       "invalid type: map, expected a sequence"},
      {"second position lacks y",
       "save_mindmap_positions",
       {{"pageId", p}, {"positions", json::array({{{"blockId", a}, {"x", 0}, {"y", 0}}, {{"blockId", b}, {"x", 0}}})}},
       "missing field `y`"},
      {"a position for an unknown block",
       "save_mindmap_positions",
       {{"pageId", p}, {"positions", json::array({json::array({a, 0, 0}), json::array({"no-such", 0, 0})})}},
       "FOREIGN KEY constraint failed"},
      {"positions without page",
       "save_mindmap_positions",
       {{"positions", json::array()}},
       "Missing string argument: pageId"},
      {"visual absent", "save_mindmap_visual", json::object(), "Missing argument: visual"},
      {"visual null",
       "save_mindmap_visual",
       {{"visual", nullptr}},
       "invalid type: null, expected struct MindmapNodeVisual"},
      {"visual locked 0",
       "save_mindmap_visual",
       {{"visual", {{"pageId", p}, {"blockId", a}, {"styleJson", "{}"}, {"locked", 0}, {"updatedAt", ""}}}},
       "invalid type: integer `0`, expected a boolean"},
      {"viewport of 5",
       "save_mindmap_viewport",
       {{"viewport", json::array({p, 1, 0, 0, ""})}},
       "invalid length 5, expected struct MindmapViewport with 6 elements"},
      {"viewport without updatedAt",
       "save_mindmap_viewport",
       {{"viewport", {{"pageId", p}, {"zoom", 1}, {"panX", 0}, {"panY", 0}}}},
       "missing field `updatedAt`"},
      {"settings not a string",
       "save_mindmap_settings",
       {{"pageId", p}, {"settingsJson", json::object()}},
       "Missing string argument: settingsJson"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error(c.command, c.args), c.want);
  }
  EXPECT_EQ(data("get_mindmap_layouts", {{"pageId", p}}), layouts);  // the failures changed nothing
  EXPECT_EQ(data("get_mindmap_visuals", {{"pageId", p}}), json::array());
  // The refused viewports were the first ones sent for this page, so null proves that nothing was
  // stored.
  EXPECT_EQ(data("get_mindmap_viewport", {{"pageId", p}}), nullptr);

  // The array form of a visual lists page, block, style, locked and updatedAt in that order.
  EXPECT_EQ(data("save_mindmap_visual", {{"visual", json::array({p, a, "{\"shape\":\"pill\"}", true, "anything"})}}),
            nullptr);
  json visuals = data("get_mindmap_visuals", {{"pageId", p}});
  ASSERT_EQ(visuals.size(), 1u);
  EXPECT_EQ(visuals[0]["locked"], true);
  // updatedAt must be present in the input, but its value is not kept.
  EXPECT_NE(visuals[0]["updatedAt"], "anything");

  // The object form may leave out focusBlockId, which then reads as null, while the array form
  // above was refused for having 5 elements.
  EXPECT_EQ(data("save_mindmap_viewport",
                 {{"viewport", {{"pageId", p}, {"zoom", 1}, {"panX", 0}, {"panY", -20.5}, {"updatedAt", ""}}}}),
            nullptr);
  json viewport = data("get_mindmap_viewport", {{"pageId", p}});
  EXPECT_EQ(viewport["zoom"], 1.0);
  EXPECT_EQ(viewport["panY"], -20.5);
  EXPECT_EQ(viewport["focusBlockId"], nullptr);
  // The time differs from run to run, so the length of the text is checked instead of its value.
  EXPECT_EQ(viewport["updatedAt"].get<std::string>().size(), 19u);

  EXPECT_EQ(data("get_mindmap_settings", {{"pageId", p}}), nullptr);
  // Settings are passed and returned as one string. An object in the same place was refused in the
  // cases above.
  EXPECT_EQ(data("save_mindmap_settings", {{"pageId", p}, {"settingsJson", "{\"dir\":\"lr\"}"}}), nullptr);
  EXPECT_EQ(data("get_mindmap_settings", {{"pageId", p}}), "{\"dir\":\"lr\"}");

  // The state of a snapshot is kept as plain text without being parsed, so even broken JSON is
  // stored as sent.
  json snap = data("create_mindmap_snapshot", {{"pageId", p}, {"name", "v1"}, {"stateJson", "{not json"}});
  EXPECT_EQ(snap["stateJson"], "{not json");
  EXPECT_EQ(data("list_mindmap_snapshots", {{"pageId", p}}), json::array({snap}));
  // This deletion reports whether something was removed: true the first time, false once the
  // snapshot is gone. A repeat is therefore not an error, unlike with whiteboards.
  EXPECT_EQ(data("delete_mindmap_snapshot", {{"id", snap["id"]}}), true);
  EXPECT_EQ(data("delete_mindmap_snapshot", {{"id", snap["id"]}}), false);
  EXPECT_EQ(error("create_mindmap_snapshot", {{"pageId", p}, {"name", "v2"}}), "Missing string argument: stateJson");
}

}  // namespace
}  // namespace tavrin::testing

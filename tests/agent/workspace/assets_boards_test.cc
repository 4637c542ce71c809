// The asset, whiteboard and dashboard tools: paging bounds from the run's
// limits, the refusal to delete files, JSON-valued arguments, and what
// each call writes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/workspace/workspace_tools.h"
#include "agent/workspace/workspace_tools_fixture.h"

namespace tavrin::agent_test {
namespace {

// Runs the asset, whiteboard and dashboard tools on a small database and checks their answers
// together with the rows that remain. SetUp supplies four asset rows and a block that mentions the
// first of them; boards and dashboards are made by the tests themselves. Within a test the cases
// build on each other, usually from refusals through creation to deletion, so moving one can
// change what a later one finds. Count queries after the tables confirm what a deletion or a
// refused write left behind.
class AssetBoardToolsTest : public WorkspaceToolsTest {
 protected:
  void SetUp() override {
    ids_["page"] = page("Board page");
    // The text "see asset:a1" is the only mention of an asset, so rebuilding the references must
    // find exactly one.
    ids_["b1"] = block(ids_["page"], std::nullopt, "see asset:a1", 1);
    // Size and date both grow with i: a3 has 30 bytes and the date 2024-01-03. Newest first and
    // largest first therefore give the same order, a4 down to a1. Only rows are made here, no
    // files.
    for (int i = 1; i <= 4; ++i) {
      const std::string n = std::to_string(i);
      sql("INSERT INTO assets (id, space_id, original_name, stored_name, relative_path, size_bytes, created_at, "
          "updated_at, import_source) VALUES ('a" +
          n + "', 'default', 'f" + n + ".png', 'f" + n + ".png', '../../../etc/passwd', " + n + "0, '2024-01-0" + n +
          "', '2024-01-0" + n + "', 'paste')");
    }
  }
  std::vector<WorkspaceTool> family_ = agent::asset_board_tools();
};

// The fixture's limits: 3 at most, 2 by default.
TEST_F(AssetBoardToolsTest, AssetTools) {
  // With a cap of 3 and a default of 2, limits of 0 and -5 are raised to 1, 10000 is cut to 3, and
  // 2.5 is ignored and gives 2. An offset of 2.0 is not an integer and counts as 0, so the list
  // still starts at a4. The rebuild must come before the usage and delete cases, which expect the
  // reference it creates. The text "true" is not the boolean, so the last delete passes the
  // refusal and keeps the file.
  run_cases(
      family_,
      {
          {"default page, newest first", "list_assets", R"({})", "", R"([{"id":"a4"},{"id":"a3"}])", false},
          {"limit 0 gives one", "list_assets", R"({"limit":0})", "", R"([{"id":"a4"}])", false},
          {"negative limit gives one", "list_assets", R"({"limit":-5})", "", R"([{"id":"a4"}])", false},
          {"a large limit is capped", "list_assets", R"({"limit":10000,"offset":-3})", "",
           R"([{"id":"a4"},{"id":"a3"},{"id":"a2"}])", false},
          {"a fractional limit is none, a fractional offset 0", "list_assets", R"({"limit":2.5,"offset":2.0})", "",
           R"([{"id":"a4"},{"id":"a3"}])", false},
          {"an empty space is the default one, sort by size", "list_assets",
           R"({"spaceId":"","sort":"size_bytes","offset":1,"kind":""})", "", R"([{"id":"a3"},{"id":"a2"}])", false},
          {"a space with quotes has nothing", "list_assets", R"({"spaceId":"x' OR 1=1 --"})", "", "[]", false},
          {"stats never count missing files", "get_asset_stats", R"({"spaceId":""})", "", R"({"total":4,"missing":0})",
           false},
          {"usage of an unknown asset", "get_asset_usage", R"({"assetId":"nope"})", "", "[]", false},
          {"file deletion refused before the id", "delete_asset", R"({"deleteFile":true})",
           "AI delete_asset only supports deleteFile=false so the operation remains undoable", "", false},
          {"delete an unknown asset", "delete_asset", R"({"assetId":"nope"})", "Query returned no rows", "", false},
          {"rebuild the references", "rebuild_asset_refs", R"({})", "", R"({"rebuiltCount":1})", true},
          {"usage after the rebuild", "get_asset_usage", R"({"assetId":"a1"})", "",
           R"([{"blockId":"{b1}","refType":"block"}])", false},
          {"a text flag deletes only the row", "delete_asset", R"({"assetId":"a1","deleteFile":"true"})", "",
           R"({"deleted":true,"physicalFileRetained":true,"asset":{"id":"a1","refCount":1}})", true},
      });
  // Only a1 is gone; the unknown id and the refused file deletion removed nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 3);
  // The reference from the rebuild disappeared together with its asset.
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_refs"), 0);
}

// Follows one whiteboard from a page without a board to its deletion. The null scene must be read
// before wb1 is created, because a page has at most one board: asking again with "wb2" returns wb1
// and writes nothing.
TEST_F(AssetBoardToolsTest, WhiteboardTools) {
  // A non-empty pageId is used first, so the unknown whiteboardId beside it does no harm. An empty
  // pageId counts as absent, and the error then asks for whiteboardId.
  run_cases(family_, {
                         {"a page that is unknown", "create_whiteboard", R"({"pageId":"p'; DELETE FROM pages; --"})",
                          "Query returned no rows", "", false},
                         {"a page without a whiteboard reads null", "get_whiteboard_scene", R"({"pageId":"{page}"})",
                          "", "null", false},
                         {"the page id is no whiteboard id", "get_whiteboard_scene", R"({"whiteboardId":"{page}"})",
                          "Query returned no rows", "", false},
                         {"an empty page id falls back to the whiteboard id", "get_whiteboard_scene",
                          R"({"pageId":""})", "Missing required parameter: whiteboardId", "", false},
                         {"create with a chosen id", "create_whiteboard", R"({"pageId":"{page}","whiteboardId":"wb1"})",
                          "", R"({"id":"wb1","page_id":"{page}","scene_json":"[]"})", true},
                         {"a second board for the page is the first", "create_whiteboard",
                          R"({"pageId":"{page}","whiteboardId":"wb2"})", "", R"({"id":"wb1"})", false},
                         {"a scene is required", "update_whiteboard_scene", R"({"whiteboardId":"wb1"})",
                          "scene is required", "", false},
                         {"a scene replaces the stored one", "update_whiteboard_scene",
                          R"x({"whiteboardId":"wb1","scene":[{"type":"embeddable","id":"e1","link":"(({b1}))"}]})x", "",
                          R"({"id":"wb1"})", true},
                         {"the list leaves scenes out", "list_whiteboards", R"({})", "",
                          R"([{"id":"wb1","scene_json":""}])", false},
                         {"page id wins over the whiteboard id", "get_whiteboard_scene",
                          R"({"pageId":"{page}","whiteboardId":"nope"})", "", R"({"id":"wb1"})", false},
                         {"a scene of an unknown whiteboard", "update_whiteboard_scene",
                          R"({"whiteboardId":"nope","scene":{}})", "Query returned no rows", "", false},
                         {"delete keeps the page", "delete_whiteboard", R"({"whiteboardId":"wb1"})", "",
                          R"({"deleted":true,"whiteboardId":"wb1"})", true},
                     });
  // The stored scene embedded {b1}, so a count of zero means that deleting the board also cleared
  // its block references.
  EXPECT_EQ(count("SELECT COUNT(*) FROM whiteboard_refs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id = '" + ids_["page"] + "'"), 1);
}

TEST_F(AssetBoardToolsTest, WhiteboardSceneRefsFollowTheScene) {
  // No id is chosen this time, so the one in the answer is kept as {wb}.
  keep(family_, "wb", "create_whiteboard", R"({"pageId":"{page}"})");
  // Here the scene is an object with an elements list, while the test above sends a bare array;
  // both forms are accepted. The raw string needs the x delimiter because the link contains )",
  // which would end a plain one.
  run_case(family_,
           {"embed a block", "update_whiteboard_scene",
            R"x({"whiteboardId":"{wb}","scene":{"elements":[{"type":"embeddable","id":"e1","link":"(({b1}))"}]}})x", "",
            "", true});
  EXPECT_EQ(count("SELECT COUNT(*) FROM whiteboard_refs WHERE block_id = '" + ids_["b1"] + "'"), 1);
  // The scene is parsed and written out again, not kept as sent: the keys went in as type, id,
  // link and come back sorted. The literal is cut in two so that the real block id can be put
  // between the brackets.
  EXPECT_EQ(text("SELECT scene_json FROM whiteboards"),
            R"x({"elements":[{"id":"e1","link":"(()x" + ids_["b1"] + R"x())","type":"embeddable"}]})x");
}

// Refusals come first, while no view exists, so that the count after them can expect zero.
TEST_F(AssetBoardToolsTest, DashboardTools) {
  // An empty argument object is answered with "config is required", so config is looked at before
  // the other fields. The unknown dashboard is caught only by the foreign key, after the insert,
  // which is why that case is flagged as a write.
  run_cases(family_,
            {
                {"a title is required", "create_dashboard", R"({"title":""})", "Missing required parameter: title", "",
                 false},
                {"details of an unknown dashboard", "get_dashboard_details", R"({"dashboardId":"d' --"})",
                 "Query returned no rows", "", false},
                {"config comes first", "create_dashboard_view", R"({})", "config is required", "", false},
                {"a view on an unknown dashboard", "create_dashboard_view",
                 R"({"config":{},"dashboardId":"nope","name":"v"})", "FOREIGN KEY constraint failed", "", true},
                {"update an unknown view", "update_dashboard_view", R"({"viewId":"nope","config":{}})",
                 "Query returned no rows", "", false},
            });
  // The refused view was rolled back whole.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dashboard_views"), 0);
  // Creating a dashboard also creates a page for it, so the answer nests the dashboard and its id
  // sits one level down.
  keep(family_, "dash", "create_dashboard", R"({"title":"Weekly"})", "/dashboard/id");
  // The title is stored on that page, whose id starts with "dashpage:"; the list reads pageTitle
  // from there.
  EXPECT_EQ(text("SELECT title FROM pages WHERE id LIKE 'dashpage:%'"), "Weekly");
  keep(family_, "v1", "create_dashboard_view", R"({"dashboardId":"{dash}","name":"Tasks","config":{"b":1,"a":[2]}})");
  // A config of null is present and so passes the check that a missing one fails; it is stored as
  // the text "null". {v1} is deleted first and the view "Two" is left for the dashboard's deletion
  // to remove.
  run_cases(family_, {
                         {"the list shows the page title", "list_dashboards", R"({})", "",
                          R"([{"id":"{dash}","pageTitle":"Weekly"}])", false},
                         {"a second view goes after the first", "create_dashboard_view",
                          R"({"dashboardId":"{dash}","name":"Two","config":null})", "",
                          R"({"sortOrder":2,"config":"null"})", true},
                         {"config null is stored as text", "update_dashboard_view",
                          R"({"viewId":"{v1}","config":null})", "", R"({"id":"{v1}","config":"null"})", true},
                         {"details in view order", "get_dashboard_details", R"({"dashboardId":"{dash}"})", "",
                          R"({"dashboard":{"id":"{dash}"},"views":[{"id":"{v1}"},{"name":"Two"}]})", false},
                         {"delete a view", "delete_dashboard_view", R"({"viewId":"{v1}"})", "",
                          R"({"deleted":true,"viewId":"{v1}"})", true},
                         {"delete the dashboard", "delete_dashboard", R"({"dashboardId":"{dash}"})", "",
                          R"({"deleted":true,"dashboardId":"{dash}"})", true},
                     });
  // The view "Two" was never deleted by itself, so zero shows that views go with their dashboard.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dashboard_views"), 0);
  // The dashboard's page is removed too, whereas deleting a whiteboard keeps its page.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id LIKE 'dashpage:%'"), 0);
}

}  // namespace
}  // namespace tavrin::agent_test

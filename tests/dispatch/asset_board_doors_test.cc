// The asset, dashboard and whiteboard operations declared once, called
// through each of their doors: each door keeps its own reading of empty
// texts, wrong types and missing members, its own key names and its own
// answer, though one record and one body serve them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/blocks/blocks.h"
#include "db/dashboards/dashboards.h"
#include "db/pages/pages.h"
#include "doors_fixture.h"

namespace tavrin::doors_test {
namespace {

// A page with a block that names asset a1, and the dashboard "{dash}".
class AssetBoardDoorsTest : public DoorsTest {
 protected:
  AssetBoardDoorsTest() : DoorsTest(agent::asset_board_tools()) {}

  void SetUp() override {
    DoorsTest::SetUp();
    auto page = pages::create_page(db(), "P");
    ASSERT_TRUE(page.ok());
    ASSERT_TRUE(blocks::create_block(db(), page->id, std::nullopt, "see asset:a1", 1, std::nullopt).ok());
    ASSERT_TRUE(db().exec("INSERT INTO assets (id, space_id, original_name, stored_name, relative_path, size_bytes, "
                          "created_at, updated_at, import_source) VALUES ('a1', 'default', 'f.png', 'f.png', "
                          "'x/f.png', 10, '2024-01-01', '2024-01-01', 'paste')")
                    .ok());
    auto dash = dashboards::create_dashboard(db(), "D");
    ASSERT_TRUE(dash.ok());
    ids_["dash"] = dash->dashboard.id;
  }
};

TEST_F(AssetBoardDoorsTest, EachDoorReadsInItsOwnWords) {
  const Door cmd = Door::kCommand;
  const Door tool = Door::kTool;
  const Door act = Door::kAction;
  run_cases({
      // An empty text is a value except at the tool door.
      {"command: an empty title", cmd, "create_dashboard", R"({"title":""})", "", R"([{"title":""},{}])"},
      {"tool: an empty title", tool, "create_dashboard", R"({"title":""})", "Missing required parameter: title", ""},
      {"action: an empty title", act, "dashboards.create", R"({"title":""})", "",
       R"({"data":{"page":{"title":""},"dashboard":{}},"created":[{"type":"dashboards"}]})"},
      {"tool: the two named", tool, "create_dashboard", R"({"title":"T"})", "",
       R"({"page":{"title":"T"},"dashboard":{}})"},
      {"command: usage of the empty id", cmd, "get_asset_usage", R"({"assetId":""})", "", "[]"},
      {"tool: usage of the empty id", tool, "get_asset_usage", R"({"assetId":""})",
       "Missing required parameter: assetId", ""},
      {"command: empty view texts", cmd, "create_dashboard_view", R"({"dashboardId":"{dash}","name":"","config":""})",
       "", R"({"name":"","config":"","sortOrder":1})"},
      {"action: delete the empty id", act, "dashboards.deleteView", R"({"id":""})", "",
       R"({"data":null,"deleted":[{"type":"dashboard_views","id":""}],"changed":[{"id":""}],"created":[]})"},
      // The first member missing in record order decides; a wrong type is
      // missing.
      {"command: the dashboard before the name", cmd, "create_dashboard_view", R"({"name":5,"config":"{}"})",
       "Missing string argument: dashboardId", ""},
      {"action: the name before the config", act, "dashboards.createView", R"({"dashboardId":"{dash}"})",
       "Missing action input: name", ""},
      {"action: a configuration that is no text", act, "dashboards.createView",
       R"({"dashboardId":"{dash}","name":"n","config":{}})", "Missing action input: config", ""},
      {"command: the tool's key is not the command's", cmd, "delete_dashboard", R"({"dashboardId":"{dash}"})",
       "Missing string argument: id", ""},
      {"command: a numeric whiteboard id", cmd, "delete_whiteboard", R"({"id":5})", "Missing string argument: id", ""},
      {"action: a numeric whiteboard id", act, "whiteboards.delete", R"({"id":5})", "Missing action input: id", ""},
      {"action: a deleted dashboard", act, "dashboards.delete", R"({"id":"{dash}"})", "",
       R"({"data":null,"deleted":[{"type":"dashboards","id":"{dash}"}]})"},
      {"command: arguments that are no object", cmd, "list_whiteboards", R"("x")", "", "[]"},
      // The command reads a blank space id as the default space; the tool
      // keeps it as given. The rebuilt reference names the space.
      {"command: a blank space", cmd, "rebuild_asset_refs", R"({"spaceId":"  "})", "", R"({"rebuiltCount":1})"},
      {"after the command's blank space", cmd, "get_asset_usage", R"({"assetId":"a1"})", "",
       R"([{"spaceId":"default"}])"},
      {"tool: a blank space", tool, "rebuild_asset_refs", R"({"spaceId":"  "})", "", R"({"rebuiltCount":1})"},
      {"after the tool's blank space", tool, "get_asset_usage", R"({"assetId":"a1"})", "", R"([{"spaceId":"  "}])"},
      {"command: a numeric space", cmd, "rebuild_asset_refs", R"({"spaceId":5})", "", R"({"rebuiltCount":1})"},
      {"after the numeric space", cmd, "get_asset_usage", R"({"assetId":"a1"})", "", R"([{"spaceId":"default"}])"},
      {"tool: a blank space again", tool, "rebuild_asset_refs", R"({"spaceId":"  "})", "", R"({"rebuiltCount":1})"},
      {"tool: then an empty space", tool, "rebuild_asset_refs", R"({"spaceId":""})", "", R"({"rebuiltCount":1})"},
      {"after the tool's empty space", tool, "get_asset_usage", R"({"assetId":"a1"})", "",
       R"([{"spaceId":"default"}])"},
  });
}

// The deletion tools name what they delete by their own keys and answer
// with it; the commands and actions read `id`.
TEST_F(AssetBoardDoorsTest, DeletionToolsReadTheirOwnKeys) {
  run_cases({
      {"tool: a dashboard by `id`", Door::kTool, "delete_dashboard", R"({"id":"{dash}"})",
       "Missing required parameter: dashboardId", ""},
      {"tool: a view by an empty id", Door::kTool, "delete_dashboard_view", R"({"viewId":""})",
       "Missing required parameter: viewId", ""},
      {"tool: a view by `id`", Door::kTool, "delete_dashboard_view", R"({"id":"v"})",
       "Missing required parameter: viewId", ""},
      {"tool: a whiteboard by `id`", Door::kTool, "delete_whiteboard", R"({"id":"w"})",
       "Missing required parameter: whiteboardId", ""},
      {"tool: a whiteboard by a number", Door::kTool, "delete_whiteboard", R"({"whiteboardId":5})",
       "Missing required parameter: whiteboardId", ""},
      {"command: a view by the tool's key", Door::kCommand, "delete_dashboard_view", R"({"viewId":"v"})",
       "Missing string argument: id", ""},
      {"action: the scene after the id", Door::kAction, "whiteboards.saveScene", R"({"sceneJson":"{}"})",
       "Missing action input: id", ""},
      {"command: the scene is required", Door::kCommand, "save_whiteboard_scene", R"({"id":"w"})",
       "Missing string argument: sceneJson", ""},
      {"tool: the deleted dashboard named", Door::kTool, "delete_dashboard", R"({"dashboardId":"{dash}"})", "",
       R"({"deleted":true,"dashboardId":"{dash}"})"},
  });
}

}  // namespace
}  // namespace tavrin::doors_test

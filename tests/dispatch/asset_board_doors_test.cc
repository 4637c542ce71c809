// The asset, dashboard and whiteboard operations declared once, called
// through each of their doors: each door keeps its own reading of empty
// texts, wrong types and missing members, its own key names and its own
// answer, though one record and one body serve them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/workspace/workspace_tools.h"
#include "agent/workspace/workspace_tools_fixture.h"
#include "commands/registry.h"
#include "db/blocks/blocks.h"
#include "db/dashboards/dashboards.h"
#include "db/pages/pages.h"
#include "dispatch/all_commands.h"
#include "services/actions/arms.h"
#include "support/run_command.h"
#include "support/test_db.h"

namespace tavrin::dispatch {
namespace {

enum class Door { kCommand, kTool, kAction };

struct DoorCase {
  const char* name;
  Door door;
  const char* op;     // the command, tool or action id
  const char* args;   // JSON text; "{dash}" stands for the seeded dashboard's id here and in `want`
  const char* error;  // "" when the call succeeds
  // JSON text the answer holds (agent_test::holds; an action's answer as
  // {"data", "created", "changed", "deleted"}, each entity {"type", "id"}).
  const char* want;
};

json entities(const std::vector<actions::EntityRef>& refs) {
  json out = json::array();
  for (const actions::EntityRef& e : refs) out.push_back({{"type", e.entity_type}, {"id", e.entity_id}});
  return out;
}

class AssetBoardDoorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = build_registry();
    ASSERT_TRUE(registry.ok()) << registry.status().message();
    registry_ = std::move(*registry);
    auto page = pages::create_page(db(), "P");
    ASSERT_TRUE(page.ok());
    ASSERT_TRUE(blocks::create_block(db(), page->id, std::nullopt, "see asset:a1", 1, std::nullopt).ok());
    ASSERT_TRUE(db().exec("INSERT INTO assets (id, space_id, original_name, stored_name, relative_path, size_bytes, "
                          "created_at, updated_at, import_source) VALUES ('a1', 'default', 'f.png', 'f.png', "
                          "'x/f.png', 10, '2024-01-01', '2024-01-01', 'paste')")
                    .ok());
    auto dash = dashboards::create_dashboard(db(), "D");
    ASSERT_TRUE(dash.ok());
    dashboard_id_ = dash->dashboard.id;
  }

  db::Database& db() { return tdb_.db(); }

  Result<json> call(const DoorCase& c, const json& args) {
    switch (c.door) {
      case Door::kCommand:
        return testing::run_command(tdb_.handle(), *registry_, c.op, args);
      case Door::kTool:
        for (const agent::WorkspaceTool& t : tools_) {
          if (t.definition.name == c.op) return t.run(db(), args, limits_);
        }
        break;
      case Door::kAction:
        for (const actions::ArmEntry& arm : actions::annotation_board_time_arms()) {
          if (arm.action_id != c.op) continue;
          actions::ActionInvocation inv{.action_id = c.op, .input = args};
          const std::string invocation_id = "inv-1";
          actions::DispatchContext ctx{db(), inv, invocation_id};
          TAVRIN_ASSIGN_OR_RETURN(actions::ActionResult r, actions::run_arm_entry(ctx, arm));
          return json{{"data", r.data},
                      {"created", entities(r.created_entities)},
                      {"changed", entities(r.changed_entities)},
                      {"deleted", entities(r.deleted_entities)}};
        }
        break;
    }
    return Status::internal("no door " + std::string(c.op));
  }

  std::string expand(std::string text) const {
    for (size_t at = text.find("{dash}"); at != std::string::npos; at = text.find("{dash}")) {
      text.replace(at, 6, dashboard_id_);
    }
    return text;
  }

  void run_cases(const std::vector<DoorCase>& cases) {
    for (const DoorCase& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = call(c, json::parse(expand(c.args)));
      if (*c.error != '\0') {
        ASSERT_FALSE(r.ok()) << r->dump();
        EXPECT_EQ(r.status().message(), c.error);
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_TRUE(agent_test::holds(*r, json::parse(expand(c.want)))) << r->dump();
    }
  }

  testing::TestDb tdb_;
  std::unique_ptr<commands::CommandRegistry> registry_;
  std::vector<agent::WorkspaceTool> tools_ = agent::asset_board_tools();
  agent::ToolLimits limits_{.max_items = 3, .default_items = 2};
  std::string dashboard_id_;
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

}  // namespace
}  // namespace tavrin::dispatch

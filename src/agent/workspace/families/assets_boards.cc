// The workspace tools of one family: the attachment catalogue, whiteboards
// and dashboards. Those declared as operations come from their area's table
// (assets_ops.h, whiteboards_ops.h, dashboards_ops.h); each other body calls
// the operations of the assets, whiteboards or dashboards area.
//
// No asset tool touches a file: the agent may delete only an asset's
// catalogue row, so that the journal can bring it back, and the stored file
// stays where it is.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/workspace/tool_args.h"
#include "agent/workspace/workspace_tools.h"
#include "commands/args.h"
#include "commands/reply.h"
#include "common/json_text.h"
#include "common/time.h"
#include "db/assets/assets.h"
#include "db/assets/assets_json.h"
#include "db/assets/assets_ops.h"
#include "db/dashboards/dashboards.h"
#include "db/dashboards/dashboards_json.h"
#include "db/dashboards/dashboards_ops.h"
#include "db/pages/pages.h"
#include "db/pages/pages_json.h"
#include "db/whiteboards/whiteboards.h"
#include "db/whiteboards/whiteboards_json.h"
#include "db/whiteboards/whiteboards_ops.h"

namespace tavrin::agent {

namespace {

constexpr std::string_view kDefaultSpace = "default";

std::string space_arg(const json& a) {
  return optional_text_arg(a, "spaceId").value_or(std::string(kDefaultSpace));
}

// A JSON-valued argument as the compact text the boards store; any value,
// null included, is one. "<key> is required" when the key is absent.
Result<std::string> json_text_arg(const json& a, std::string_view key) {
  const json* v = args::find(a, key);
  if (v == nullptr) return Status::invalid_argument(std::string(key) + " is required");
  return jsontext::compact(*v);
}

// ---- Assets ----

// No value fails the call: an unusable limit or offset falls back to the
// run's default page and the first item. A page holds at least one asset.
Result<json> run_list_assets(db::Database& db, const json& a, const ToolLimits& limits) {
  const int64_t requested = args::optional_i64(a, "limit").value_or(limits.default_items);
  const int64_t cap = std::max<int64_t>({limits.max_items, limits.default_items, 1});
  const int64_t limit = std::clamp<int64_t>(requested, 1, cap);
  const int64_t offset = std::max<int64_t>(args::optional_i64(a, "offset").value_or(0), 0);
  return commands::reply(
      assets::list_assets(db, space_arg(a), optional_text_arg(a, "kind"), optional_text_arg(a, "sort"), limit, offset));
}

// The tool does not look at files, so no asset counts as missing.
Result<json> run_get_asset_stats(db::Database& db, const json& a, const ToolLimits&) {
  return commands::reply(assets::count_asset_stats(db, space_arg(a), 0));
}

// deleteFile true is refused before anything else is read; only JSON true
// asks for the file.
Result<json> run_delete_asset(db::Database& db, const json& a, const ToolLimits&) {
  if (flag_arg(a, "deleteFile")) {
    return Status::invalid_argument("AI delete_asset only supports deleteFile=false so the operation remains undoable");
  }
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "assetId"));
  TAVRIN_ASSIGN_OR_RETURN(auto asset, assets::get_asset(db, id));
  TAVRIN_RETURN_IF_ERROR(assets::delete_asset(db, id));
  return json{{"deleted", true}, {"asset", std::move(asset)}, {"physicalFileRetained", true}};
}

// The declared record, read with the tool wording; a space id of white
// space names that space, where the command reads it as the default one.
Result<json> run_rebuild_asset_refs(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto given, jsonr::read_args(assets::rebuild_refs_shape(), a, ops::Door::kTool));
  const std::string space = given.space_id.value_or(std::string(kDefaultSpace));
  TAVRIN_ASSIGN_OR_RETURN(auto count, assets::rebuild_asset_refs(db, space, now_rfc3339()));
  return json{{"rebuiltCount", count}};
}

// ---- Whiteboards ----

// By page when pageId is given (null when the page has none), else by its
// own id, which must exist.
Result<json> run_get_whiteboard_scene(db::Database& db, const json& a, const ToolLimits&) {
  if (auto page_id = optional_string_arg(a, "pageId")) {
    TAVRIN_ASSIGN_OR_RETURN(auto board, whiteboards::get_whiteboard_by_page_id(db, *page_id));
    if (!board) return json(nullptr);
    return json(std::move(*board));
  }
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "whiteboardId"));
  return commands::reply(whiteboards::get_whiteboard(db, id));
}

// A page that already has a whiteboard answers that one, whatever id the
// call names.
Result<json> run_create_whiteboard(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, required_string_arg(a, "pageId"));
  TAVRIN_RETURN_IF_ERROR(pages::get_page_by_id(db, page_id).status());
  const std::string id = optional_text_arg(a, "whiteboardId").value_or(new_uuid_string());
  return commands::reply(whiteboards::create_whiteboard(db, id, page_id));
}

Result<json> run_update_whiteboard_scene(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "whiteboardId"));
  TAVRIN_ASSIGN_OR_RETURN(auto scene, json_text_arg(a, "scene"));
  TAVRIN_RETURN_IF_ERROR(whiteboards::save_whiteboard_scene(db, id, scene));
  return commands::reply(whiteboards::get_whiteboard(db, id));
}

// ---- Dashboards ----

Result<json> run_get_dashboard_details(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "dashboardId"));
  TAVRIN_ASSIGN_OR_RETURN(auto dashboard, dashboards::get_dashboard_by_id(db, id));
  TAVRIN_ASSIGN_OR_RETURN(auto views, dashboards::load_dashboard_views(db, id));
  return json{{"dashboard", std::move(dashboard)}, {"views", std::move(views)}};
}

// config is checked before the dashboard and the name.
Result<json> run_create_dashboard_view(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto config, json_text_arg(a, "config"));
  TAVRIN_ASSIGN_OR_RETURN(auto dashboard_id, required_string_arg(a, "dashboardId"));
  TAVRIN_ASSIGN_OR_RETURN(auto name, required_string_arg(a, "name"));
  return commands::reply(dashboards::create_dashboard_view(db, dashboard_id, name, config));
}

Result<json> run_update_dashboard_view(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "viewId"));
  TAVRIN_ASSIGN_OR_RETURN(auto config, json_text_arg(a, "config"));
  TAVRIN_RETURN_IF_ERROR(dashboards::update_dashboard_view(db, id, config));
  return commands::reply(dashboards::get_dashboard_view(db, id));
}

constexpr std::string_view kDashboardIdSchema =
    R"({"type":"object","properties":{"dashboardId":{"type":"string"}},"required":["dashboardId"]})";

// ---- Deletions ----

// A declared deletion's reading and body, answered with the id under the
// key the tool names it by.
WorkspaceTool deletion_tool(std::span<const ops::OperationEntry> entries, std::string_view name, std::string key) {
  const ops::OperationEntry* op = ops::find_operation(entries, name);
  return operation_tool(entries, name,
                        [op, key](db::Database& db, const json& a, const ToolLimits&) -> Result<json> {
                          TAVRIN_RETURN_IF_ERROR(op->run(db, a, ops::Door::kTool, kAgentActor).status());
                          return json{{"deleted", true}, {key, a.at(key)}};
                        });
}

}  // namespace

namespace {

constexpr jsonr::ArgNote kDashboardViewNotes[] = {
    {.key = "config", .text = "the view's settings, any object, stored as its JSON text"},
};

}  // namespace

std::vector<WorkspaceTool> asset_board_tools() {
  std::vector<WorkspaceTool> t;
  t.reserve(17);
  t.push_back(workspace_tool(
      "list_assets",
      "List attachment-library assets with metadata and reference counts. Filter by kind to inspect images, PDFs, "
      "documents, unused, large, or web-sourced assets. This is read-only and does not open or delete files.",
      R"({"type":"object","properties":{"spaceId":{"type":"string","default":"default"},
          "kind":{"type":"string","enum":["image","pdf","document","unused","large","web"]},
          "sort":{"type":"string","enum":["created_at","updated_at","size_bytes","mime_type","original_name",
            "last_opened_at"],"default":"created_at"},
          "limit":{"type":"integer","minimum":1},"offset":{"type":"integer","minimum":0}}})",
      false, run_list_assets));
  t.push_back(operation_tool(assets::operations(), "get_asset_usage"));
  t.push_back(
      workspace_tool("get_asset_stats",
                     "Return aggregate attachment-library statistics for a space, including counts and storage usage.",
                     R"({"type":"object","properties":{"spaceId":{"type":"string"}}})", false, run_get_asset_stats));
  t.push_back(operation_tool(whiteboards::operations(), "list_whiteboards"));
  t.push_back(workspace_tool(
      "get_whiteboard_scene",
      "Get one whiteboard, including scene JSON, by whiteboardId or owning pageId. Prefer whiteboardId after "
      "list_whiteboards. This tool is read-only.",
      R"({"type":"object","properties":{"whiteboardId":{"type":"string"},"pageId":{"type":"string"}},
          "anyOf":[{"required":["whiteboardId"]},{"required":["pageId"]}]})",
      false, run_get_whiteboard_scene));
  t.push_back(operation_tool(dashboards::operations(), "list_dashboards"));
  t.push_back(workspace_tool("get_dashboard_details",
                             "Get one dashboard and all views placed on it. This is read-only; dashboard write tools "
                             "are intentionally not exposed.",
                             kDashboardIdSchema, false, run_get_dashboard_details));
  t.push_back(workspace_tool(
      "create_whiteboard",
      "Create a whiteboard for an existing page through the same create_whiteboard business function used by the "
      "UI. A page can own only one whiteboard. Requires user confirmation.",
      R"({"type":"object","properties":{"pageId":{"type":"string"},
          "whiteboardId":{"type":"string","description":"Optional stable ID; generated when omitted."}},
          "required":["pageId"]})",
      true, run_create_whiteboard));
  t.push_back(workspace_tool(
      "update_whiteboard_scene",
      "Replace a whiteboard scene through the UI-equivalent update_scene path. This validates JSON and rebuilds "
      "whiteboard block/page references from embeddable links. Supply the complete scene, not a patch. Requires "
      "user confirmation.",
      R"({"type":"object","properties":{"whiteboardId":{"type":"string"},
          "scene":{"description":"Complete Excalidraw-compatible scene as an object or element array."}},
          "required":["whiteboardId","scene"]})",
      true, run_update_whiteboard_scene));
  t.push_back(deletion_tool(whiteboards::operations(), "delete_whiteboard", "whiteboardId"));
  t.push_back(operation_tool(dashboards::operations(), "create_dashboard"));
  t.push_back(deletion_tool(dashboards::operations(), "delete_dashboard", "dashboardId"));
  t.push_back(workspace_tool(
      "create_dashboard_view",
      "Create a named view on a dashboard using the same dashboard view business function as the UI. config must "
      "be the complete JSON-compatible view configuration. Requires user confirmation.",
      R"({"type":"object","properties":{"dashboardId":{"type":"string"},"name":{"type":"string","minLength":1},
          "config":{"type":"object"}},"required":["dashboardId","name","config"]})",
      true, run_create_dashboard_view, kDashboardViewNotes));
  t.push_back(workspace_tool(
      "update_dashboard_view",
      "Replace one dashboard view configuration through the same update path as the UI. Supply the complete config "
      "object. Requires user confirmation.",
      R"({"type":"object","properties":{"viewId":{"type":"string"},"config":{"type":"object"}},
          "required":["viewId","config"]})",
      true, run_update_dashboard_view, kDashboardViewNotes));
  t.push_back(deletion_tool(dashboards::operations(), "delete_dashboard_view", "viewId"));
  t.push_back(workspace_tool(
      "delete_asset",
      "Remove one asset record and its recorded references through the same database deletion path as the UI with "
      "deleteFile=false. The physical file is deliberately retained so the AI operation remains undoable; direct "
      "file deletion is not available to AI. Requires user confirmation.",
      R"({"type":"object","properties":{"assetId":{"type":"string"},
          "deleteFile":{"type":"boolean","const":false,"default":false}},"required":["assetId"]})",
      true, run_delete_asset));
  t.push_back(operation_tool(assets::operations(), "rebuild_asset_refs", run_rebuild_asset_refs));
  return t;
}

}  // namespace tavrin::agent

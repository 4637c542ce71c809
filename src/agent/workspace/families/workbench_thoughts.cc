// The workspace tools of one family: the thinking layer of a workbench
// (thought profiles, their markers and relations). Each body calls the
// workbenches area in the name of the AI; the tools of the thought
// operations the area declares are built from its table. A review is a
// "review_due" marker with a reminder time; cancelling one dismisses its
// marker.
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "agent/workspace/tool_args.h"
#include "agent/workspace/workspace_tools.h"
#include "commands/args.h"
#include "commands/reply.h"
#include "db/workbenches/workbenches.h"
#include "db/workbenches/workbenches_json.h"
#include "db/workbenches/workbenches_ops.h"

namespace tavrin::agent {

namespace {

constexpr std::string_view kReviewMarker = "review_due";
constexpr std::string_view kDismissed = "dismissed";

// A filter keeps a profile when it is not given (not a string) or equals
// the profile's value exactly; an absent value never equals one.
bool passes(const json& a, std::string_view key, const std::optional<std::string>& value) {
  const json* want = args::find(a, key);
  if (want == nullptr || !want->is_string()) return true;
  return value && *value == want->get_ref<const std::string&>();
}

// The workbench's existence is not checked: an unknown id has no thoughts.
Result<json> run_list_workbench_thoughts(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "workbenchId"));
  TAVRIN_ASSIGN_OR_RETURN(auto profiles, workbenches::list_workbench_thought_profiles(db, id));
  std::erase_if(profiles, [&](const workbenches::WorkbenchThoughtProfile& p) {
    return !passes(a, "thinkingState", p.thinking_state) || !passes(a, "contentType", p.content_type) ||
           !passes(a, "confidence", p.confidence);
  });
  TAVRIN_ASSIGN_OR_RETURN(auto markers, workbenches::list_workbench_thought_markers(db, id));
  // A marker type keeps the kept profiles' markers of that type, then only
  // the profiles that carry one.
  if (const json* type = args::find(a, "markerType"); type != nullptr && type->is_string()) {
    std::unordered_set<std::string> kept;
    for (const auto& p : profiles) kept.insert(p.id);
    std::erase_if(markers, [&](const workbenches::WorkbenchThoughtMarker& m) {
      return m.marker_type != type->get_ref<const std::string&>() || !kept.contains(m.profile_id);
    });
    std::unordered_set<std::string> marked;
    for (const auto& m : markers) marked.insert(m.profile_id);
    std::erase_if(profiles, [&](const workbenches::WorkbenchThoughtProfile& p) { return !marked.contains(p.id); });
  }
  TAVRIN_ASSIGN_OR_RETURN(auto relations, workbenches::list_workbench_thought_relations(db, id));
  return json{{"thoughts", std::move(profiles)}, {"markers", std::move(markers)}, {"relations", std::move(relations)}};
}

// The reminder time is passed as written; the area decides what it accepts.
Result<json> run_schedule_workbench_review(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "profileId"));
  workbenches::NewThoughtMarker marker;
  marker.marker_type = kReviewMarker;
  marker.reason = optional_text_arg(a, "reason").value_or("");
  marker.resume_condition = optional_text_arg(a, "reviewCondition").value_or("");
  TAVRIN_ASSIGN_OR_RETURN(auto remind_at, required_string_arg(a, "remindAt"));
  marker.remind_at = std::string(remind_at);
  return commands::reply(workbenches::create_workbench_thought_marker(db, id, marker, kAgentActor));
}

// Any marker is dismissed, whatever its type.
Result<json> run_cancel_workbench_review(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "markerId"));
  return commands::reply(workbenches::resolve_workbench_thought_marker(db, id, kDismissed, kAgentActor));
}

// The tool answers that the relation went (the command answers null).
Result<json> run_unlink_workbench_thoughts(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "relationId"));
  TAVRIN_RETURN_IF_ERROR(workbenches::delete_workbench_thought_relation(db, id, kAgentActor));
  return json{{"removed", true}};
}

constexpr std::string_view kMarkerIdSchema =
    R"({"type":"object","properties":{"markerId":{"type":"string"}},"required":["markerId"]})";

}  // namespace

std::vector<WorkspaceTool> workbench_thought_tools() {
  const auto declared = workbenches::operations();
  std::vector<WorkspaceTool> t;
  t.reserve(8);
  t.push_back(workspace_tool(
      "list_workbench_thoughts",
      "Read and filter all thought profiles, auxiliary markers, and relations in one task Workbench without "
      "loading referenced domain content.",
      R"({"type":"object","properties":{"workbenchId":{"type":"string"},"thinkingState":{"type":"string"},
          "contentType":{"type":"string"},"confidence":{"type":"string"},"markerType":{"type":"string"}},
          "required":["workbenchId"]})",
      false, run_list_workbench_thoughts));
  t.push_back(operation_tool(declared, "update_workbench_thought"));
  t.push_back(operation_tool(declared, "create_workbench_thought_marker"));
  t.push_back(operation_tool(declared, "resolve_workbench_thought_marker"));
  t.push_back(workspace_tool(
      "schedule_workbench_review",
      "Schedule a persistent review marker that produces in-app and desktop reminders plus a workbench.review_due "
      "event. Requires user confirmation.",
      R"({"type":"object","properties":{"profileId":{"type":"string"},"remindAt":{"type":"string"},
          "reason":{"type":"string"},"reviewCondition":{"type":"string"}},"required":["profileId","remindAt"]})",
      true, run_schedule_workbench_review));
  t.push_back(workspace_tool("cancel_workbench_review",
                             "Cancel a scheduled Workbench review reminder by marker ID. Requires user confirmation.",
                             kMarkerIdSchema, true, run_cancel_workbench_review));
  t.push_back(operation_tool(declared, "create_workbench_thought_relation"));
  t.push_back(operation_tool(declared, "delete_workbench_thought_relation", run_unlink_workbench_thoughts));
  return t;
}

}  // namespace tavrin::agent

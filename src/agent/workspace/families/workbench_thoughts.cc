// The workspace tools of one family: the thinking layer of a workbench
// (thought profiles, their markers and relations). Each body calls the
// workbenches area in the name of the AI. A review is a "review_due" marker
// with a reminder time; cancelling one dismisses its marker.
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "agent/workspace/tool_args.h"
#include "agent/workspace/workspace_tools.h"
#include "commands/args.h"
#include "commands/reply.h"
#include "db/workbenches/workbenches.h"
#include "db/workbenches/workbenches_json.h"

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

Result<json> run_update_workbench_thought(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "profileId"));
  workbenches::WorkbenchThoughtPatch patch;
  patch.content_type = optional_text_arg(a, "contentType");
  patch.thinking_state = optional_text_arg(a, "thinkingState");
  patch.confidence = optional_text_arg(a, "confidence");
  patch.importance = optional_text_arg(a, "importance");
  patch.urgency = optional_text_arg(a, "urgency");
  patch.impact_scope = optional_text_arg(a, "impactScope");
  if (const json* detail = args::find(a, "detail")) patch.detail = workbenches::JsonValue(*detail);
  return commands::reply(workbenches::update_workbench_thought(db, id, patch, kAgentActor));
}

// metadata is copied when present (null included), else the empty object.
Result<json> run_add_workbench_thought_marker(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "profileId"));
  TAVRIN_ASSIGN_OR_RETURN(auto type, required_string_arg(a, "markerType"));
  workbenches::NewThoughtMarker marker;
  marker.marker_type = type;
  marker.subtype = optional_text_arg(a, "subtype").value_or("");
  marker.reason = optional_text_arg(a, "reason").value_or("");
  marker.resume_condition = optional_text_arg(a, "resumeCondition").value_or("");
  marker.related_profile_id = optional_text_arg(a, "relatedProfileId");
  marker.remind_at = optional_text_arg(a, "remindAt");
  if (const json* metadata = args::find(a, "metadata")) marker.metadata = workbenches::JsonValue(*metadata);
  return commands::reply(workbenches::create_workbench_thought_marker(db, id, marker, kAgentActor));
}

Result<json> run_resolve_workbench_thought_marker(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "markerId"));
  TAVRIN_ASSIGN_OR_RETURN(auto status, required_string_arg(a, "status"));
  return commands::reply(workbenches::resolve_workbench_thought_marker(db, id, status, kAgentActor));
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

Result<json> run_link_workbench_thoughts(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto source, required_string_arg(a, "sourceProfileId"));
  TAVRIN_ASSIGN_OR_RETURN(auto target, required_string_arg(a, "targetProfileId"));
  TAVRIN_ASSIGN_OR_RETURN(auto type, required_string_arg(a, "relationType"));
  const std::string description = optional_text_arg(a, "description").value_or("");
  return commands::reply(
      workbenches::create_workbench_thought_relation(db, source, target, type, description, kAgentActor));
}

Result<json> run_unlink_workbench_thoughts(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "relationId"));
  TAVRIN_RETURN_IF_ERROR(workbenches::delete_workbench_thought_relation(db, id, kAgentActor));
  return json{{"removed", true}};
}

constexpr std::string_view kMarkerIdSchema =
    R"({"type":"object","properties":{"markerId":{"type":"string"}},"required":["markerId"]})";

}  // namespace

std::vector<WorkspaceTool> workbench_thought_tools() {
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
  t.push_back(workspace_tool(
      "update_workbench_thought",
      "Update the workbench-local content type, thinking state, confidence, priority, impact scope, or state "
      "detail for a referenced material or thought card. Omit fields that should remain unchanged. Values never "
      "write back to the referenced object. Requires user confirmation.",
      R"({"type":"object","properties":{"profileId":{"type":"string"},
          "contentType":{"type":"string","enum":["question","idea","hypothesis","evidence","option","judgment",
            "decision","action","principle"]},
          "thinkingState":{"type":"string","enum":["capturing","needs_clarification","exploring","hypothesizing",
            "validating","weighing","judged","decided","distilled"]},
          "confidence":{"type":"string","enum":["low","medium","high"]},
          "importance":{"type":"string","enum":["low","medium","high"]},
          "urgency":{"type":"string","enum":["now","soon","later"]},
          "impactScope":{"type":"string","enum":["current_task","current_project","multiple_projects",
            "long_term_principle"]},
          "detail":{"type":"object"}},"required":["profileId"]})",
      true, run_update_workbench_thought));
  t.push_back(workspace_tool(
      "add_workbench_thought_marker",
      "Add a blocker, shelved, overturned, conflict, or review marker with optional reason, related thought, and "
      "reminder time. Requires user confirmation.",
      R"({"type":"object","properties":{"profileId":{"type":"string"},
          "markerType":{"type":"string","enum":["blocked","shelved","overturned","conflicted","review_due"]},
          "subtype":{"type":"string"},"reason":{"type":"string"},"resumeCondition":{"type":"string"},
          "relatedProfileId":{"type":"string"},"remindAt":{"type":"string"},"metadata":{"type":"object"}},
          "required":["profileId","markerType"]})",
      true, run_add_workbench_thought_marker));
  t.push_back(workspace_tool("resolve_workbench_thought_marker",
                             "Resolve, dismiss, or reopen a thought marker. Requires user confirmation.",
                             R"({"type":"object","properties":{"markerId":{"type":"string"},
          "status":{"type":"string","enum":["active","resolved","dismissed"]}},"required":["markerId","status"]})",
                             true, run_resolve_workbench_thought_marker));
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
  t.push_back(workspace_tool(
      "link_workbench_thoughts",
      "Create a typed relation between two thoughts in the same Workbench. Requires user confirmation.",
      R"({"type":"object","properties":{"sourceProfileId":{"type":"string"},"targetProfileId":{"type":"string"},
          "relationType":{"type":"string","enum":["supports","opposes","validates","conflicts_with","overturns",
            "basis_for","alternative_to","derived_from"]},
          "description":{"type":"string"}},"required":["sourceProfileId","targetProfileId","relationType"]})",
      true, run_link_workbench_thoughts));
  t.push_back(
      workspace_tool("unlink_workbench_thoughts",
                     "Remove one workbench thought relation while retaining both thoughts. Requires user confirmation.",
                     R"({"type":"object","properties":{"relationId":{"type":"string"}},"required":["relationId"]})",
                     true, run_unlink_workbench_thoughts));
  return t;
}

}  // namespace tavrin::agent

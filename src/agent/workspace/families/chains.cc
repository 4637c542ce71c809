// The workspace tools of one family: chain graph, branch, hook-run and
// chain template tools. Each body calls one operation of the chains or the
// chain templates area, which keeps every chain rule.
#include <nlohmann/json.hpp>

#include "agent/workspace/tool_args.h"
#include "agent/workspace/workspace_tools.h"
#include "commands/args.h"
#include "commands/reply.h"
#include "db/chain_templates/chain_templates.h"
#include "db/chain_templates/chain_templates_json.h"
#include "db/chain_templates/upgrade.h"
#include "db/chains/branches.h"
#include "db/chains/chains_json.h"
#include "db/chains/edges.h"
#include "db/chains/hooks.h"
#include "db/chains/lifecycle.h"
#include "db/chains/nodes.h"
#include "db/chains/progression.h"

namespace tavrin::agent {

namespace {

constexpr std::string_view kDefaultBranchReason = "ai selected";
constexpr std::string_view kPublishedVersionAuthor = "ai";

std::optional<std::string> optional_text(const json& a, std::string_view key) {
  if (auto v = optional_string_arg(a, key)) return std::string(*v);
  return std::nullopt;
}

// ---- Chain graph ----

Result<json> run_create_chain(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto name, required_string_arg(a, "name"));
  return commands::reply(chains::create_chain(db, name, optional_text(a, "description")));
}

Result<json> run_add_block_to_chain(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto chain_id, required_string_arg(a, "chainId"));
  TAVRIN_ASSIGN_OR_RETURN(auto block_id, required_string_arg(a, "blockId"));
  return commands::reply(chains::add_block_to_chain(db, chain_id, block_id, optional_text(a, "role")));
}

Result<json> run_set_chain_node_status(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto node_id, required_string_arg(a, "nodeId"));
  TAVRIN_ASSIGN_OR_RETURN(auto status, required_string_arg(a, "status"));
  chains::StatusChangeOrigin origin;
  origin.actor = "user";
  origin.source = "chain_runtime";
  return commands::reply(chains::set_chain_node_status(db, node_id, status, origin));
}

Result<json> run_add_chain_edge(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto chain_id, required_string_arg(a, "chainId"));
  TAVRIN_ASSIGN_OR_RETURN(auto from, required_string_arg(a, "fromNodeId"));
  TAVRIN_ASSIGN_OR_RETURN(auto to, required_string_arg(a, "toNodeId"));
  return commands::reply(
      chains::add_chain_edge(db, chain_id, from, to, optional_text(a, "edgeType"), optional_text(a, "label")));
}

Result<json> run_remove_chain_node(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto node_id, required_string_arg(a, "nodeId"));
  TAVRIN_RETURN_IF_ERROR(chains::remove_node_from_chain(db, node_id));
  return json{{"deleted", true}};
}

// edgeIds is checked before anything else; its non-string elements are
// dropped without a message.
Result<json> run_resolve_chain_branch(db::Database& db, const json& a, const ToolLimits&) {
  auto edge_ids = string_elements_arg(a, "edgeIds");
  if (!edge_ids) return Status::invalid_argument("edgeIds must be an array");
  TAVRIN_ASSIGN_OR_RETURN(auto decision_id, required_string_arg(a, "decisionId"));
  std::string_view reason = optional_string_arg(a, "reason").value_or(kDefaultBranchReason);
  return commands::reply(chains::resolve_chain_branch_decision(db, decision_id, *edge_ids, reason));
}

// ---- Templates ----

Result<json> run_list_chain_templates(db::Database& db, const json&, const ToolLimits&) {
  return commands::reply(chain_templates::list_chain_templates(db));
}

Result<json> run_get_chain_template_versions(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto template_id, required_string_arg(a, "templateId"));
  return commands::reply(chain_templates::list_chain_template_versions(db, template_id));
}

Result<json> run_preview_chain_template_upgrade(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto chain_id, required_string_arg(a, "chainId"));
  TAVRIN_ASSIGN_OR_RETURN(auto version_id, required_string_arg(a, "toVersionId"));
  return commands::reply(chain_templates::preview_chain_template_upgrade(db, chain_id, version_id));
}

// The configuration goes to the template validation unchanged, an empty
// object when absent.
Result<json> run_publish_chain_template_version(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto template_id, required_string_arg(a, "templateId"));
  json config = json_arg_or(a, "config", json::object());
  std::string_view note = optional_string_arg(a, "changeNote").value_or("");
  return commands::reply(chain_templates::publish_chain_template_version(db, template_id, config, note, kPublishedVersionAuthor));
}

Result<json> run_apply_chain_template_upgrade(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto chain_id, required_string_arg(a, "chainId"));
  TAVRIN_ASSIGN_OR_RETURN(auto version_id, required_string_arg(a, "toVersionId"));
  return commands::reply(chain_templates::apply_chain_template_upgrade(db, chain_id, version_id));
}

// ---- Hook runs ----

Result<json> run_list_chain_node_action_runs(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto chain_id, required_string_arg(a, "chainId"));
  return commands::reply(chains::list_chain_node_action_runs(db, chain_id));
}

// The hook's action runs through the executor the server installs; the
// operation refuses before changing anything when none is installed.
Result<json> run_execute_chain_node_action_run(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto run_id, required_string_arg(a, "runId"));
  return commands::reply(chains::execute_chain_node_action_run(db, run_id));
}

Result<json> run_cancel_chain_node_action_run(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto run_id, required_string_arg(a, "runId"));
  return commands::reply(chains::cancel_chain_node_action_run(db, run_id));
}

constexpr std::string_view kChainAndVersionSchema =
    R"({"type":"object","properties":{"chainId":{"type":"string"},"toVersionId":{"type":"string"}},
      "required":["chainId","toVersionId"]})";
constexpr std::string_view kRunIdSchema =
    R"({"type":"object","properties":{"runId":{"type":"string"}},"required":["runId"]})";

}  // namespace

std::vector<WorkspaceTool> chain_tools() {
  std::vector<WorkspaceTool> t;
  t.reserve(14);
  t.push_back(workspace_tool("create_chain",
                             "Create an empty work chain and its hidden backing page. Add existing blocks with "
                             "add_block_to_chain, then connect nodes with add_chain_edge. Requires user confirmation.",
                             R"({"type":"object","properties":{"name":{"type":"string","minLength":1},
                     "description":{"type":"string"}},"required":["name"]})",
                             true, run_create_chain));
  t.push_back(workspace_tool(
      "add_block_to_chain",
      "Add an existing block to a work chain, creating a chain node through the same chain business path "
      "as the UI. A block cannot be bound twice in the same chain. Read "
      "get_chain_details/get_block_workchain first. Requires user confirmation.",
      R"({"type":"object","properties":{"chainId":{"type":"string"},"blockId":{"type":"string"},
                     "role":{"type":"string","enum":["root","step","checkpoint","decision","output","deliverable",
                       "review","archive","custom"],"default":"step"}},"required":["chainId","blockId"]})",
      true, run_add_block_to_chain));
  t.push_back(
      workspace_tool("set_chain_node_status",
                     "Set a chain node status through the chain invariant/cascade logic. Some transitions are rejected "
                     "based on empty blocks, required nodes, dependencies, merges, or skippability; status changes can "
                     "update downstream nodes/current-node selection. Read get_chain_details first. Requires user "
                     "confirmation.",
                     R"({"type":"object","properties":{"nodeId":{"type":"string"},
                     "status":{"type":"string","enum":["empty","pending","active","blocked","done","skipped","merged",
                       "archived"]}},"required":["nodeId","status"]})",
                     true, run_set_chain_node_status));
  t.push_back(workspace_tool(
      "add_chain_edge",
      "Add a typed directed edge between two nodes in the same chain. Self-edges, invalid node "
      "ownership, duplicates, and invalid graph relationships are rejected; dependency/merge edges affect "
      "status gating. Read get_chain_details first. Requires user confirmation.",
      R"({"type":"object","properties":{"chainId":{"type":"string"},"fromNodeId":{"type":"string"},
                     "toNodeId":{"type":"string"},
                     "edgeType":{"type":"string","enum":["next","branch","merge","dependency","review","output",
                       "reference","custom"],"default":"next"},
                     "label":{"type":"string"}},"required":["chainId","fromNodeId","toNodeId"]})",
      true, run_add_chain_edge));
  t.push_back(workspace_tool(
      "remove_chain_node",
      "Remove a node from a chain through the graph-maintenance business path. Connected edges are "
      "removed/reconnected as defined by chain logic, downstream statuses/current-node selection may "
      "change, and the underlying note block is not deleted. Read get_chain_details first. Requires user "
      "confirmation.",
      R"({"type":"object","properties":{"nodeId":{"type":"string"}},"required":["nodeId"]})", true,
      run_remove_chain_node));
  t.push_back(workspace_tool("list_chain_templates", "List active chain templates and their node counts.",
                             R"({"type":"object","properties":{}})", false, run_list_chain_templates));
  t.push_back(
      workspace_tool("get_chain_template_versions",
                     "Read all immutable versions of a chain template, including executable parameters, conditions, "
                     "default content, and Action hooks.",
                     R"({"type":"object","properties":{"templateId":{"type":"string"}},"required":["templateId"]})",
                     false, run_get_chain_template_versions));
  t.push_back(
      workspace_tool("preview_chain_template_upgrade",
                     "Preview the structural difference between a chain instance and a target immutable template "
                     "version. Does not mutate data.",
                     kChainAndVersionSchema, false, run_preview_chain_template_upgrade));
  t.push_back(
      workspace_tool("publish_chain_template_version",
                     "Publish an immutable executable chain template version. Config may contain typed parameters, "
                     "stable node/edge IDs, conditional branches, default content, and Action hooks. Requires user "
                     "confirmation.",
                     R"({"type":"object","properties":{"templateId":{"type":"string"},"config":{"type":"object"},
                     "changeNote":{"type":"string"}},"required":["templateId","config"]})",
                     true, run_publish_chain_template_version));
  t.push_back(
      workspace_tool("apply_chain_template_upgrade",
                     "Apply a previously previewed template version to one mapped chain instance. Existing content is "
                     "preserved, removed template nodes are archived, and manual nodes/edges remain. Requires user "
                     "confirmation.",
                     kChainAndVersionSchema, true, run_apply_chain_template_upgrade));
  t.push_back(
      workspace_tool("resolve_chain_branch",
                     "Resolve a pending executable-template branch decision by selecting one or more candidate edge "
                     "IDs. Requires user confirmation.",
                     R"({"type":"object","properties":{"decisionId":{"type":"string"},
                     "edgeIds":{"type":"array","items":{"type":"string"},"minItems":1},"reason":{"type":"string"}},
                     "required":["decisionId","edgeIds"]})",
                     true, run_resolve_chain_branch));
  t.push_back(
      workspace_tool("list_chain_node_action_runs",
                     "List pending, completed, failed, and cancelled Action hooks for one executable chain instance.",
                     R"({"type":"object","properties":{"chainId":{"type":"string"}},"required":["chainId"]})", false,
                     run_list_chain_node_action_runs));
  t.push_back(
      workspace_tool("execute_chain_node_action_run",
                     "Execute one reviewed pending node Action hook. The underlying Action is journaled and remains "
                     "subject to normal validation. Requires user confirmation.",
                     kRunIdSchema, true, run_execute_chain_node_action_run));
  t.push_back(workspace_tool("cancel_chain_node_action_run",
                             "Cancel one pending or failed node Action hook. Requires user confirmation.", kRunIdSchema,
                             true, run_cancel_chain_node_action_run));
  return t;
}

}  // namespace tavrin::agent

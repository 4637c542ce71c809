// The workspace tools of one family: chain graph, branch, hook-run and
// chain template tools. Each body calls one operation of the chains or the
// chain templates area, which keeps every chain rule; the tools of the
// operations those areas declare are built from their tables.
#include <nlohmann/json.hpp>

#include "agent/workspace/tool_args.h"
#include "agent/workspace/workspace_tools.h"
#include "commands/reply.h"
#include "db/chain_templates/chain_templates.h"
#include "db/chain_templates/chain_templates_json.h"
#include "db/chain_templates/chain_templates_ops.h"
#include "db/chains/branches.h"
#include "db/chains/chains_json.h"
#include "db/chains/chains_ops.h"
#include "db/chains/nodes.h"

namespace tavrin::agent {

namespace {

constexpr std::string_view kDefaultBranchReason = "ai selected";
constexpr std::string_view kPublishedVersionAuthor = "ai";

// ---- Chain graph ----

// The tool answers that the node went (the command answers null).
Result<json> run_remove_chain_node(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto node, jsonr::read_args(chains::node_id_shape(), a, ops::Door::kTool));
  TAVRIN_RETURN_IF_ERROR(chains::remove_node_from_chain(db, node.id));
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

// The configuration goes to the template validation unchanged, an empty
// object when absent (the other doors require it).
Result<json> run_publish_chain_template_version(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto template_id, required_string_arg(a, "templateId"));
  json config = json_arg_or(a, "config", json::object());
  std::string_view note = optional_string_arg(a, "changeNote").value_or("");
  return commands::reply(
      chain_templates::publish_chain_template_version(db, template_id, config, note, kPublishedVersionAuthor));
}

}  // namespace

std::vector<WorkspaceTool> chain_tools() {
  const auto chain_ops = chains::operations();
  const auto template_ops = chain_templates::operations();
  std::vector<WorkspaceTool> t;
  t.reserve(14);
  t.push_back(operation_tool(chain_ops, "create_chain"));
  t.push_back(operation_tool(chain_ops, "add_block_to_chain"));
  t.push_back(operation_tool(chain_ops, "set_chain_node_status"));
  t.push_back(operation_tool(chain_ops, "add_chain_edge"));
  t.push_back(operation_tool(chain_ops, "remove_node_from_chain", run_remove_chain_node));
  t.push_back(operation_tool(template_ops, "list_templates"));
  t.push_back(operation_tool(template_ops, "list_chain_template_versions"));
  t.push_back(operation_tool(template_ops, "preview_chain_template_upgrade"));
  t.push_back(operation_tool(template_ops, "publish_chain_template_version", run_publish_chain_template_version));
  t.push_back(operation_tool(template_ops, "apply_chain_template_upgrade"));
  t.push_back(
      workspace_tool("resolve_chain_branch",
                     "Resolve a pending executable-template branch decision by selecting one or more candidate edge "
                     "IDs. Requires user confirmation.",
                     R"({"type":"object","properties":{"decisionId":{"type":"string"},
                     "edgeIds":{"type":"array","items":{"type":"string"},"minItems":1},"reason":{"type":"string"}},
                     "required":["decisionId","edgeIds"]})",
                     true, run_resolve_chain_branch));
  t.push_back(operation_tool(chain_ops, "list_chain_node_action_runs"));
  t.push_back(operation_tool(chain_ops, "execute_chain_node_action_run"));
  t.push_back(operation_tool(chain_ops, "cancel_chain_node_action_run"));
  return t;
}

}  // namespace tavrin::agent

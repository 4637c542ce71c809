// The action arms for chains (nodes, edges, branch decisions, templates and
// their versions) and workbenches (items, notes, thought profiles, markers
// and relations). Most come from the areas' tables of declared operations;
// the hand-written ones read their keys in their own order, call one
// operation, which brings its own transaction, and report one entity.
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "db/chain_templates/chain_templates.h"
#include "db/chain_templates/chain_templates_json.h"
#include "db/chain_templates/chain_templates_ops.h"
#include "db/chain_templates/instantiate.h"
#include "db/chains/branches.h"
#include "db/chains/chains.h"
#include "db/chains/chains_json.h"
#include "db/chains/chains_ops.h"
#include "db/chains/lifecycle.h"
#include "db/chains/progression.h"
#include "db/workbenches/workbenches_ops.h"
#include "services/actions/arms.h"
#include "services/actions/arms_records.h"

namespace tavrin::actions {
namespace {

constexpr std::string_view kChains = "chains";
constexpr std::string_view kChainNodes = "chain_nodes";
constexpr std::string_view kChainTemplates = "chain_templates";

// An optional text that counts as absent when it is empty or only white
// space; a kept text goes on untrimmed.
std::optional<std::string> get_optional_non_blank(const json& in, std::string_view key) {
  auto text = get_optional_action_string(in, key);
  if (text && trim_unicode(*text).empty()) return std::nullopt;
  return text;
}

std::string optional_text_or(const json& in, std::string_view key, std::string_view fallback) {
  return get_optional_action_string(in, key).value_or(std::string(fallback));
}

using ResultShape = ActionResult (*)(const DispatchContext&, json, std::string, std::string);

// A whole chain in the given shape: data the details, the reference the
// chain (the nodes, edges and blocks the operation touched are not listed).
Result<ActionResult> chain_details_result(const DispatchContext& ctx, Result<chains::ChainDetails>&& details,
                                          ResultShape shape) {
  if (!details.ok()) return details.status();
  std::string id = details->chain.id;
  return shape(ctx, json(std::move(*details)), std::string(kChains), std::move(id));
}

// ---- chains ----

// A blank name is none here, unlike at the command.
Result<ActionResult> chains_update(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(ctx.input(), "id"));
  auto name = get_optional_non_blank(ctx.input(), "name");
  auto description = get_optional_action_string(ctx.input(), "description");
  return changed_record_result(ctx, chains::update_chain(ctx.db, id, name, description), kChains);
}

// The node's own events (entered, completed) carry the invocation's actor
// and source, one level deeper than the action, so rules that set node
// statuses stop at automation's depth limit.
Result<ActionResult> chains_set_node_status(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(std::string node_id, get_required_action_string(ctx.input(), "nodeId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string status, get_required_action_string(ctx.input(), "status"));
  chains::StatusChangeOrigin origin{
      .actor = ctx.invocation.actor, .source = ctx.invocation.source, .depth = ctx.invocation.depth + 1};
  return changed_record_result(ctx, chains::set_chain_node_status(ctx.db, node_id, status, origin), kChainNodes);
}

// edgeIds is read first; an absent list is refused as one that is no array.
Result<ActionResult> chains_resolve_branch(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> edge_ids, get_action_string_list(in, "edgeIds"));
  TAVRIN_ASSIGN_OR_RETURN(std::string decision_id, get_required_action_string(in, "decisionId"));
  std::string reason = optional_text_or(in, "reason", "");
  return chain_details_result(ctx, chains::resolve_chain_branch_decision(ctx.db, decision_id, edge_ids, reason),
                              changed_action_result);
}

// `config` is read first: a document that does not read is refused before
// the other keys are looked at.
Result<ActionResult> chains_create_template(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(json value, get_required_action_value(in, "config"));
  TAVRIN_ASSIGN_OR_RETURN(chain_templates::TemplateConfig config, chain_templates::parse_template_config(value));
  TAVRIN_ASSIGN_OR_RETURN(std::string name, get_required_action_string(in, "name"));
  auto description = get_optional_action_string(in, "description");
  return created_record_result(ctx, chain_templates::create_chain_template(ctx.db, name, description, config),
                               kChainTemplates);
}

// A present `config`, null included, must read as a document.
Result<ActionResult> chains_update_template(DispatchContext& ctx) {
  const json& in = ctx.input();
  std::optional<chain_templates::TemplateConfig> config;
  if (auto value = get_optional_action_value(in, "config")) {
    TAVRIN_ASSIGN_OR_RETURN(config, chain_templates::parse_template_config(*value));
  }
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(in, "id"));
  auto name = get_optional_non_blank(in, "name");
  auto description = get_optional_action_string(in, "description");
  return changed_record_result(ctx, chain_templates::update_chain_template(ctx.db, id, name, description, config),
                               kChainTemplates);
}

Result<ActionResult> chains_create_from_template(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string template_id, get_required_action_string(in, "templateId"));
  auto chain_name = get_optional_non_blank(in, "chainName");
  json parameters = get_optional_action_value(in, "parameters").value_or(json::object());
  auto initial_block_id = get_optional_action_string(in, "initialBlockId");
  return chain_details_result(
      ctx, chain_templates::create_chain_from_template(ctx.db, template_id, chain_name, parameters, initial_block_id),
      created_action_result);
}

constexpr ArmEntry kChainWorkbenchArms[] = {
    {"chains.update", chains_update},
    {"chains.setNodeStatus", chains_set_node_status},
    {"chains.resolveBranch", chains_resolve_branch},
    {"chains.createTemplate", chains_create_template},
    {"chains.updateTemplate", chains_update_template},
    {"chains.createFromTemplate", chains_create_from_template},
};

}  // namespace

// The actions declared as chain, chain template and workbench operations
// follow the hand-written arms.
std::span<const ArmEntry> chain_workbench_arms() {
  static const auto* table = [] {
    auto* t = new std::vector<ArmEntry>(std::begin(kChainWorkbenchArms), std::end(kChainWorkbenchArms));
    for (auto declared : {chains::operations(), chain_templates::operations(), workbenches::operations()}) {
      for (const ArmEntry& e : operation_arms(declared)) t->push_back(e);
    }
    return t;
  }();
  return *table;
}

}  // namespace tavrin::actions

// Queueing, listing, reading and declining the runs of node hook actions.
#include "db/chains/hooks.h"

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_text.h"
#include "db/chains/chains_internal.h"
#include "db/chains/render.h"
#include "db/chains/template_versions.h"
#include "db/transaction.h"

namespace tavrin::chains {

using internal::run;

std::string_view hook_name(ChainHook hook) {
  switch (hook) {
    case ChainHook::kEnter: return "enter";
    case ChainHook::kComplete: return "complete";
  }
  return "enter";
}

constexpr std::string_view kNodeTemplate =
    "SELECT cn.chain_id, cn.template_node_id, c.template_version_id, c.parameter_values_json FROM chain_nodes cn "
    "JOIN chains c ON c.id = cn.chain_id WHERE cn.id = ?1";
constexpr std::string_view kQueueRun =
    "INSERT OR IGNORE INTO chain_node_action_runs (id, chain_id, node_id, hook, action_index, action_json, status, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending_confirmation', ?7)";

Status queue_chain_hook_actions(db::Database& db, std::string_view node_id, ChainHook hook) {
  std::string chain_id, params_text;
  std::optional<std::string> template_node_id, version_id;
  {
    db::Stmt stmt = db.statement(kNodeTemplate);
    stmt.bind(1, node_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(chain_id, template_node_id, version_id, params_text));
  }
  if (!template_node_id || !version_id) return Status();
  TAVRIN_ASSIGN_OR_RETURN(ChainTemplateVersion version, load_chain_template_version(db, *version_id));
  json params = json::parse(params_text, nullptr, false);
  if (params.is_discarded()) params = json::object();
  // Placeholders are filled now, so later changes of the chain's parameter
  // values never change a queued run.
  const json rendered = render_template_params(version.config, params);
  const char* list_key = hook == ChainHook::kEnter ? "onEnterActions" : "onCompleteActions";
  if (!rendered.is_object()) return Status();
  auto nodes = rendered.find("nodes");
  if (nodes == rendered.end() || !nodes->is_array()) return Status();
  const json* actions = nullptr;
  for (const json& n : *nodes) {
    if (!n.is_object()) continue;
    auto id = n.find("id");
    if (id == n.end() || !id->is_string() || id->get_ref<const std::string&>() != *template_node_id) continue;
    auto list = n.find(list_key);
    if (list != n.end() && list->is_array()) actions = &*list;
    break;
  }
  if (actions == nullptr) return Status();
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "queue_chain_hook_actions");
  if (!txn.ok()) return txn.status();
  const std::string now = format_now_timestamp();
  for (size_t i = 0; i < actions->size(); ++i) {
    const std::string text = jsontext::compact((*actions)[i]);
    TAVRIN_RETURN_IF_ERROR(
        run(db, kQueueRun, new_uuid_v4(), chain_id, node_id, hook_name(hook), static_cast<int64_t>(i), text, now));
  }
  return txn->commit();
}

constexpr std::string_view kListRuns =
    db::sql<"SELECT ", kActionRunColumns,
            " FROM chain_node_action_runs WHERE chain_id = ?1 ORDER BY created_at DESC, action_index ASC">;

Result<std::vector<ChainNodeActionRun>> list_chain_node_action_runs(db::Database& db, std::string_view chain_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto runs, internal::read_all<ChainNodeActionRun>(db, kListRuns, chain_id));
  for (ChainNodeActionRun& r : runs) r.chain_id.reset();  // the list form has no chainId
  return runs;
}

constexpr std::string_view kGetRun =
    db::sql<"SELECT ", kActionRunColumns, " FROM chain_node_action_runs WHERE id = ?1">;

Result<ChainNodeActionRun> get_chain_node_action_run(db::Database& db, std::string_view run_id) {
  return internal::read_one<ChainNodeActionRun>(db, kGetRun, run_id);
}

constexpr std::string_view kCancelRun =
    "UPDATE chain_node_action_runs SET status = 'cancelled', finished_at = ?2 WHERE id = ?1 AND status IN "
    "('pending_confirmation', 'failed')";

Result<ChainNodeActionRun> cancel_chain_node_action_run(db::Database& db, std::string_view run_id) {
  TAVRIN_RETURN_IF_ERROR(run(db, kCancelRun, run_id, format_now_timestamp()));
  if (db.changes() == 0) return Status::conflict(std::string(kRunNotPending));
  return get_chain_node_action_run(db, run_id);
}

}  // namespace tavrin::chains

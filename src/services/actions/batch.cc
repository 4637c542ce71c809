// The body of actions.batch: children run one after another through the
// executor, each in its own savepoint (a failed child keeps nothing but its
// "error" log row), and one result gathers their outcomes.
#include <limits>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "services/actions/actions_json.h"
#include "services/actions/executor.h"

namespace tavrin::actions {
namespace {

// Folds a list of child actions into a single ActionResult. The arm table leads to batch_arm,
// which hands the context's database, invocation and id to run_action_batch. That function parses
// each element, fills in what the child inherits from the batch, calls execute_action and appends
// the child's entity lists and warnings in child order.
void append(std::vector<EntityRef>& to, const std::vector<EntityRef>& from) { to.insert(to.end(), from.begin(), from.end()); }

Result<ActionResult> batch_arm(DispatchContext& ctx) {
  return run_action_batch(ctx.db, ctx.invocation, ctx.invocation_id);
}

constexpr ArmEntry kBatchArms[] = {{"actions.batch", batch_arm}};

}  // namespace

std::span<const ArmEntry> batch_arms() { return kBatchArms; }

// A child that fails to run still leaves an ok Result here; the failure shows in `out.ok` and
// `data`. An empty `actions` array completes with executed 0.
Result<ActionResult> run_action_batch(db::Database& db, const ActionInvocation& batch,
                                      const std::string& invocation_id) {
  const json* actions = args::find(batch.input, "actions");
  if (actions == nullptr || !actions->is_array()) return Status::invalid_argument("Missing action input: actions");
  const bool stop_on_error = args::optional_bool(batch.input, "stopOnError").value_or(true);
  // Stays at the maximum, where adding 1 would wrap the depth back to 0.
  const uint32_t child_depth =
      batch.depth == std::numeric_limits<uint32_t>::max() ? batch.depth : batch.depth + 1;
  // With the base "r1" the children get the request ids "r1:0", "r1:1" and so on.
  const std::string& request_base = batch.request_id ? *batch.request_id : invocation_id;

  ActionResult out;
  out.action_id = std::string(batch.action_id);
  out.invocation_id = invocation_id;
  json results = json::array();
  json failed_at = nullptr;
  for (size_t i = 0; i < actions->size(); ++i) {
    const json& element = (*actions)[i];
    auto child = parse_action_invocation_value(element);
    if (!child.ok()) {
      // Unlike a child that fails to run, an element that does not parse ends the call with an
      // error status.
      return Status::invalid_argument("Invalid batch action at index " + std::to_string(i) + ": " +
                                      child.status().message());
    }
    // Preset for a nested batch, which skips the block below and then takes the same failure steps
    // as a child that ran and failed.
    Result<ActionResult> r = Status::invalid_argument("Nested actions.batch is not supported at index " +
                                                      std::to_string(i));
    if (child->action_id != "actions.batch") {
      // A child in the array form has no keys, so it always takes both.
      if (!element.is_object() || !element.contains("actor")) child->actor = batch.actor;
      if (!element.is_object() || !element.contains("source")) child->source = batch.source;
      child->depth = child_depth;
      child->request_id = request_base + ":" + std::to_string(i);
      r = execute_action(db, std::move(*child));
    }
    if (r.ok()) {
      append(out.changed_entities, r->changed_entities);
      append(out.created_entities, r->created_entities);
      append(out.deleted_entities, r->deleted_entities);
      out.warnings.insert(out.warnings.end(), r->warnings.begin(), r->warnings.end());
      results.push_back({{"index", i}, {"ok", r->ok}, {"result", action_result_to_value(*r)}});
      continue;
    }
    const std::string& error = r.status().message();
    out.warnings.push_back(error);
    results.push_back({{"index", i}, {"ok", false}, {"error", error}});
    failed_at = i;
    if (stop_on_error) break;
  }
  out.ok = failed_at.is_null();
  out.message = out.ok ? "Batch completed." : "Batch stopped after an action failed.";
  // Read before `results` is moved from below. If the second of three children fails and stops the
  // batch, executed is 2, requested 3 and failedAt 1.
  const size_t executed = results.size();
  out.data = json{{"results", std::move(results)},
                  {"failedAt", std::move(failed_at)},
                  {"executed", executed},
                  {"requested", actions->size()}};
  return out;
}

}  // namespace tavrin::actions

// Result builders and input readers shared by every action arm.
#include "services/actions/arms.h"

#include <limits>

#include "commands/args.h"
#include "commands/operation.h"

namespace tavrin::actions {
namespace {

// Gives the action arms their common tools: readers that take typed values out of the input,
// builders that wrap data and entity references into a result, and a runner for one table entry.
// An entry holds either a plain function or a declared operation; operation_arms makes entries of
// the second kind, and run_arm_entry runs both, passing an operation's outcome through the same
// builders. The base result keeps the default `ok` of true and empty entity lists, and nothing is
// remembered between calls.
ActionResult base_result(const DispatchContext& ctx, json data) {
  ActionResult r;
  r.action_id = ctx.invocation.action_id;
  r.invocation_id = ctx.invocation_id;
  r.data = std::move(data);
  return r;
}

// The required string and number readers use this wording for a wrong type as well: `{"title": 5}`
// read as a string answers "Missing action input: title".
Status missing(std::string_view key) { return Status::invalid_argument("Missing action input: " + std::string(key)); }

}  // namespace

ActionResult changed_action_result(const DispatchContext& ctx, json data, std::string entity_type,
                                   std::string entity_id) {
  ActionResult r = base_result(ctx, std::move(data));
  r.changed_entities.push_back({std::move(entity_type), std::move(entity_id)});
  return r;
}

ActionResult created_action_result(const DispatchContext& ctx, json data, std::string entity_type,
                                   std::string entity_id) {
  ActionResult r = base_result(ctx, std::move(data));
  EntityRef ref{std::move(entity_type), std::move(entity_id)};
  // The reference is copied here and moved on the next line; swapping the two would store an
  // emptied one. Listing it as changed too lets the event builder find it in the first list it
  // checks.
  r.created_entities.push_back(ref);
  r.changed_entities.push_back(std::move(ref));
  return r;
}

ActionResult deleted_action_result(const DispatchContext& ctx, json data, std::string entity_type,
                                   std::string entity_id) {
  ActionResult r = base_result(ctx, std::move(data));
  EntityRef ref{std::move(entity_type), std::move(entity_id)};
  // Copy first, then move, as for a created entity.
  r.deleted_entities.push_back(ref);
  r.changed_entities.push_back(std::move(ref));
  return r;
}

Result<std::string> get_required_action_string(const json& input, std::string_view key) {
  const json* v = args::find(input, key);
  if (v == nullptr || !v->is_string()) return missing(key);
  return v->get<std::string>();
}

Result<double> get_required_action_number(const json& input, std::string_view key) {
  const json* v = args::find(input, key);
  if (v == nullptr || !v->is_number()) return missing(key);
  // Integers are converted too, and beyond 2^53 they may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  return v->get<double>();
}

Result<json> get_required_action_value(const json& input, std::string_view key) {
  const json* v = args::find(input, key);
  if (v == nullptr) return missing(key);
  return *v;
}

// A present null comes back as a JSON null, not as none, so a caller can tell "set to null" from
// "not given".
std::optional<json> get_optional_action_value(const json& input, std::string_view key) {
  const json* v = args::find(input, key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

std::optional<std::string> get_optional_action_string(const json& input, std::string_view key) {
  return args::optional_string(input, key);
}

std::optional<int64_t> get_optional_action_i64(const json& input, std::string_view key) {
  const json* v = args::find(input, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return int64_t(v->get<uint64_t>());
  }
  // Floats end here even when whole: 3 is taken, 3.0 gives none.
  return std::nullopt;
}

std::optional<double> get_optional_action_f64(const json& input, std::string_view key) {
  const json* v = args::find(input, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> get_optional_action_bool(const json& input, std::string_view key) {
  return args::optional_bool(input, key);
}

Result<std::optional<std::string>> get_optional_action_json_text(const json& input, std::string_view key) {
  const json* v = args::find(input, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (v->is_string()) return std::optional<std::string>(v->get<std::string>());
  // Object keys come out sorted, so `{"b": 1, "a": 2}` gives `{"a":2,"b":1}` whatever order the
  // caller sent.
  if (v->is_object()) return std::optional<std::string>(v->dump());
  return Status::invalid_argument(std::string(key) + " must be a JSON object or JSON string");
}

Result<std::vector<std::string>> get_action_string_list(const json& input, std::string_view key) {
  const json* v = args::find(input, key);
  if (v == nullptr || !v->is_array()) return Status::invalid_argument(std::string(key) + " must be an array");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const json& e : *v) {
    // One element of another type refuses the whole list, while an empty array passes and gives an
    // empty list.
    if (!e.is_string()) return Status::invalid_argument(std::string(key) + " must contain strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::optional<std::vector<std::string>>> get_optional_action_string_list(const json& input,
                                                                                 std::string_view key) {
  // Absence is settled first because the strict reader below would refuse it. None therefore means
  // "not given", and `[]` gives a list with no elements.
  if (args::find(input, key) == nullptr) return std::optional<std::vector<std::string>>();
  TAVRIN_ASSIGN_OR_RETURN(auto list, get_action_string_list(input, key));
  return std::optional<std::vector<std::string>>(std::move(list));
}

std::vector<ArmEntry> operation_arms(std::span<const ops::OperationEntry> entries) {
  std::vector<ArmEntry> out;
  for (const ops::OperationEntry& e : entries) {
    // The arm keeps a pointer into `entries`, so the table behind the span must outlive the
    // returned arms. Operations without an action id are left out.
    if (!e.facts.action_id.empty()) out.push_back(ArmEntry{e.facts.action_id, nullptr, &e});
  }
  return out;
}

Result<ActionResult> run_arm_entry(DispatchContext& ctx, const ArmEntry& arm) {
  if (arm.op == nullptr) return arm.run(ctx);
  const ops::OperationFacts& facts = arm.op->facts;
  // A failed operation returns here, before any result is built.
  TAVRIN_ASSIGN_OR_RETURN(ops::Outcome out, arm.op->run(ctx.db, ctx.input(), ops::Door::kAction, ctx.invocation.actor));
  std::string id = std::move(out.id);
  // The input names the entity when the body returned no id, and for a deletion even when it did.
  // With `entity_key` "id" and input `{"id": "p1"}`, a deletion reports "p1", while a creation
  // that returned "n7" keeps "n7". Without an entity key, the body's id stands, empty or not.
  const bool by_key = id.empty() || facts.action_effect == ops::ActionEffect::kDeleted;
  if (by_key && !facts.entity_key.empty()) {
    id.clear();
    // The body read the key already: it is a text here.
    const json* named = args::find(ctx.input(), facts.entity_key);
    if (named != nullptr && named->is_string()) id = named->get<std::string>();
  }
  json data = std::move(out).value();
  const std::string entity(facts.action_entity);
  switch (facts.action_effect) {
    case ops::ActionEffect::kCreated:
      return created_action_result(ctx, std::move(data), entity, std::move(id));
    case ops::ActionEffect::kChanged:
      return changed_action_result(ctx, std::move(data), entity, std::move(id));
    case ops::ActionEffect::kDeleted:
      return deleted_action_result(ctx, nullptr, entity, std::move(id));
    case ops::ActionEffect::kNone:
      break;
  }
  // No entity is reported here, so the automation event falls back to the type "action" and the
  // invocation id, unless its `blockId` rule applies.
  return base_result(ctx, std::move(data));
}

}  // namespace tavrin::actions

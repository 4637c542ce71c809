// The contract between the action executor and the arms that implement
// each action: the records an action runs with and returns, the result
// builders every arm shares, the input readers with their refusal texts,
// and the tables of arms each namespace file exports.
//
// An arm reads its keys from the invocation's input with the readers
// below (in the order of its own table, so the first failing required key
// decides the error), calls the operation of the owning area on the
// connection, and returns an ActionResult built with one of the three
// builders. Arms open no transaction of their own unless they run several
// writes: those run inside one db::Transaction, so a failing later step
// keeps nothing (the invocation's log row is written outside it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::ops {
struct OperationEntry;
}

namespace tavrin::actions {

inline constexpr std::string_view kDefaultActionActor = "user";
inline constexpr std::string_view kDefaultActionSource = "desktop";

// One call of a stable action.
struct ActionInvocation {
  std::string action_id;
  json input;  // null when absent; validation requires an object
  std::string actor = std::string(kDefaultActionActor);
  std::string source = std::string(kDefaultActionSource);
  std::optional<std::string> request_id;
  bool dry_run = false;
  uint32_t depth = 0;  // automation nesting: 0 for a direct call
};

// An entity an action touched: the table that holds it and its key.
struct EntityRef {
  std::string entity_type;
  std::string entity_id;
};

// The outcome of one action.
struct ActionResult {
  bool ok = true;
  std::string action_id;
  std::string invocation_id;
  json data;
  std::vector<EntityRef> changed_entities;
  std::vector<EntityRef> created_entities;
  std::vector<EntityRef> deleted_entities;
  std::vector<std::string> warnings;
  std::optional<std::string> message;
};

// What one arm receives.
struct DispatchContext {
  db::Database& db;
  const ActionInvocation& invocation;
  const std::string& invocation_id;
  const json& input() const { return invocation.input; }
};

using ActionArm = Result<ActionResult> (*)(DispatchContext& ctx);

struct ArmEntry {
  std::string_view action_id;
  ActionArm run = nullptr;
  // The action door of a declared operation (commands/operation.h), in
  // place of `run`.
  const ops::OperationEntry* op = nullptr;
};

// The arms of the operations in `entries` that declare an action, in
// order: each reads the operation's record with the action wording, signs
// with the invocation's actor, and reports the entity by the operation's
// effect: created or changed, the record returned, by its id (or, for a
// body that returns none, the id the entity_key argument names); deleted,
// the id the entity_key argument names, data null.
std::vector<ArmEntry> operation_arms(std::span<const ops::OperationEntry> entries);
// Runs the entry's arm.
Result<ActionResult> run_arm_entry(DispatchContext& ctx, const ArmEntry& arm);

// The arms of each group of namespaces, in catalogue order. Every action
// of the catalogue has exactly one arm in exactly one table; the
// dispatcher (executor.h) looks ids up across all five.
std::span<const ArmEntry> page_block_field_arms();       // pages … supertagViews
std::span<const ArmEntry> chain_workbench_arms();        // chains, workbenches
std::span<const ArmEntry> annotation_board_time_arms();  // annotations … time entries, aiBehaviors
std::span<const ArmEntry> prompt_arms();                 // prompts
std::span<const ArmEntry> batch_arms();                  // actions.batch (executor.h)

// Result builders: ok, the context's ids, `data`, and one reference.
// `changed`: changedEntities [ref]; `created`: createdEntities and
// changedEntities [ref]; `deleted`: deletedEntities and changedEntities [ref].
ActionResult changed_action_result(const DispatchContext& ctx, json data, std::string entity_type,
                                   std::string entity_id);
ActionResult created_action_result(const DispatchContext& ctx, json data, std::string entity_type,
                                   std::string entity_id);
ActionResult deleted_action_result(const DispatchContext& ctx, json data, std::string entity_type,
                                   std::string entity_id);

// Input readers. Keys are looked up by exact name; when the input is not an
// object every key is absent. Required readers fail with
// "Missing action input: <key>"; optional readers take a value only when it
// has the right JSON type and otherwise yield none, without an error.
Result<std::string> get_required_action_string(const json& input, std::string_view key);
// Any JSON number, as a 64-bit float.
Result<double> get_required_action_number(const json& input, std::string_view key);
// Any JSON value, null included; only an absent key fails.
Result<json> get_required_action_value(const json& input, std::string_view key);
std::optional<json> get_optional_action_value(const json& input, std::string_view key);
std::optional<std::string> get_optional_action_string(const json& input, std::string_view key);
// A JSON integer that fits a signed 64-bit integer.
std::optional<int64_t> get_optional_action_i64(const json& input, std::string_view key);
std::optional<double> get_optional_action_f64(const json& input, std::string_view key);
std::optional<bool> get_optional_action_bool(const json& input, std::string_view key);
// The block key `meta` and its like: absent or null gives none, a string is
// taken as it stands, an object as its compact text; any other type fails
// with "<key> must be a JSON object or JSON string".
Result<std::optional<std::string>> get_optional_action_json_text(const json& input, std::string_view key);
// A JSON array of strings in array order: otherwise "<key> must be an
// array" (absent and null included) or "<key> must contain strings".
Result<std::vector<std::string>> get_action_string_list(const json& input, std::string_view key);
// As above, but an absent key gives none (a present null still fails).
Result<std::optional<std::vector<std::string>>> get_optional_action_string_list(const json& input,
                                                                                 std::string_view key);

}  // namespace tavrin::actions

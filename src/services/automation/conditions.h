// Deciding a rule's condition list against an event, and the lookups that
// find ids and values in an event's payload. Reads the workspace (field
// values, supertags, block text, chain nodes, thoughts, the query
// language); writes nothing and keeps nothing between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "services/automation/rules.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::automation {

// A recorded event: the input with its id and creation time.
struct AutomationEvent {
  std::string id;
  std::string event_type;
  std::string entity_type;
  std::string entity_id;
  std::string actor;
  std::string source;
  json payload;
  std::string created_at;
};
const jsonr::RecordShape<AutomationEvent>& record_shape(const AutomationEvent*);

// True when every node holds (an empty list holds); stops at the first
// node that does not. A failing lookup (a statement, a regular expression
// that does not compile, a query that does not parse or run) ends the
// evaluation with its text.
Result<bool> evaluate_automation_condition(db::Database& db, const std::vector<AutomationCondition>& conditions,
                                           const AutomationEvent& event);

// The value at a dotted path ("$." allowed in front; empty pieces skipped;
// array elements by decimal index), or null when the path finds nothing.
const json* lookup_json_path(const json& root, std::string_view path);
// The text form of a JSON value: null "", strings unquoted, others compact.
std::string json_value_text(const json& value);
// The first of input.<key>, <key>, result.data.<key>,
// result.data.fieldValue.<key>, result.changedEntities.0.entityId that
// resolves decides: a non-blank string, else none.
std::optional<std::string> payload_string(const AutomationEvent& event, std::string_view key);
// The payload's blockId, else the entity id of a block event.
std::optional<std::string> event_block_id(const AutomationEvent& event);
std::optional<std::string> event_chain_node_id(const AutomationEvent& event);
std::optional<std::string> event_template_node_key(const AutomationEvent& event);
Result<std::optional<std::string>> event_chain_id(db::Database& db, const AutomationEvent& event);
Result<bool> block_supertag_exists(db::Database& db, const std::string& block_id, const std::string& supertag_id);

}  // namespace tavrin::automation

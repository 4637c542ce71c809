// The door through which the workspace hands its events to automation.
//
// Producers (chain node status changes, executed actions) call
// emit_automation_event with the event and the recursion depth it was
// raised at, so rules that trigger each other stop at the depth limit
// however many hops the events take.
//
// Automation sits above every producer, so it installs its dispatcher here
// once at start-up. Until one is installed every event is answered the way
// a workspace without rules answers it, with a summary that evaluated no
// rule, stored nothing and ran no action.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::automation {

// An event as its producer hands it over.
struct AutomationEventInput {
  std::string event_type;   // dotted, such as "chains.node.completed"
  std::string entity_type;  // "chain_nodes", "pages", ...
  std::string entity_id;
  std::string actor;   // "user", "automation", ...
  std::string source;  // "chain_runtime", "web", ...
  json payload;        // any JSON value, null included
};

// The answer of a dispatch.
struct AutomationDispatchSummary {
  std::string event_id;  // given to the event whether or not it was stored
  uint64_t rules_evaluated = 0;
  uint64_t rules_matched = 0;
  uint64_t actions_executed = 0;
  std::vector<std::string> errors;  // problems that did not stop the dispatch
};
// JSON form: eventId, rulesEvaluated, rulesMatched, actionsExecuted, errors.
const jsonr::RecordShape<AutomationDispatchSummary>& record_shape(const AutomationDispatchSummary*);

// Events raised at this depth or deeper evaluate no rule.
inline constexpr uint32_t kAutomationDepthLimit = 6;
inline constexpr std::string_view kDepthLimitReached = "Automation recursion depth limit reached.";

// Dispatches `event` raised at `depth` (0 for a client's request; an action
// running at depth d raises its events at d + 1), only to the rule
// `rule_id` when one is given. At kAutomationDepthLimit or deeper the
// summary's errors hold kDepthLimitReached. Runs on the caller's
// connection inside whatever transaction the caller holds.
Result<AutomationDispatchSummary> emit_automation_event(db::Database& db, const AutomationEventInput& event,
                                                        uint32_t depth,
                                                        const std::optional<std::string>& rule_id = std::nullopt);

// The dispatcher automation installs: the contract of emit_automation_event.
using AutomationDispatcher = Result<AutomationDispatchSummary> (*)(db::Database& db,
                                                                   const AutomationEventInput& event, uint32_t depth,
                                                                   const std::optional<std::string>& rule_id);
// Installs `dispatcher` for every later emit_automation_event (null: back to
// the workspace without rules). Called once at start-up, before any request.
void install_automation_dispatcher(AutomationDispatcher dispatcher);

}  // namespace tavrin::automation

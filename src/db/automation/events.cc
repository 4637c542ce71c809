// The installable event dispatcher, and the answer of a workspace without
// automation rules: nothing is evaluated or stored, and the summary says so.
#include "db/automation/events.h"

#include <atomic>

#include "common/ids.h"
#include "common/json_reader.h"

namespace tavrin::automation {
namespace {

// Keeps one dispatcher pointer for the whole process and passes events to it, or answers them with
// an empty summary while the pointer is null. Installing stores with release and emitting loads
// with acquire, so a thread that sees the pointer also sees what was written before it was
// installed.
std::atomic<AutomationDispatcher>& installed() {
  static std::atomic<AutomationDispatcher> dispatcher{nullptr};
  return dispatcher;
}

}  // namespace

const jsonr::RecordShape<AutomationDispatchSummary>& record_shape(const AutomationDispatchSummary*) {
  using jsonr::Presence;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<AutomationDispatchSummary>("struct AutomationDispatchSummary");
    s->field<&AutomationDispatchSummary::event_id>("eventId", Presence::kRequired)
        .field<&AutomationDispatchSummary::rules_evaluated>("rulesEvaluated", Presence::kRequired)
        .field<&AutomationDispatchSummary::rules_matched>("rulesMatched", Presence::kRequired)
        .field<&AutomationDispatchSummary::actions_executed>("actionsExecuted", Presence::kRequired)
        .field<&AutomationDispatchSummary::errors>("errors", Presence::kRequired);
    return s;
  }();
  return *shape;
}

void install_automation_dispatcher(AutomationDispatcher dispatcher) {
  installed().store(dispatcher, std::memory_order_release);
}

Result<AutomationDispatchSummary> emit_automation_event(db::Database& db, const AutomationEventInput& event,
                                                        uint32_t depth, const std::optional<std::string>& rule_id) {
  // Loaded once into a local, so an install running at the same time cannot change the pointer
  // between the test and the call.
  if (AutomationDispatcher dispatcher = installed().load(std::memory_order_acquire)) {
    return dispatcher(db, event, depth, rule_id);
  }
  AutomationDispatchSummary summary;
  summary.event_id = new_uuid_v4();
  // Depth 5 leaves the errors empty, depth 6 adds the message. Either way the result is a success
  // with zero counts, so the producer carries on.
  if (depth >= kAutomationDepthLimit) summary.errors.emplace_back(kDepthLimitReached);
  return summary;
}

}  // namespace tavrin::automation

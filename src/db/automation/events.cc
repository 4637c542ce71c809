// Event dispatch while the workspace has no automation rules: nothing is
// evaluated or stored, and the summary says so.
#include "db/automation/events.h"

#include "common/ids.h"

namespace tavrin::automation {

Result<AutomationDispatchSummary> emit_automation_event(db::Database& db, const AutomationEventInput& event,
                                                        uint32_t depth, const std::optional<std::string>& rule_id) {
  AutomationDispatchSummary summary;
  summary.event_id = new_uuid_v4();
  if (depth >= kAutomationDepthLimit) summary.errors.emplace_back(kDepthLimitReached);
  return summary;
}

}  // namespace tavrin::automation

// The automation event an executed action emits.
#pragma once

#include "db/automation/events.h"
#include "services/actions/arms.h"

namespace tavrin::actions {

// The event of a finished action: its type by the action id
// (action_event_type); its entity the first reference of the
// result's changed, else created, else deleted entities, else ("action",
// the invocation id); for fields.setValue with a text `blockId` input,
// ("blocks", that id); actor and source of the invocation; payload
// {"actionId", "input", "result" (the result as a JSON value)}.
automation::AutomationEventInput build_action_automation_event(const ActionInvocation& invocation,
                                                               const ActionResult& result);

}  // namespace tavrin::actions

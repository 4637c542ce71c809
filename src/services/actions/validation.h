// Input validation of action invocations: the action must be in the
// catalogue, its input a JSON object that satisfies the action's schema at
// the top level, and two actions have rules of their own (a batch's
// children each validate; aiBehaviors.run needs something to run).
//
// A text value containing "{{" passes the type and value checks: actions
// stored in automation rules hold placeholders that are filled only when
// the rule runs, and the arm's own reader refuses what is left unfilled.
#pragma once

#include "common/status.h"
#include "services/actions/arms.h"

namespace tavrin::actions {

// Success, or the first problem as one invalid-argument line:
//   "Unknown action: <id>", "<id> input must be an object",
//   "actions.batch requires an actions array",
//   "actions.batch requires at least one child action",
//   "Invalid actions.batch child: <reader error>", a child's own message,
//   "aiBehaviors.run requires behaviorId, promptTemplate, or message",
//   "<id> missing required input: <key>",
//   "<id> required input cannot be null: <key>",
//   "<id> input '<key>' has the wrong type",
//   "<id> input '<key>' is not an allowed value",
//   "<id> contains unknown input: <key>".
// Pure: reads neither the database nor any setting.
Status validate_action_input(const ActionInvocation& invocation);

}  // namespace tavrin::actions

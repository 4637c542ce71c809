// Building the automation event of an executed action.
#include "services/actions/action_event.h"

#include <nlohmann/json.hpp>

#include "services/actions/actions_json.h"
#include "services/actions/catalog.h"

namespace tavrin::actions {

// Turns a finished action into the input of an automation event and hands it back without storing
// or sending it. The entity is settled in stages: a reference out of the result, the invocation
// itself when there is none, and last the block a field write names in its input, which overrides
// both.
automation::AutomationEventInput build_action_automation_event(const ActionInvocation& invocation,
                                                               const ActionResult& result) {
  automation::AutomationEventInput event;
  event.event_type = action_event_type(invocation.action_id);
  const EntityRef* entity = nullptr;
  // The first non-empty list wins. Results from the shared builders list created and deleted
  // entities as changed too, so there the first list already answers.
  for (const auto* list : {&result.changed_entities, &result.created_entities, &result.deleted_entities}) {
    if (!list->empty()) {
      entity = &list->front();
      break;
    }
  }
  if (entity != nullptr) {
    event.entity_type = entity->entity_type;
    event.entity_id = entity->entity_id;
  } else {
    event.entity_type = "action";
    event.entity_id = result.invocation_id;
  }
  // A `blockId` that is absent or not text leaves the entity chosen above.
  if (invocation.action_id == "fields.setValue" && invocation.input.is_object()) {
    auto block = invocation.input.find("blockId");
    if (block != invocation.input.end() && block->is_string()) {
      event.entity_type = "blocks";
      event.entity_id = block->get<std::string>();
    }
  }
  event.actor = invocation.actor;
  event.source = invocation.source;
  event.payload = json{{"actionId", invocation.action_id},
                       {"input", invocation.input},
                       {"result", action_result_to_value(result)}};
  return event;
}

}  // namespace tavrin::actions

// The actions area: the catalogue (catalog.h), input schemas (schemas.h)
// and validation (validation.h), the records and their JSON forms (arms.h,
// actions_json.h), the executor with batches (executor.h) and the helpers
// the arms share (body_helpers.h).
#pragma once

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::actions {

// Registers list_actions and execute_action.
void register_commands(commands::CommandRegistry& r);

// Installs the executor where lower layers reach it (chain hook runs).
// Called once at start-up, before any request.
void install_action_executor();

}  // namespace tavrin::actions

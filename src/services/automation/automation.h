// Automation's entry points for start-up: its commands and the dispatcher
// it installs behind emit_automation_event.
#pragma once

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::automation {

// Registers the automation commands (rules, events, runs, statistics).
void register_commands(commands::CommandRegistry& r);

// Installs dispatch_automation_event behind emit_automation_event, so
// executed actions and chain node changes run the rules. Once at start-up.
void install_automation();

}  // namespace tavrin::automation

// Commands of the desktop runtime that the HTTP server answers itself.
#pragma once

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::dispatch {

// Registers the desktop-only refusals, the window echoes and log_message.
void register_runtime_commands(commands::CommandRegistry& r);

}  // namespace tavrin::dispatch

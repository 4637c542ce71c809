// The providers layer's commands: test_api_profile and the five cloud-proxy
// commands, all run without the connection lock.
#pragma once

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::providers {

void register_commands(commands::CommandRegistry& r);

}  // namespace tavrin::providers

// The one list of command areas. A new area adds its register_commands()
// call here; nothing registers itself.
#include "commands/registry.h"

namespace tavrin::commands {

void register_runtime_commands(CommandRegistry& r);
void register_settings_commands(CommandRegistry& r);

Result<std::unique_ptr<CommandRegistry>> build_registry() {
  auto r = std::make_unique<CommandRegistry>();
  register_runtime_commands(*r);
  register_settings_commands(*r);
  if (!r->duplicate().empty()) return Status::internal("duplicate command: " + r->duplicate());
  return r;
}

}  // namespace tavrin::commands

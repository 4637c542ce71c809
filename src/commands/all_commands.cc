// The one list of command areas. A new area adds its register_commands()
// call here; nothing registers itself.
#include "commands/registry.h"

namespace tavrin::blocks { void register_commands(commands::CommandRegistry& r); }
namespace tavrin::pages { void register_commands(commands::CommandRegistry& r); }
namespace tavrin::links { void register_commands(commands::CommandRegistry& r); }
namespace tavrin::search { void register_commands(commands::CommandRegistry& r); }
namespace tavrin::tags { void register_commands(commands::CommandRegistry& r); }

namespace tavrin::commands {

// Builds the command registry by handing one CommandRegistry to the registration functions one
// after another, then gives it to the caller unless two commands clash.
void register_runtime_commands(CommandRegistry& r);
void register_settings_commands(CommandRegistry& r);

Result<std::unique_ptr<CommandRegistry>> build_registry() {
  auto r = std::make_unique<CommandRegistry>();
  register_runtime_commands(*r);
  register_settings_commands(*r);
  blocks::register_commands(*r);
  pages::register_commands(*r);
  links::register_commands(*r);
  search::register_commands(*r);
  tags::register_commands(*r);
  // The registration calls return nothing, so a clash shows only in duplicate(), read once after
  // the last of them. A new area's call has to stand above this check, or its clash would go
  // unreported.
  if (!r->duplicate().empty()) return Status::internal("duplicate command: " + r->duplicate());
  return r;
}

}  // namespace tavrin::commands

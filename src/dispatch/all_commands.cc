// The one list of command areas. A new area adds its register_commands()
// call here; nothing registers itself.
#include "dispatch/all_commands.h"

#include "commands/registry.h"
#include "config/settings_store.h"
#include "db/blocks/blocks.h"
#include "db/links/links.h"
#include "db/pages/pages.h"
#include "db/search/search.h"
#include "db/tags/tags.h"
#include "db/workbenches/workbenches.h"
#include "dispatch/runtime_commands.h"

namespace tavrin::dispatch {

Result<std::unique_ptr<commands::CommandRegistry>> build_registry() {
  auto r = std::make_unique<commands::CommandRegistry>();
  register_runtime_commands(*r);
  config::register_commands(*r);
  blocks::register_commands(*r);
  pages::register_commands(*r);
  links::register_commands(*r);
  search::register_commands(*r);
  tags::register_commands(*r);
  workbenches::register_commands(*r);
  if (!r->duplicate().empty()) return Status::internal("duplicate command: " + r->duplicate());
  return r;
}

}  // namespace tavrin::dispatch

// Supertag view commands (list, create, update and delete), built from the
// declared operations.
#include "commands/operation.h"
#include "db/supertag_views/supertag_views.h"
#include "db/supertag_views/supertag_views_ops.h"

namespace tavrin::supertag_views {

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
}

}  // namespace tavrin::supertag_views

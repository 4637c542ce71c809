// Dashboard commands: the list, creation and deletion with the hidden page,
// and the dashboard's ordered views, all declared in their table
// (dashboards_ops.h).
#include "commands/operation.h"
#include "db/dashboards/dashboards.h"
#include "db/dashboards/dashboards_ops.h"

namespace tavrin::dashboards {

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
}

}  // namespace tavrin::dashboards

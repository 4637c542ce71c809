// Whiteboard commands: the list, the page's whiteboard, creation, scene saves
// and deletion, all declared in their table (whiteboards_ops.h).
#include "commands/operation.h"
#include "db/whiteboards/whiteboards_ops.h"

namespace tavrin::whiteboards {

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
}

}  // namespace tavrin::whiteboards

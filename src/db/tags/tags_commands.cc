// Plain tag commands (retired tags; normally empty answers), built from
// the declared operations.
#include <nlohmann/json.hpp>

#include "commands/operation.h"
#include "db/tags/tags.h"
#include "db/tags/tags_ops.h"

namespace tavrin::tags {

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
}

}  // namespace tavrin::tags

// Markdown projection commands: attached and standalone projections, their
// source text, the list and deletion, all declared in
// markdown_projections_ops.cc.
#include "commands/operation.h"
#include "db/markdown_projections/markdown_projections.h"
#include "db/markdown_projections/markdown_projections_ops.h"

namespace tavrin::markdown_projections {

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
}

}  // namespace tavrin::markdown_projections

// The action operations declared once for their command and tool.
#include "services/actions/actions_ops.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "services/actions/catalog.h"

namespace tavrin::actions {

namespace {

Result<std::vector<ActionDef>> list_actions_body(db::Database&, const ops::NoArgs&) {
  return action_catalog();
}

// The tool answers the catalogue as text with its members in catalogue
// order: it keeps a body of its own.
constexpr ops::OperationEntry kOperations[] = {
    ops::declare<&ops::no_args_shape, &list_actions_body>({
        .name = "list_actions",
        .summary = "List the stable actions with their input schemas, event types and risk.",
        .read_only = true,
        .tool_description = "List stable Tavrin Actions that can be used by UI, AI, and automation rules. Use "
                            "this before creating automations or performing structured operations.",
        .tool_groups = "actions_automation mutation_batch_undo",
    }),
};

}  // namespace

std::span<const ops::OperationEntry> operations() {
  return kOperations;
}

}  // namespace tavrin::actions

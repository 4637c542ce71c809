// refused: row_refused_a_command_only_operation_has_no_other_door
// A body over the command's context has no tool door.
#include <nlohmann/json.hpp>

#include "commands/forward.h"

namespace tavrin {

Status nothing(commands::CommandContext&) { return Status(); }

constexpr ops::OperationEntry kRows[] = {
    ops::call_with<&nothing>({.name = "nothing", .tool_description = "Does nothing."}),
};

}  // namespace tavrin

// refused: row_refused_only_a_context_body_manages_its_own_storage
// A body over one connection cannot manage its own storage.
#include <nlohmann/json.hpp>

#include "commands/forward.h"

namespace tavrin {

Status nothing(db::Database&) { return Status(); }

constexpr ops::OperationEntry kRows[] = {
    ops::call_with<&nothing>({.name = "nothing", .lock = commands::LockMode::kNone}),
};

}  // namespace tavrin

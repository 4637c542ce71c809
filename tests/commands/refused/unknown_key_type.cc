// refused: key_refused_unknown_type_after_the_colon
#include <nlohmann/json.hpp>

#include "commands/forward.h"

namespace tavrin {

Status one(db::Database&, const std::string&) { return Status(); }

constexpr ops::OperationEntry kRows[] = {
    ops::call_with<&one, "limit:u64">({.name = "one"}),
};

}  // namespace tavrin

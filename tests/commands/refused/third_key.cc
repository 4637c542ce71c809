// refused: more than two keyed arguments take a record with named members
// Three texts by position could change places unseen.
#include <nlohmann/json.hpp>

#include "commands/forward.h"

namespace tavrin {

Status three(db::Database&, const std::string&, const std::string&, const std::string&) { return Status(); }

constexpr ops::OperationEntry kRows[] = {
    ops::call_with<&three, "a", "b", "c">({.name = "three"}),
};

}  // namespace tavrin
